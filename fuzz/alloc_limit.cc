#include <cstdio>
#include <cstdlib>
#include <new>

// No input may make one allocation this large; the fuzzing runs hold
// every allocation to the same bound (scripts/fuzz: -malloc_limit_mb).
constexpr size_t kMaxAllocation = size_t(256) << 20;

namespace {

void* Allocate(size_t n) {
  if (n > kMaxAllocation) {
    std::fprintf(stderr, "fuzz check failed: an allocation of %zu bytes\n", n);
    std::abort();
  }
  return std::malloc(n ? n : 1);
}

}  // namespace

void* operator new(size_t n) {
  void* p = Allocate(n);
  if (!p) throw std::bad_alloc();
  return p;
}
void* operator new[](size_t n) {
  void* p = Allocate(n);
  if (!p) throw std::bad_alloc();
  return p;
}
void* operator new(size_t n, const std::nothrow_t&) noexcept { return Allocate(n); }
void* operator new[](size_t n, const std::nothrow_t&) noexcept { return Allocate(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
