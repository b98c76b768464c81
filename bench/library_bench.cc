// orv_write / orv_read of 64 KiB and 1 MiB buffers to one disk stripe,
// against a plain write() / read() loop of the same buffers to a file in
// the same folder. Each iteration moves kStreamBytes; the figure to read is
// bytes_per_second, and the ratios the program prints at the end.
//
// The raw loops run twice: from the file's start, and from byte 228, where
// a disk volume's data begin after its labels. The second moves the same
// bytes across the same pages as the library must (a 64 KiB transfer then
// touches 17 pages, not 16), so its ratio is the library's own cost; the
// first adds what the volume layout costs the kernel.
//
//   orv_library_bench [--dir=FOLDER] [Google Benchmark options]
//
// FOLDER defaults to /dev/shm when it exists (memory, so that the figures
// show the code and not a disk), else /tmp. The library's trace goes to
// FOLDER/library.trace.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "orvbr.h"

namespace {

constexpr size_t kStreamBytes = 256u << 20;
std::string g_dir;

// The buffers start on a page boundary, as a host's I/O buffers do. The
// kernel's copy between a buffer and the page cache runs at a third of its
// speed when the destination sits a few dozen bytes past the source,
// modulo 4096 (the store then aliases the load just made): with buffers
// from malloc that hit the raw loop's 1 MiB reads (file offsets 0 mod
// 4096, a buffer 16 bytes into its page), and whichever of the two loops
// a 64 KiB buffer's address happened to favour, hiding the code behind
// where the allocator put a buffer.
char* Buffer(size_t n) {
  static std::map<size_t, std::unique_ptr<char, void (*)(void*)>> buffers;
  auto it = buffers.find(n);
  if (it == buffers.end()) {
    char* p = static_cast<char*>(std::aligned_alloc(4096, n));
    if (!p) std::abort();
    for (size_t i = 0; i < n; ++i) p[i] = static_cast<char>(i * 131 + 7);
    it = buffers.emplace(n, std::unique_ptr<char, void (*)(void*)>(p, std::free)).first;
  }
  return it->second.get();
}

std::string VolumeBase() { return g_dir + "/orvbench"; }
std::string RawFile() { return g_dir + "/rawbench"; }

void RemoveVolumes() {
  for (int v = 1; v < 10; ++v) std::remove((VolumeBase() + "." + std::to_string(v)).c_str());
}

// One stripe on disk in g_dir; null on failure, with the reason printed.
void* OpenStripe(int mode) {
  static std::string archdev;
  archdev = "devname=" + VolumeBase() + ";dbtype=KTXn;attended=0";
  static const char* table[1];
  table[0] = archdev.c_str();
  static BackupRequest req;
  req = BackupRequest{};
  req.archdev = table;
  ErrorInfo err{};
  void* h = orv_open(0, &req, mode, &err, 0);
  if (!h) std::fprintf(stderr, "orv_open: %.*s\n", err.length, err.text);
  return h;
}

bool WriteStream(size_t buf) {
  void* h = OpenStripe(1);
  if (!h) return false;
  ErrorInfo err{};
  const char* p = Buffer(buf);
  bool ok = true;
  for (size_t done = 0; ok && done < kStreamBytes; done += buf)
    ok = orv_write(h, p, static_cast<int>(buf), &err, 0) == 0;
  return orv_close(h, 0, &err) == 0 && ok;
}

void OrvWrite(benchmark::State& state) {
  const size_t buf = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    if (!WriteStream(buf)) {
      state.SkipWithError("orv_write failed");
      break;
    }
    state.PauseTiming();
    RemoveVolumes();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kStreamBytes));
}

void RawWrite(benchmark::State& state) {
  const size_t buf = static_cast<size_t>(state.range(0));
  const size_t start = static_cast<size_t>(state.range(1));
  const char* p = Buffer(buf);
  for (auto _ : state) {
    int fd = ::open(RawFile().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    bool ok = fd >= 0 && ::write(fd, p, start) == static_cast<ssize_t>(start);
    for (size_t done = 0; ok && done < kStreamBytes; done += buf)
      ok = ::write(fd, p, buf) == static_cast<ssize_t>(buf);
    if (fd >= 0) ::close(fd);
    if (!ok) {
      state.SkipWithError("write failed");
      break;
    }
    state.PauseTiming();
    std::remove(RawFile().c_str());
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kStreamBytes));
}

