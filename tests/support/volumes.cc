/*
 * Builds the bytes of a disk volume by letting the label builders fill zeroed strings at fixed
 * offsets, and joins header, data and trailer in that order.
 */
#include "support/volumes.h"

#include "labels/labels.h"

namespace orvtest {

namespace {
unsigned char* U(std::string& s, size_t at) {
  return reinterpret_cast<unsigned char*>(&s[at]);
}
}  // namespace

std::string Header(int stripe, int volume) {
  std::string s(228, '\0');
  orv::BuildVol1(U(s, 0), stripe, volume);
  orv::BuildHdr1(U(s, 80));
  orv::BuildHdr2(U(s, 148));
  return s;
}

std::string TrailerRecord(Trailer t) {
  std::string s(160, '\0');
  // No trailer means no bytes at all, not 160 zeros, so such a volume ends with its data.
  if (t == Trailer::kNone) return std::string();
  if (t == Trailer::kEov) {
    orv::BuildEov1(U(s, 0));
    orv::BuildEov2(U(s, 80));
  } else {
    orv::BuildEof1(U(s, 0));
    orv::BuildEof2(U(s, 80));
  }
  return s;
}

std::string VolumeFile(int stripe, int volume, const std::string& data,
                       Trailer t) {
  return Header(stripe, volume) + data + TrailerRecord(t);
}

}  // namespace orvtest
