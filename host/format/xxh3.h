// XXH3 on the widest vector unit the CPU has. xxHash picks its
// instruction set when it is compiled, and a build for any x86 CPU gets
// SSE2 (or none at all on 32-bit x86); the records are hashed at memory
// speed only with AVX2 or AVX-512. So the XXH3 paths that hash whole
// records are compiled once per instruction set (xxh3_kernel.cc), and the
// program takes the widest this CPU runs, once. Every kernel gives the
// same digests: they are one function, computed with wider registers.
#ifndef ORVHOST_XXH3_H
#define ORVHOST_XXH3_H

#include <cstddef>
#include <cstdint>

namespace orvhost {

struct Xxh3Kernel {
  const char* name;  // "sse2", "avx2", ...
  // XXH3-64 of n bytes, seed 0.
  uint64_t (*hash64)(const void* data, size_t n);
  // XXH3-128 streaming: adds n bytes to an XXH3_state_t.
  void (*update128)(void* state, const void* data, size_t n);
};

// The kernel to hash with: the widest this CPU runs, chosen on first use.
const Xxh3Kernel& Xxh3();

// Every kernel this build has, narrowest first, and whether this CPU runs
// it (for the tests and the benchmark, which try each).
size_t Xxh3KernelCount();
const Xxh3Kernel& Xxh3KernelAt(size_t i);
bool Xxh3KernelRuns(size_t i);

}  // namespace orvhost

#endif
