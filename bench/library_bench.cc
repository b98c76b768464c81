// orv_write / orv_read of 64 KiB and 1 MiB buffers to one disk stripe,
// against a plain write() / read() loop of the same buffers to a file in
// the same folder. Each iteration moves kStreamBytes; the figure to read is
// bytes_per_second, and the ratio the program prints at the end.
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

std::vector<char>& Buffer(size_t n) {
  static std::map<size_t, std::vector<char>> buffers;
  std::vector<char>& b = buffers[n];
  if (b.size() != n) {
    b.resize(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<char>(i * 131 + 7);
  }
  return b;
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
  const char* p = Buffer(buf).data();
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
  const char* p = Buffer(buf).data();
  for (auto _ : state) {
    int fd = ::open(RawFile().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    bool ok = fd >= 0;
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
  char* p = Buffer(buf).data();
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
  char* p = Buffer(buf).data();
  {
    int fd = ::open(RawFile().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    for (size_t done = 0; fd >= 0 && done < kStreamBytes; done += buf)
      if (::write(fd, p, buf) != static_cast<ssize_t>(buf)) break;
    if (fd >= 0) ::close(fd);
  }
  for (auto _ : state) {
    int fd = ::open(RawFile().c_str(), O_RDONLY);
    bool ok = fd >= 0;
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
BENCHMARK(RawWrite)->Arg(64 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(OrvRead)->Arg(64 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(RawRead)->Arg(64 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();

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
    out << "\nlibrary / raw (bytes per second):\n";
    for (const char* op : {"Write", "Read"}) {
      for (const char* arg : {"65536", "1048576"}) {
        auto o = rate_.find(std::string("Orv") + op + "/" + arg + "/real_time");
        auto r = rate_.find(std::string("Raw") + op + "/" + arg + "/real_time");
        if (o == rate_.end() || r == rate_.end() || r->second <= 0) continue;
        char line[128];
        std::snprintf(line, sizeof line, "  %-5s %8s bytes: %.3f (%.0f vs %.0f MB/s)\n",
                      op, arg, o->second / r->second, o->second / 1e6, r->second / 1e6);
        out << line;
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
