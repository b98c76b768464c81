// The hashes of orvhost's records, on 1 MiB records in memory: sealing a
// full record (its XXH3-64 body check), the XXH3-128 stream hash of the
// first format version, and XXH3-64 on each kernel this CPU runs (the
// program hashes with the widest). The figure to read is
// bytes_per_second. Run by hand, never as a test:
//
//   orvhost_hash_bench [Google Benchmark options]
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "format/stream_format.h"
#include "format/xxh3.h"

namespace {

constexpr uint32_t kRecord = 1u << 20;

std::vector<uint8_t> Filled(size_t n) {
  std::vector<uint8_t> buf(n);
  uint32_t x = 1;
  for (uint8_t& b : buf) {
    x = x * 1664525u + 1013904223u;
    b = static_cast<uint8_t>(x >> 24);
  }
  return buf;
}

void BM_SealRecord(benchmark::State& state) {
  std::vector<uint8_t> rec = Filled(kRecord);
  orvhost::DataRecord d;
  d.payload_len = orvhost::PayloadCapacity(kRecord);
  for (auto _ : state) {
    orvhost::SealDataRecord(rec.data(), kRecord, 7, &d);
    benchmark::DoNotOptimize(d.check);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kRecord);
}
BENCHMARK(BM_SealRecord);

void BM_StreamHash(benchmark::State& state) {
  std::vector<uint8_t> buf = Filled(kRecord);
  orvhost::StreamHash h;
  for (auto _ : state) {
    h.Update(buf.data(), buf.size());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kRecord);
}
BENCHMARK(BM_StreamHash);

void BM_Kernel(benchmark::State& state, const orvhost::Xxh3Kernel* k) {
  std::vector<uint8_t> buf = Filled(kRecord);
  for (auto _ : state) benchmark::DoNotOptimize(k->hash64(buf.data(), buf.size()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kRecord);
}

}  // namespace

int main(int argc, char** argv) {
  for (size_t i = 0; i < orvhost::Xxh3KernelCount(); ++i) {
    if (!orvhost::Xxh3KernelRuns(i)) continue;
    const orvhost::Xxh3Kernel* k = &orvhost::Xxh3KernelAt(i);
    benchmark::RegisterBenchmark((std::string("BM_Xxh3_64/") + k->name).c_str(),
                                 BM_Kernel, k);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  std::printf("hashing with %s\n", orvhost::Xxh3().name);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
