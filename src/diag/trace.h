// The diagnostic trace: one line per call to standard output, immediate
// repetitions folded into a count. Formats may use %I64d / %I64u.
#ifndef ORV_DIAG_TRACE_H
#define ORV_DIAG_TRACE_H

#include <cstdint>

#include "handle/stripe_handle.h"  // the DBG_ masks

namespace orv {

constexpr int kTraceLineSize = 256;

// The formats are checked against their arguments where the compiler reads
// %I64d / %I64u as the Microsoft C library does: the cross build, which
// compiles every trace call. GCC's own printf check reads them as a flag
// and a width, so elsewhere there is nothing it could check.
#if defined(__MINGW32__)
#define ORV_TRACE_FORMAT __attribute__((format(ms_printf, 1, 2)))
#else
#define ORV_TRACE_FORMAT
#endif

// Formats one line (cut to 254 characters and its "\n") and writes it
// unless it equals the line before. Does not look at any mask.
// 64-bit arguments for %I64d / %I64u are passed as int64_t / uint64_t.
void trace(const char* format, ...) ORV_TRACE_FORMAT;

}  // namespace orv

// Traces a line when `bit` (a DBG_ mask) is set in the handle's dbgflags; the line is
// neither formatted nor compared otherwise.
#define ORV_TRACE(h, bit, ...)                  \
  do {                                          \
    if ((h)->dbgflags & (bit)) ::orv::trace(__VA_ARGS__); \
  } while (0)

#endif  // ORV_DIAG_TRACE_H
