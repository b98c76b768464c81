// Volume label records: ANSI-style, fixed-length ASCII, no terminator.
#ifndef ORV_LABELS_LABELS_H
#define ORV_LABELS_LABELS_H

#include "orvbr.h"

namespace orv {

constexpr int kVol1Len = 80;
constexpr int kHdr1Len = 68;
constexpr int kHdr2Len = 80;
constexpr int kTrailerLen = 160;  // EOF1+EOF2 or EOV1+EOV2
// Every record begins with its four-character identifier ("EOV1", ...).
constexpr int kLabelIdLen = 4;
// In a trailer the second record (EOF2, EOV2) begins where the first ends;
// the bytes up to the end of its identifier tell a trailer by content.
constexpr int kTrailer2At = 80;
constexpr int kTrailerIdsLen = kTrailer2At + kLabelIdLen;
constexpr int kHeaderLen = kVol1Len + kHdr1Len + kHdr2Len;  // 228
static_assert(kHeaderLen == ORV_DISK_LABEL_BYTES && kTrailerLen == ORV_TRAILER_BYTES,
              "the published layout");

// Each builder fills exactly its record and returns the buffer.
unsigned char* BuildVol1(unsigned char* buf, int stripe, int volume);
unsigned char* BuildBlankVol1(unsigned char* buf);
unsigned char* BuildHdr1(unsigned char* buf);
unsigned char* BuildHdr2(unsigned char* buf);
unsigned char* BuildEof1(unsigned char* buf);
unsigned char* BuildEof2(unsigned char* buf);
unsigned char* BuildEov1(unsigned char* buf);
unsigned char* BuildEov2(unsigned char* buf);
// Stripe and volume number from the serial of an 80-byte VOL1 record.
void ParseVolumeSerial(const unsigned char* vol1, int* stripe, int* volume);

}  // namespace orv

#endif  // ORV_LABELS_LABELS_H
