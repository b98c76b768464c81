#include "console/progress.h"

#include <cstdio>
#include <system_error>

#include "console/console.h"
#include "platform/platform.h"

namespace orvhost {

std::string HumanBytes(uint64_t n) {
  static const char* const units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  double v = static_cast<double>(n);
  int u = 0;
  while (v >= 1024.0 && u < 4) {
    v /= 1024.0;
    ++u;
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, u == 0 ? "%.0f %s" : "%.1f %s", v, units[u]);
  return buf;
}

std::string Rate(uint64_t bytes, double seconds) {
  char buf[32];
  double mbs = seconds > 0 ? static_cast<double>(bytes) / 1e6 / seconds : 0;
  std::snprintf(buf, sizeof buf, "%.1f MB/s", mbs);
  return buf;
}

Progress::Progress(std::string verb, int stripes, uint64_t total)
    : verb_(std::move(verb)),
      total_(total),
      volumes_(new std::atomic<int>[stripes > 0 ? stripes : 1]),
      stripes_(stripes),
      start_(std::chrono::steady_clock::now()) {
  for (int i = 0; i < stripes_; ++i) volumes_[i] = 1;
}

Progress::~Progress() { Stop(); }

void Progress::SetVolume(int stripe, int volume) {
  if (stripe >= 0 && stripe < stripes_) volumes_[stripe] = volume;
}

int Progress::Volume(int stripe) const {
  return stripe >= 0 && stripe < stripes_ ? volumes_[stripe].load() : 0;
}

int Progress::VolumeCount() const {
  int n = 0;
  for (int i = 0; i < stripes_; ++i) n += volumes_[i];
  return n;
}

double Progress::Seconds() const {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() -
                                       start_)
      .count();
}

std::string Progress::Line() const {
  uint64_t done = bytes_;
  uint64_t total = total_;
  double secs = Seconds();
  std::string line = verb_ + " " + HumanBytes(done);
  if (total != kUnknownSize) line += " of " + HumanBytes(total);
  line += "  " + Rate(done, secs);
  if (total != kUnknownSize && done > 0 && done <= total) {
    long left = static_cast<long>(secs * static_cast<double>(total - done) /
                                  static_cast<double>(done));
    char buf[32];
    std::snprintf(buf, sizeof buf, "  %ld:%02ld left", left / 60, left % 60);
    line += buf;
  }
  line += "  volume";
  if (stripes_ > 1) line += "s";
  for (int i = 0; i < stripes_ && i < 16; ++i)
    line += " " + std::to_string(volumes_[i].load());
  if (stripes_ > 16) line += " ...";
  return line;
}

bool Progress::Start(std::string* why) {
  if (!ConsoleIsTerminal() || ticker_.joinable()) return true;
  try {
    ticker_ = std::thread([this] {
      while (!stop_) {
        ConsoleStatus(Line());
        for (int i = 0; i < 5 && !stop_; ++i) SleepMilliseconds(100);
      }
    });
  } catch (const std::system_error& e) {
    *why = std::string("cannot start the thread of the progress display: ") + e.what();
    return false;
  }
  return true;
}

void Progress::Stop() {
  stop_ = true;
  if (ticker_.joinable()) {
    ticker_.join();
    ConsoleClearStatus();
  }
}

}  // namespace orvhost
