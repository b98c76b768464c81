// The host's own volume reader and its inspect report on hostile files.
// The input is a VolumeSet (volume_set.h); volume i becomes the file
// bk<s>.<v> in a fresh folder, s and v the high and low byte of the
// set-up's length i % 6 (s taken modulo 4). Each file is read on its own,
// then the folder is inspected (as JSON when flag bit 0 is set).
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "check.h"
#include "set/set_report.h"
#include "targets.h"
#include "set/volume_file.h"
#include "volume_set.h"

namespace orvfuzz {

namespace fs = std::filesystem;

namespace {

constexpr uint64_t kLabelBytes = 228, kTrailerBytes = 160;

// One folder for the process, emptied before each input and removed at
// exit.
class Folder {
 public:
  Folder() {
    auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
    path_ = fs::temp_directory_path() / ("orvfuzz-" + std::to_string(stamp));
    fs::create_directories(path_);
  }
  ~Folder() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

void CheckVolume(const orvhost::VolumeFile& v, uint64_t size, int stripe, int volume) {
  using orvhost::VolumeFile;
  Check(v.readable && v.size == size, "a written file is read whole");
  // Volumes are numbered from 1: "bk0.0" is a stray file, not a volume.
  Check(v.named == (volume >= 1), "only a volume's number names a volume");
  Check(!v.named || (v.base == "bk" && v.name_stripe == stripe && v.name_volume == volume),
        "the file name is parsed as bk<stripe>.<volume>");
  if (v.labels_ok)
    Check(v.serial_ok && v.stripe >= 0 && v.stripe <= 99 && v.volume >= 0 &&
              v.volume <= 9999,
          "good labels hold a stripe and a volume number");
  // A file that does not begin with VOL1 is no volume: nothing more is
  // read of it.
  if (!v.is_volume) {
    Check(v.data_bytes == 0 && v.trailer == VolumeFile::kMissing && !v.labels_ok,
          "a file that is not a volume holds nothing");
    return;
  }
  if (v.trailer != VolumeFile::kMissing)
    Check(size >= kLabelBytes + kTrailerBytes &&
              v.data_bytes == size - kLabelBytes - kTrailerBytes,
          "the data lie between the labels and the trailer");
  else if (size >= kLabelBytes)
    Check(v.data_bytes == size - kLabelBytes, "without a trailer the data run to the end");
  else
    Check(v.data_bytes == 0, "a file shorter than its labels holds no data");
  if (v.has_stream_header)
    Check(v.data_bytes >= orvhost::kHeaderSize && v.stream.stripe < v.stream.stripes,
          "a stream header found is whole and possible");
}

}  // namespace

int FuzzVolume(const uint8_t* data, size_t size) {
  VolumeSet set = DecodeVolumeSet(data, size);
  static const Folder folder;
  const fs::path& dir = folder.path();
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) fs::remove(e.path(), ec);

  for (size_t i = 0; i < set.volumes.size(); ++i) {
    uint16_t code = set.setup.lengths[i % 6];
    int stripe = (code >> 8) % 4, volume = code & 0xFF;
    fs::path path = dir / ("bk" + std::to_string(stripe) + "." + std::to_string(volume));
    std::string bytes = set.volumes[i].Joined();
    {
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
      Check(static_cast<bool>(out), "the volume file is written");
    }
    CheckVolume(orvhost::ReadVolumeFile(path.string()), bytes.size(), stripe, volume);
  }
  int r = orvhost::RunInspect({dir.string()}, set.setup.flags & 1);
  Check(r == 0 || r == 1, "inspect answers 0 or 1");
  return 0;
}

void QuietStdout() {
  if (!std::freopen(
#if defined(_WIN32)
          "NUL",
#else
          "/dev/null",
#endif
          "w", stdout))
    std::perror("stdout");
}

}  // namespace orvfuzz
