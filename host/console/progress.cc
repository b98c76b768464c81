/*
 * Keeps the counters of a running job and turns them into one status line. The counters are
 * atomics, so the ticker thread that Start creates can read them without a lock while other
 * threads update them. On each tick Line copies them into a ProgressFigures, ProgressLine fits
 * that to the terminal's width and ConsoleStatus shows it. Stop has to end the ticker before the
 * counters go away, which the destructor sees to.
 */
#include "console/progress.h"

#include <algorithm>
#include <cstdio>
#include <system_error>

#include "console/console.h"
#include "platform/platform.h"

namespace orvhost {

std::string HumanBytes(uint64_t n) {
  static const char* const units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  double v = static_cast<double>(n);
  int u = 0;
  // Ends at TiB, the last entry of units, however large n is. 1536 becomes 1.5 after one step and
  // prints as "1.5 KiB".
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
  // Decimal megabytes, unlike HumanBytes, which divides by 1024. No time elapsed gives 0.0 rather
  // than a division by zero.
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
  // Volumes count from 1, so each stripe starts on its first. With zero or fewer stripes one
  // element is still allocated, but the loops over stripes_ never touch it.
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
  ProgressFigures f;
  f.verb = verb_;
  f.done = bytes_;
  f.total = total_;
  f.seconds = Seconds();
  for (int i = 0; i < stripes_; ++i) f.volumes.push_back(volumes_[i].load());
  return ProgressLine(f, ConsoleWidth());
}

namespace {

std::string Joined(const std::vector<std::string>& parts) {
  std::string line;
  for (const std::string& p : parts)
    if (!p.empty()) line += (line.empty() ? "" : "  ") + p;
  return line;
}

// "volumes 3 4 4 3", or where that is too long the range "volumes 3-4".
std::string VolumesPart(const std::vector<int>& volumes, bool as_range) {
  if (volumes.empty()) return "";
  std::string text = volumes.size() > 1 ? "volumes" : "volume";
  if (!as_range) {
    for (int v : volumes) text += " " + std::to_string(v);
    return text;
  }
  int lo = volumes[0], hi = volumes[0];
  for (int v : volumes) {
    lo = std::min(lo, v);
    hi = std::max(hi, v);
  }
  return text + " " + std::to_string(lo) + (hi > lo ? "-" + std::to_string(hi) : "");
}

}  // namespace

std::string ProgressLine(const ProgressFigures& f, int width) {
  const bool known = f.total != kUnknownSize;
  std::string bytes = f.verb + " " + HumanBytes(f.done);
  if (known) bytes += " of " + HumanBytes(f.total);
  std::string left;
  // Assumes the average rate so far holds: 300 of 1200 bytes in 30 seconds leaves 30 * 900 / 300 =
  // 90, shown as "1:30 left". More bytes done than the total would wrap the unsigned difference,
  // so no time is shown then.
  if (known && f.done > 0 && f.done <= f.total) {
    long secs = static_cast<long>(f.seconds * static_cast<double>(f.total - f.done) /
                                  static_cast<double>(f.done));
    char buf[32];
    std::snprintf(buf, sizeof buf, "%ld:%02ld left", secs / 60, secs % 60);
    left = buf;
  }
  // The longest form that fits, one part given up at a time: the volume
  // of each stripe, then their range, then the time left and the rate.
  const size_t room = width > 1 ? static_cast<size_t>(width - 1) : 0;
  const std::string rate = Rate(f.done, f.seconds);
  const std::vector<std::vector<std::string>> forms = {
      {bytes, rate, left, VolumesPart(f.volumes, false)},
      {bytes, rate, left, VolumesPart(f.volumes, true)},
      {bytes, rate, VolumesPart(f.volumes, true)},
      {bytes, rate},
      {bytes}};
  std::string line;
  for (const auto& form : forms) {
    line = Joined(form);
    // room is one column less than the width: a line that filled the last column could wrap, and
    // "\r" would then no longer return to its start.
    if (line.size() <= room) return line;
  }
  return line.substr(0, room);
}

bool Progress::Start(std::string* why) {
  // Off a terminal, or with the ticker already running, there is nothing to start, and that counts
  // as success.
  if (!ConsoleIsTerminal() || ticker_.joinable()) return true;
  try {
    ticker_ = std::thread([this] {
      while (!stop_) {
        ConsoleStatus(Line());
        // Sleeps in short steps so that Stop waits about a tenth of a second for the thread, not a
        // whole half second.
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
    // Joined before the status is cleared, or a last tick could draw the line again. With no
    // ticker, as on a second call, nothing is done.
    ticker_.join();
    ConsoleClearStatus();
  }
}

}  // namespace orvhost
