/*
 * Reads a disk volume file byte by byte into a VolumeFile, and asks the host OS about paths
 * without opening them. ReadVolumeFile runs the stages in a fixed order: name, link check, open,
 * VOL1 tag, labels, trailer, stream start. Each stage relies on the one before; above all the
 * trailer check sets data_bytes, which bounds the stream check and later tells ReadLastRecord
 * where to read. A read the system fails is remembered in RegularFile and turned by ReadFailed
 * into an unreadable file, which keeps it apart from a damaged one. The removal and holding of
 * partial outputs at the end share only the OS seam with this.
 */
#include "set/volume_file.h"

#include <cctype>
#include <cstring>
#include <system_error>

#include "binding/devices.h"
#include "set/naming.h"
#include "platform/platform.h"

namespace fs = std::filesystem;

namespace orvhost {

// This reader checks the library's volumes, so it takes the layout from the
// label records as it knows them, not from the library's published sizes.
constexpr uint64_t kOwnLabelBytes = 80 + 68 + 80;  // VOL1, HDR1, HDR2
// With the 228 bytes of labels, a volume without data is 388 bytes long, and one of 1000 bytes
// holds 612 of data.
constexpr uint64_t kOwnTrailerBytes = 80 + 80;     // EOV1/EOF1 and EOV2/EOF2
namespace {

// The label records as the library writes them, built from their layouts.
std::string Vol1Expected() {
  std::string r(80, ' ');
  std::memcpy(&r[0], "VOL1", 4);
  r[79] = '4';
  return r;  // serial (bytes 4-9) compared apart
}

// HDR1 is compared over 68 bytes, EOV1 and EOF1 over 80. The length must be at least 60, or the
// zeros would be written past the end.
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

// *out is resized before the read, so it has n bytes even on false; its content counts only on
// true.
bool ReadAt(RegularFile& f, uint64_t off, size_t n, std::string* out) {
  out->assign(n, '\0');
  return f.ReadAt(off, n, &(*out)[0]);
}

// A read the system failed makes the file unreadable: nothing it holds can
// then be judged.
bool ReadFailed(const RegularFile& f, VolumeFile* v) {
  // An empty error means the file was merely too short, which the caller judges. The error stays
  // until the next Open, so one call after several reads covers them all.
  if (f.error().empty()) return false;
  v->readable = false;
  v->io_error = true;
  v->io_reason = f.error();
  v->unreadable = "cannot be read: " + f.error();
  v->label_problem = v->unreadable;
  return true;
}

void CheckLabels(RegularFile& f, VolumeFile* v) {
  std::string vol1, hdr1, hdr2;
  // The labels lie back to back: HDR1 starts at 80, and HDR2 at 80 + 68 = 148.
  if (!ReadAt(f, 0, 80, &vol1) || !ReadAt(f, 80, 68, &hdr1) ||
      !ReadAt(f, 148, 80, &hdr2)) {
    if (!ReadFailed(f, v)) v->label_problem = "shorter than its labels";
    return;
  }
  const std::string serial = vol1.substr(4, 6);
  v->serial = serial;
  v->serial_ok = true;
  for (char c : serial)
    if (!std::isdigit(static_cast<unsigned char>(c))) v->serial_ok = false;
  // Six digits are certain here, so stoi cannot throw: "010012" gives stripe 1, volume 12.
  if (v->serial_ok) {
    v->stripe = std::stoi(serial.substr(0, 2));
    v->volume = std::stoi(serial.substr(2, 4));
  }
  // The library reads a label by its identifier (and the serial); the
  // rest is fill it writes and never reads: a changed fill is noted only.
  std::string expect = Vol1Expected();
  // Blanked to match Vol1Expected, which has spaces there; the serial was copied out above.
  vol1.replace(4, 6, 6, ' ');
  // VOL1's identifier was checked before: the file is read as a volume.
  if (!v->serial_ok)
    v->label_problem = "VOL1 serial is not six digits";
  else if (hdr1.compare(0, 4, "HDR1") != 0)
    v->label_problem = "HDR1 label damaged";
  else if (hdr2.compare(0, 4, "HDR2") != 0)
    v->label_problem = "HDR2 label damaged";
  else if (vol1 != expect || hdr1 != FileLabel1("HDR1", 68) || hdr2 != FileLabel2("HDR2"))
    v->fill_note = "its labels' fill differs from what the library writes";
  // A fill note leaves the labels ok; only a label problem does not.
  v->labels_ok = v->label_problem.empty();
}

// Adds to a note CheckLabels may have left. With both it reads "its labels' fill differs from what
// the library writes, and its trailer's too".
void FillNote(VolumeFile* v, const char* what) {
  v->fill_note = v->fill_note.empty()
                     ? std::string("its ") + what + "'s fill differs from what the library writes"
                     : v->fill_note + ", and its " + what + "'s too";
}

// The trailer's identifiers tell EOV from EOF, which is all the library
// reads of it.
void CheckTrailer(RegularFile& f, VolumeFile* v) {
  // Needs a file at least as long as its labels, or the unsigned subtraction wraps; ReadVolumeFile
  // checks that first.
  uint64_t body = v->size - kOwnLabelBytes;
  std::string tail;
  if (body >= kOwnTrailerBytes &&
      ReadAt(f, v->size - kOwnTrailerBytes, kOwnTrailerBytes, &tail)) {
    // Both identifiers must fit. With either one wrong the trailer stays kMissing.
    if (tail.compare(0, 4, "EOV1") == 0 && tail.compare(80, 4, "EOV2") == 0) {
      v->trailer = VolumeFile::kEov;
      v->trailer_ok = true;
      if (tail != FileLabel1("EOV1", 80) + FileLabel2("EOV2")) FillNote(v, "trailer");
    } else if (tail.compare(0, 4, "EOF1") == 0 &&
               tail.compare(80, 4, "EOF2") == 0) {
      v->trailer = VolumeFile::kEof;
      v->trailer_ok = true;
      if (tail != FileLabel1("EOF1", 80) + FileLabel2("EOF2")) FillNote(v, "trailer");
    }
  }
  // Of 1000 bytes, 772 follow the labels: 612 are data when a trailer was found, all 772 when not.
  v->data_bytes = v->trailer == VolumeFile::kMissing ? body : body - kOwnTrailerBytes;
}

// The stream header, when the data begins with one, and the header of the
// first record after it.
void CheckStreamStart(RegularFile& f, VolumeFile* v) {
  uint64_t first = kOwnLabelBytes;
  uint8_t head[kHeaderSize];
  // Bounded by data_bytes, not the file size, so trailer bytes are never taken for a stream
  // header.
  if (v->data_bytes >= kHeaderSize && f.ReadAt(first, kHeaderSize, head)) {
    std::string why;
    v->has_stream_header = DecodeHeader(head, &v->stream, &why);
    // The first record is looked for after the header only when that decoded. Data that does not
    // begin with the magic is no problem: volumes after a stripe's first normally carry no header.
    if (v->has_stream_header)
      first += kHeaderSize;
    else if (std::memcmp(head, "ORVHSTRM", 8) == 0)
      v->stream_problem = why;
  }
  if (first + kRecordHeaderSize <= kOwnLabelBytes + v->data_bytes)
    v->has_first_record = f.ReadAt(first, kRecordHeaderSize, v->first_record);
}

}  // namespace

const char* TrailerName(VolumeFile::Trailer t) {
  switch (t) {
    case VolumeFile::kEov: return "EOV";
    case VolumeFile::kEof: return "EOF";
    default: return "missing";
  }
}

// Failures are told in the result, not thrown by a check; each early return also sets
// label_problem, so that field alone says what is wrong.
VolumeFile ReadVolumeFile(const fs::path& path) {
  VolumeFile v;
  v.path = path;
  v.file = path.filename().u8string();
  v.named = ParseVolumeFileName(v.file, &v.base, &v.name_stripe,
                                &v.name_volume);
  RegularFile f;
  // Asked before opening, so a link is refused even when it leads to a regular volume file.
  if (IsLink(path)) {
    v.unreadable = kLinkRefused;
    v.label_problem = v.unreadable;
    return v;
  }
  if (!f.Open(path, &v.unreadable)) {
    v.label_problem = v.unreadable;
    // A refusal that leaves no system reason, such as for a wrong kind of file, is not an error of
    // the run.
    v.io_error = !f.error().empty();
    v.io_reason = f.error();
    return v;
  }
  v.readable = true;
  v.size = f.size();
  char tag[4];
  v.is_volume = f.ReadAt(0, 4, tag) && std::memcmp(tag, "VOL1", 4) == 0;
  // Must come before the tag is judged: a failed read also leaves is_volume false and would pass
  // for "not a volume file".
  if (ReadFailed(f, &v)) {
    v.is_volume = false;
    return v;
  }
  if (!v.is_volume) {
    v.label_problem = "not a volume file";
    return v;
  }
  CheckLabels(f, &v);
  if (v.readable && v.size >= kOwnLabelBytes) {
    CheckTrailer(f, &v);
    CheckStreamStart(f, &v);
    // The two checks above drop the reason of a failed read; it is picked up here.
    ReadFailed(f, &v);
  }
  std::string why;
  if (v.readable && !f.Close(&why)) {
    v.readable = false;
    v.io_error = true;
    v.io_reason = why;
    v.unreadable = "cannot be closed: " + why;
    v.label_problem = v.unreadable;
  }
  return v;
}

bool ReadLastRecord(const VolumeFile& v, uint32_t record_size,
                    std::vector<uint8_t>* out, std::string* why) {
  // Also keeps the offset below from reaching back into the labels.
  if (v.data_bytes < record_size) {
    *why = "holds " + std::to_string(v.data_bytes) +
           " data bytes, less than one record";
    return false;
  }
  RegularFile f;
  if (!f.Open(v.path, why)) return false;
  // The file is read again: it must still be the size it was.
  if (f.size() != v.size) {
    *why = "changed while it was being read";
    return false;
  }
  out->resize(record_size);
  // With 612 data bytes and records of 512, the read starts at 228 + 612 - 512 = 328 and ends at
  // 840, where the trailer begins.
  if (!f.ReadAt(kOwnLabelBytes + v.data_bytes - record_size, record_size,
                out->data())) {
    *why = f.error().empty() ? std::string("cannot be read")
                             : "cannot be read: " + f.error();
    return false;
  }
  std::string reason;
  if (!f.Close(&reason)) {
    *why = "cannot be closed: " + reason;
    return false;
  }
  return true;
}

RegularFile::~RegularFile() { Close(); }

void RegularFile::Close() { file_.reset(); }

// The file is let go even when closing fails, so a second call finds none and returns true.
bool RegularFile::Close(std::string* why) {
  if (!file_) return true;
  const bool ok = file_->Close(why);
  file_.reset();
  return ok;
}

// An object can be opened again: the old file and its error go first.
bool RegularFile::Open(const fs::path& path, std::string* why) {
  Close();
  error_.clear();
  std::string kind;
  file_ = CurrentHostOs()->OpenRegular(SystemName(path), &kind, why, &error_);
  if (!file_) {
    if (!kind.empty()) *why = "is " + kind + ", not a volume file (not read)";
    return false;
  }
  size_ = file_->size();
  return true;
}

bool RegularFile::ReadAt(uint64_t offset, size_t n, void* out) {
  // Written as a subtraction so that a huge offset or n cannot wrap: with size 100 and offset 60,
  // n = 50 fails as 50 > 40.
  if (!file_ || offset > size_ || n > size_ - offset) return false;
  std::string why;
  const long long got = file_->ReadAt(out, n, offset, &why);
  // Only a failed read leaves an error; a short one returns false without it.
  if (got < 0) error_ = why;
  return got == static_cast<long long>(n);
}

namespace {

// How a name that is no regular file is spoken of.
const char* KindName(FileStat::Type t) {
  switch (t) {
    case FileStat::kFifo: return "a FIFO";
    case FileStat::kDevice: return "a device";
    case FileStat::kFolder: return "a directory";
    case FileStat::kSocket: return "a socket";
    case FileStat::kLink: return "a symbolic link";
    default: return "not a regular file";
  }
}

}  // namespace

// Looks at the path itself, not its target. A failed Stat counts as no link, and ReadVolumeFile
// then learns the reason from Open.
bool IsLink(const fs::path& path) {
  FileStat st;
  std::string why;
  return CurrentHostOs()->Stat(SystemName(path), false, &st, &why) &&
         st.type == FileStat::kLink;
}

FileProbe ProbeFile(const fs::path& path) {
  FileProbe p;
  FileStat st;
  // A path that is not there is no failure of Stat: it comes back as kMissing, handled next.
  if (!CurrentHostOs()->Stat(SystemName(path), true, &st, &p.reason)) {
    p.state = FileProbe::kError;
    return p;
  }
  if (st.type == FileStat::kMissing) {
    p.state = FileProbe::kMissing;
  } else if (st.type != FileStat::kRegular) {
    p.state = FileProbe::kSpecial;
    p.kind = KindName(st.type);
  } else {
    p.state = FileProbe::kRegular;
    p.size = st.size;
  }
  return p;
}

Leftover RemoveLeftover(const fs::path& path, std::string* why) {
  // Whatever is neither none nor removed falls through to kRefused.
  switch (CurrentHostOs()->RemoveStaleOutput(SystemName(path), why)) {
    case StaleFile::kNone: return Leftover::kNone;
    case StaleFile::kRemoved: return Leftover::kRemoved;
    case StaleFile::kRefused: break;
  }
  return Leftover::kRefused;
}

OutputHold::~OutputHold() { Release(); }

// Lets go of an earlier hold first, so an object has at most one.
void OutputHold::Take(const fs::path& path) {
  Release();
  hold_ = CurrentHostOs()->HoldFile(SystemName(path));
}

// -1 stands for no hold; resetting it keeps the destructor from releasing the same one twice.
void OutputHold::Release() {
  if (hold_ != -1) CurrentHostOs()->ReleaseHold(hold_);
  hold_ = -1;
}

std::string SpecialFileKind(const fs::path& path) {
  FileStat st;
  std::string why;
  // A failed Stat also gives an empty string; ProbeFile is the one that tells such an error apart.
  if (!CurrentHostOs()->Stat(SystemName(path), true, &st, &why) ||
      st.type == FileStat::kMissing || st.type == FileStat::kRegular)
    return std::string();
  return KindName(st.type);
}

}  // namespace orvhost
