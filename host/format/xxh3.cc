/*
 * Tabulates the hash kernels built for the target platform, each paired with the CPU feature it
 * needs, and finds the last entry whose need is met. The table's order, narrowest first, is what
 * makes the last match the widest. The choice is made once and kept for the process, while the
 * indexed functions expose the same table and test an entry anew at each call.
 */
#include "format/xxh3.h"

namespace orvhost {

// The kernels xxh3_kernel.cc is built as (see host/CMakeLists.txt).
#define ORVHOST_XXH3_KERNEL(suffix)                         \
  uint64_t Xxh3Hash64_##suffix(const void* data, size_t n); \
  void Xxh3Update128_##suffix(void* state, const void* data, size_t n);
#define ORVHOST_XXH3_ENTRY(suffix, needs) \
  {{#suffix, Xxh3Hash64_##suffix, Xxh3Update128_##suffix}, needs}

#if defined(__i386__) || defined(__x86_64__)
#define ORVHOST_XXH3_X86 1
#if defined(__i386__)
ORVHOST_XXH3_KERNEL(scalar)
#endif
ORVHOST_XXH3_KERNEL(sse2)
ORVHOST_XXH3_KERNEL(avx2)
ORVHOST_XXH3_KERNEL(avx512)
#else
#define ORVHOST_XXH3_X86 0
ORVHOST_XXH3_KERNEL(native)
#endif

namespace {

enum class Needs { kNothing, kSse2, kAvx2, kAvx512 };

struct Entry {
  Xxh3Kernel kernel;
  Needs needs;
};

const Entry kKernels[] = {
#if ORVHOST_XXH3_X86
#if defined(__i386__)
    ORVHOST_XXH3_ENTRY(scalar, Needs::kNothing),
#endif
    ORVHOST_XXH3_ENTRY(sse2, Needs::kSse2),
    ORVHOST_XXH3_ENTRY(avx2, Needs::kAvx2),
    ORVHOST_XXH3_ENTRY(avx512, Needs::kAvx512),
#else
    ORVHOST_XXH3_ENTRY(native, Needs::kNothing),
#endif
};
constexpr size_t kCount = sizeof kKernels / sizeof kKernels[0];

// Whether the CPU has the instructions and the OS saves their registers
// (the compiler's check reads both).
bool Runs(Needs needs) {
#if ORVHOST_XXH3_X86
  __builtin_cpu_init();
  switch (needs) {
    case Needs::kNothing: return true;
    case Needs::kSse2: return __builtin_cpu_supports("sse2");
    case Needs::kAvx2: return __builtin_cpu_supports("avx2");
    case Needs::kAvx512: return __builtin_cpu_supports("avx512f");
  }
  return false;
#else
  return needs == Needs::kNothing;
#endif
}

const Xxh3Kernel& Widest() {
  // Entry 0 is the untested fallback, so there is always a kernel to return. If sse2 and avx2 run
  // but avx512 does not, a 64-bit x86 build ends with best at 1.
  size_t best = 0;
  for (size_t i = 1; i < kCount; ++i)
    if (Runs(kKernels[i].needs)) best = i;
  return kKernels[best].kernel;
}

}  // namespace

const Xxh3Kernel& Xxh3() {
  // The language runs this initialiser once even when several threads arrive together.
  static const Xxh3Kernel& chosen = Widest();
  return chosen;
}

size_t Xxh3KernelCount() { return kCount; }
const Xxh3Kernel& Xxh3KernelAt(size_t i) { return kKernels[i].kernel; }
bool Xxh3KernelRuns(size_t i) { return Runs(kKernels[i].needs); }

}  // namespace orvhost