void OrvRead(benchmark::State& state) {
  const size_t buf = static_cast<size_t>(state.range(0));
  RemoveVolumes();
  if (!WriteStream(buf)) {
    state.SkipWithError("writing the stripe to read failed");
    return;
  }
  char* p = Buffer(buf);
  for (auto _ : state) {
    void* h = OpenStripe(0);
    if (!h) {
      state.SkipWithError("orv_open failed");
      break;
    }
    ErrorInfo err{};
    bool ok = true;
    for (size_t done = 0; ok && done < kStreamBytes; done += buf)
      ok = orv_read(h, p, static_cast<int>(buf), &err, 0) == 0;
    ok = orv_close(h, 0, &err) == 0 && ok;
    if (!ok) {
      state.SkipWithError("orv_read failed");
      break;
    }
  }
  RemoveVolumes();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kStreamBytes));
}

void RawRead(benchmark::State& state) {
  const size_t buf = static_cast<size_t>(state.range(0));
  const size_t start = static_cast<size_t>(state.range(1));
  char* p = Buffer(buf);
  {
    int fd = ::open(RawFile().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd >= 0 && ::write(fd, p, start) != static_cast<ssize_t>(start)) ::close(fd), fd = -1;
    for (size_t done = 0; fd >= 0 && done < kStreamBytes; done += buf)
      if (::write(fd, p, buf) != static_cast<ssize_t>(buf)) break;
    if (fd >= 0) ::close(fd);
  }
  for (auto _ : state) {
    int fd = ::open(RawFile().c_str(), O_RDONLY);
    bool ok = fd >= 0 && ::lseek(fd, static_cast<off_t>(start), SEEK_SET) ==
                             static_cast<off_t>(start);
    for (size_t done = 0; ok && done < kStreamBytes; done += buf)
      ok = ::read(fd, p, buf) == static_cast<ssize_t>(buf);
    if (fd >= 0) ::close(fd);
    if (!ok) {
      state.SkipWithError("read failed");
      break;
    }
  }
  std::remove(RawFile().c_str());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kStreamBytes));
}

// Pairs interleaved, library then raw, so that drift hits both alike.
BENCHMARK(OrvWrite)->Arg(64 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(RawWrite)
    ->ArgsProduct({{64 << 10, 1 << 20}, {0, ORV_DISK_LABEL_BYTES}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(OrvRead)->Arg(64 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(RawRead)
    ->ArgsProduct({{64 << 10, 1 << 20}, {0, ORV_DISK_LABEL_BYTES}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Collects bytes per second by name, to print the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter() : ConsoleReporter(OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.error_occurred) continue;
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name != "median") continue;
      auto it = r.counters.find("bytes_per_second");
      if (it != r.counters.end()) rate_[r.run_name.str()] = it->second.value;
    }
  }
  void PrintRatios(std::ostream& out) const {
    out << "\nlibrary / raw loop (bytes per second), raw from byte 0 and from byte "
        << ORV_DISK_LABEL_BYTES << ":\n";
    for (const char* op : {"Write", "Read"}) {
      for (const char* arg : {"65536", "1048576"}) {
        auto o = rate_.find(std::string("Orv") + op + "/" + arg + "/real_time");
        if (o == rate_.end()) continue;
        char line[160];
        int at = std::snprintf(line, sizeof line, "  %-5s %8s bytes (%5.0f MB/s):", op, arg,
                               o->second / 1e6);
        for (int start : {0, ORV_DISK_LABEL_BYTES}) {
          auto r = rate_.find(std::string("Raw") + op + "/" + arg + "/" +
                              std::to_string(start) + "/real_time");
          if (r == rate_.end() || r->second <= 0 || at < 0 ||
              static_cast<size_t>(at) >= sizeof line)
            continue;
          at += std::snprintf(line + at, sizeof line - static_cast<size_t>(at),
                              " %.3f (%5.0f MB/s)", o->second / r->second, r->second / 1e6);
        }
        out << line << "\n";
      }
    }
  }

 private:
  std::map<std::string, double> rate_;
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    if (std::strncmp(argv[i], "--dir=", 6) == 0)
      g_dir = argv[i] + 6;
    else
      args.push_back(argv[i]);
  }
  if (g_dir.empty()) g_dir = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  // The library writes its trace on standard output: that goes to a file,
  // the report to the original standard output.
  int report = ::dup(STDOUT_FILENO);
  std::string trace = g_dir + "/library.trace";
  int t = ::open(trace.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (report < 0 || t < 0 || ::dup2(t, STDOUT_FILENO) < 0) {
    std::perror("redirecting the trace");
    return 2;
  }
  ::close(t);
  std::ofstream out("/proc/self/fd/" + std::to_string(report));
  RatioReporter reporter;
  reporter.SetOutputStream(&out);
  reporter.SetErrorStream(&std::cerr);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios(out);
  out << "folder: " << g_dir << ", library trace in " << trace << "\n";
  benchmark::Shutdown();
  return 0;
}
