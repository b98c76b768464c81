/*
 * Examines one disk volume file without the library and records its name parts, labels, trailer
 * and stream header in a VolumeFile. Damage is noted rather than ending the examination, so a file
 * with bad labels still has its trailer checked. The trailer check comes before the header read,
 * because it settles how many bytes are data.
 */
#include "volume_file.h"

#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "devices.h"

namespace fs = std::filesystem;

namespace orvhost {
namespace {

// The label records as the library writes them, built from their layouts.
std::string Vol1Expected() {
  std::string r(80, ' ');
  std::memcpy(&r[0], "VOL1", 4);
  r[79] = '4';
  return r;  // serial (bytes 4-9) compared apart
}

// The length varies because HDR1 takes 68 bytes on disk, while EOV1 and EOF1 take 80; the longer
// form only adds 12 blanks.
std::string FileLabel1(const char* id, size_t length) {
  std::string r(length, ' ');
  std::memcpy(&r[0], id, 4);
  for (size_t i = 27; i < 60; ++i) r[i] = '0';
  return r;
}

std::string FileLabel2(const char* id) {
  std::string r(80, ' ');
  std::memcpy(&r[0], id, 4);
  r[4] = 'F';
  for (size_t i = 5; i < 15; ++i) r[i] = '0';
  r[50] = r[51] = '0';
  return r;
}

// The clear is needed because an earlier short read leaves the stream failed, and the seek would
// then fail too. A short read returns false.
bool ReadAt(std::ifstream& f, uint64_t off, size_t n, std::string* out) {
  out->assign(n, '\0');
  f.clear();
  f.seekg(static_cast<std::streamoff>(off));
  f.read(&(*out)[0], static_cast<std::streamsize>(n));
  return f.gcount() == static_cast<std::streamsize>(n);
}

void CheckLabels(std::ifstream& f, VolumeFile* v) {
  std::string vol1, hdr1, hdr2;
  if (!ReadAt(f, 0, 80, &vol1) || !ReadAt(f, 80, 68, &hdr1) ||
      !ReadAt(f, 148, 80, &hdr2)) {
    v->label_problem = "shorter than its labels";
    return;
  }
  std::string serial = vol1.substr(4, 6);
  v->serial_ok = true;
  for (char c : serial)
    if (!std::isdigit(static_cast<unsigned char>(c))) v->serial_ok = false;
  // std::stoi throws on text without digits, hence the test first. Serial "030012" gives stripe 3,
  // volume 12.
  if (v->serial_ok) {
    v->stripe = std::stoi(serial.substr(0, 2));
    v->volume = std::stoi(serial.substr(2, 4));
  }
  std::string expect = Vol1Expected();
  // Blanks the serial, already copied out, so that the rest of the label can be compared whole.
  vol1.replace(4, 6, 6, ' ');
  if (vol1 != expect)
    v->label_problem = "VOL1 label damaged";
  else if (!v->serial_ok)
    v->label_problem = "VOL1 serial is not six digits";
  else if (hdr1 != FileLabel1("HDR1", 68))
    v->label_problem = "HDR1 label damaged";
  else if (hdr2 != FileLabel2("HDR2"))
    v->label_problem = "HDR2 label damaged";
  v->labels_ok = v->label_problem.empty();
}

void CheckTrailer(std::ifstream& f, VolumeFile* v) {
  // The caller must have checked that the file is at least as long as its labels, or this unsigned
  // subtraction wraps.
  uint64_t body = v->size - kDiskLabelBytes;
  std::string tail;
  if (body >= kTrailerBytes &&
      ReadAt(f, v->size - kTrailerBytes, kTrailerBytes, &tail)) {
    // The four-byte ids alone decide the kind; the full comparison decides trailer_ok, so a
    // damaged trailer can still be recognised.
    if (tail.compare(0, 4, "EOV1") == 0 && tail.compare(80, 4, "EOV2") == 0) {
      v->trailer = VolumeFile::kEov;
      v->trailer_ok = tail == FileLabel1("EOV1", 80) + FileLabel2("EOV2");
    } else if (tail.compare(0, 4, "EOF1") == 0 &&
               tail.compare(80, 4, "EOF2") == 0) {
      v->trailer = VolumeFile::kEof;
      v->trailer_ok = tail == FileLabel1("EOF1", 80) + FileLabel2("EOF2");
    }
  }
  // Without a recognised trailer, everything after the labels counts as data.
  v->data_bytes = v->trailer == VolumeFile::kMissing ? body : body - kTrailerBytes;
}

}  // namespace

const char* TrailerName(VolumeFile::Trailer t) {
  switch (t) {
    case VolumeFile::kEov: return "EOV";
    case VolumeFile::kEof: return "EOF";
    default: return "missing";
  }
}

VolumeFile ReadVolumeFile(const std::string& path) {
  VolumeFile v;
  v.path = path;
  v.file = fs::path(path).filename().string();
  v.named = ParseVolumeFileName(v.file, &v.base, &v.name_stripe, &v.name_volume);
  std::error_code ec;
  v.size = fs::file_size(path, ec);
  std::ifstream f;
  if (!ec) f.open(path, std::ios::binary);
  if (!f.is_open()) {
    v.label_problem = "cannot be read";
    return v;
  }
  v.readable = true;
  CheckLabels(f, &v);
  if (v.size >= kDiskLabelBytes) CheckTrailer(f, &v);
  std::string head;
  if (v.data_bytes >= kHeaderSize && ReadAt(f, kDiskLabelBytes, kHeaderSize, &head)) {
    std::string why;
    v.has_stream_header = DecodeHeader(
        reinterpret_cast<const uint8_t*>(head.data()), &v.stream, &why);
  }
  return v;
}

}  // namespace orvhost
