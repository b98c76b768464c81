#include "support/fixtures.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

namespace orvtest {

namespace fs = std::filesystem;

namespace {

// Forwards everything but the trace, which goes nowhere.
class NoStdout : public orv::OsWrapper {
 public:
  using OsWrapper::OsWrapper;
  void WriteStdout(const char*, size_t) override {}
};

}  // namespace

void ForgetTraceRepeats() {
  // A line no test traces takes the place of the last one; the count of
  // repetitions it ends is written where nobody reads it.
  NoStdout quiet(orv::CurrentOs());
  orv::ScopedOs use(&quiet);
  orv::trace("%s", "\x01 the trace starts afresh\n");
  // Two lines, so that a second call does not repeat the first's.
  orv::trace("%s", "\x02 the trace starts afresh\n");
}

void PrintTo(const Message& m, std::ostream* os) {
  *os << (m.notice ? "notice " : "error ") << m.id;
  for (const std::string& a : m.args) *os << " [" << a << "]";
}

Request::Request(std::vector<std::string> strings) : strings_(std::move(strings)) {
  for (const std::string& s : strings_) table_.push_back(s.c_str());
  req_.archdev = table_.data();
}

TempDir::TempDir() {
  // Each test runs as a process of its own, many at once: the name is
  // taken only when no other process has made it first.
  static std::atomic<int> counter{0};
  for (;;) {
    auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
    fs::path p = fs::temp_directory_path() /
                 ("orvtest-" + std::to_string(stamp) + "-" +
                  std::to_string(std::random_device{}()) + "-" +
                  std::to_string(counter++));
    if (fs::create_directory(p)) {
      path_ = p.string();
      return;
    }
  }
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

std::string TempDir::Join(const std::string& name) const {
  return (fs::path(path_) / name).string();
}

std::string SysText(uint32_t code) {
  orv::SimOs os;
  char buf[512];
  if (!os.ErrorText(code, buf, sizeof buf))
    std::snprintf(buf, sizeof buf, "%u", static_cast<unsigned>(code));
  return buf;
}

std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteWholeFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace orvtest
