// Counters of a running backup or restore, the one-line progress display
// on a terminal, and the closing summary figures.
#ifndef ORVHOST_PROGRESS_H
#define ORVHOST_PROGRESS_H

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace orvhost {

constexpr uint64_t kUnknownSize = ~0ull;

class Progress {
 public:
  // `total` is the expected byte count, or kUnknownSize.
  Progress(std::string verb, int stripes, uint64_t total);
  ~Progress();

  void AddBytes(uint64_t n) { bytes_ += n; }
  void SetTotal(uint64_t total) { total_ = total; }
  void SetVolume(int stripe, int volume);
  int Volume(int stripe) const;
  int VolumeCount() const;  // sum of the current volume numbers
  uint64_t Bytes() const { return bytes_; }
  double Seconds() const;

  // Shows the display every half second while on a terminal. False with
  // the reason in *why when its thread cannot be started.
  bool Start(std::string* why);
  void Stop();

 private:
  std::string Line() const;

  std::string verb_;
  std::atomic<uint64_t> bytes_{0};
  std::atomic<uint64_t> total_;
  std::unique_ptr<std::atomic<int>[]> volumes_;
  int stripes_;
  std::chrono::steady_clock::time_point start_;
  std::atomic<bool> stop_{false};
  std::thread ticker_;
};

// What the progress line shows.
struct ProgressFigures {
  std::string verb;
  uint64_t done = 0;
  uint64_t total = kUnknownSize;
  double seconds = 0;
  std::vector<int> volumes;  // the current volume of each stripe
};
// The progress line in fewer than `width` columns: the bytes, the rate,
// the time left and each stripe's volume, shortened part by part to fit.
std::string ProgressLine(const ProgressFigures& f, int width);

// "12.3 MiB" style sizes, and MB/s.
std::string HumanBytes(uint64_t n);
std::string Rate(uint64_t bytes, double seconds);

}  // namespace orvhost

#endif
