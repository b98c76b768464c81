// A disk volume file read directly, without the library: its labels, its
// data size, its trailer, and the first bytes of orvhost's stream in it.
//
// A volume holds VOL1 (80 bytes), HDR1 (68), HDR2 (80), the data, and a
// 160-byte trailer: EOV1+EOV2 when the stripe goes on, EOF1+EOF2 on its
// last volume. VOL1 bytes 4-9 hold the serial: the stripe number in two
// digits and the volume number in four.
//
// This reader is written from the layouts alone and shares no code with
// the library: it is the independent view that inspect, and the tests
// through it, hold the library's volumes against. Keep it so.
//
// The files may come from anyone. Only regular files are opened (a FIFO
// or a device named as a volume is refused without blocking on it), and
// nothing is read or allocated beyond what the file holds.
#ifndef ORVHOST_VOLUME_FILE_H
#define ORVHOST_VOLUME_FILE_H

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "format/stream_format.h"
#include "platform/host_os.h"

namespace orvhost {

struct VolumeFile {
  std::filesystem::path path;
  std::string file;  // the file name alone

  // From the file name NAMEi.N, when it is one.
  bool named = false;
  std::string base;  // NAME
  int name_stripe = -1;
  int name_volume = -1;

  bool readable = false;
  std::string unreadable;  // why not, when !readable
  // The file is there but the system failed to open, read or close it
  // (an error of the run, not damage of the file); the system's reason.
  bool io_error = false;
  std::string io_reason;
  uint64_t size = 0;

  // Whether the file begins as a volume does ("VOL1"); when it does not,
  // nothing else of it means anything.
  bool is_volume = false;

  // From the VOL1 serial (bytes 4-9, as they are).
  std::string serial;
  bool serial_ok = false;
  int stripe = -1;
  int volume = -1;

  bool labels_ok = false;
  std::string label_problem;  // empty when labels_ok
  // Labels or trailer whose identifiers are right but whose fill is not
  // what the library writes: the library reads past it, so it is a note.
  std::string fill_note;

  enum Trailer { kEov, kEof, kMissing } trailer = kMissing;
  bool trailer_ok = false;  // both trailer labels carry their identifiers
  uint64_t data_bytes = 0;

  // orvhost's stream header, looked for at the start of the data of every
  // volume (only a stripe's first volume should have one).
  bool has_stream_header = false;
  std::string stream_problem;  // why the start is no header, when it begins as one
  StreamHeader stream;

  // The header of the first record after the stream header (or at the
  // start of the data), when the data holds that many bytes.
  bool has_first_record = false;
  uint8_t first_record[kRecordHeaderSize] = {};
};

// Whether `path` itself is a symbolic link (dangling or not).
bool IsLink(const std::filesystem::path& path);

VolumeFile ReadVolumeFile(const std::filesystem::path& path);

// Reads the record of `record_size` bytes that ends the data of volume `v`
// (where a stripe's end record lies). False with *why when the file does
// not hold it or cannot be read.
bool ReadLastRecord(const VolumeFile& v, uint32_t record_size,
                    std::vector<uint8_t>* out, std::string* why);

const char* TrailerName(VolumeFile::Trailer t);

// A file opened for reading only when it is a regular file: a FIFO, a
// device or a directory is refused without ever blocking on it (through
// the host OS seam's OpenRegular).
class RegularFile {
 public:
  RegularFile() = default;
  ~RegularFile();
  RegularFile(const RegularFile&) = delete;
  RegularFile& operator=(const RegularFile&) = delete;

  // False with *why, worded to follow the file's name: "is a FIFO, not a
  // regular file", or "cannot be opened: " and the system's reason.
  bool Open(const std::filesystem::path& path, std::string* why);
  uint64_t size() const { return size_; }
  // Reads exactly n bytes at `offset`; false when the file holds fewer or
  // the read fails. Short reads are continued and an interrupted read is
  // repeated a bounded number of times (ReadFully).
  bool ReadAt(uint64_t offset, size_t n, void* out);
  // The system's reason when a read failed; empty when every read so far
  // succeeded or only found the file too short.
  const std::string& error() const { return error_; }
  // Closes the file; false with the system's reason in *why.
  bool Close(std::string* why);

 private:
  void Close();
  std::unique_ptr<ReadOnlyFile> file_;
  uint64_t size_ = 0;
  std::string error_;
};

// What the system says of a path, without opening it (links followed).
struct FileProbe {
  enum State {
    kRegular,
    kMissing,  // not there, nor a folder on its way (ENOENT, ENOTDIR)
    kSpecial,  // a FIFO, a device, a directory, a socket
    kError,    // the system could not say: an error of the run
  } state = kMissing;
  std::string kind;    // kSpecial, as SpecialFileKind gives it
  std::string reason;  // kError: the system's reason
  uint64_t size = 0;   // kRegular
};
FileProbe ProbeFile(const std::filesystem::path& path);

// The partial output of a restore, OUT.partial, left behind by one that
// was killed: the next restore of the same output replaces it, but only
// when it is that restore's own kind of file.
enum class Leftover { kNone, kRemoved, kRefused };
// Removes `path` when it is a regular file (judged on the opened file: not
// a link, a FIFO or a device) of the running user that no running restore
// holds; kRefused, with what is there in *why, for anything else; kNone
// when nothing is there.
Leftover RemoveLeftover(const std::filesystem::path& path, std::string* why);

// Holds a restore's new partial output, for as long as it lives, so that
// another restore of the same output does not take it for a leftover.
// (On Windows the output's own exclusive open does this.)
class OutputHold {
 public:
  OutputHold() = default;
  ~OutputHold();
  OutputHold(const OutputHold&) = delete;
  OutputHold& operator=(const OutputHold&) = delete;
  void Take(const std::filesystem::path& path);
  void Release();

 private:
  long long hold_ = -1;
};

// What kind of file `path` is, when it exists and is no regular file
// (following links): "a FIFO", "a device", "a directory", "a socket", "not
// a regular file"; empty for a regular file or a path that is not there.
// Never opens the file.
std::string SpecialFileKind(const std::filesystem::path& path);

}  // namespace orvhost

#endif
