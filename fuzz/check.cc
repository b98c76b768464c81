/*
 * Prints the failed condition's text on stderr, then ends the process.
 */
#include "check.h"

#include <cstdio>
#include <cstdlib>

namespace orvfuzz {

void Check(bool cond, const char* what) {
  if (cond) return;
  std::fprintf(stderr, "fuzz check failed: %s\n", what);
  // abort() need not flush streams.
  std::fflush(stderr);
  std::abort();
}

}  // namespace orvfuzz
