// One XXH3 kernel, built once per instruction set with that set's compiler
// flags: ORVHOST_XXH3_SUFFIX names it, XXH_VECTOR (when given) picks
// xxHash's code for it. Nothing but xxHash is included here, so that no
// inline function of a shared header is compiled with the wider
// instruction set and then chosen by the linker for the whole program.
#include "format/xxh3.h"

#define XXH_INLINE_ALL
#include <xxhash.h>

#define ORVHOST_XXH3_JOIN2(a, b) a##_##b
#define ORVHOST_XXH3_JOIN(a, b) ORVHOST_XXH3_JOIN2(a, b)
#define ORVHOST_XXH3_NAME(f) ORVHOST_XXH3_JOIN(f, ORVHOST_XXH3_SUFFIX)

namespace orvhost {

uint64_t ORVHOST_XXH3_NAME(Xxh3Hash64)(const void* data, size_t n) {
  return XXH3_64bits(data, n);
}

void ORVHOST_XXH3_NAME(Xxh3Update128)(void* state, const void* data, size_t n) {
  XXH3_128bits_update(static_cast<XXH3_state_t*>(state), data, n);
}

}  // namespace orvhost
