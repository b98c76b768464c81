/*
 * Formats each line on the caller's stack, then compares it under g_mutex with the last line
 * written. An equal line only raises g_repeat_count; a different one first writes the pending
 * count, then itself, so a run of repeats shows up only once another line arrives.
 */
#include "diag/trace.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "osapi/os.h"

namespace orv {

namespace {

std::mutex g_mutex;
char g_last_line[kTraceLineSize];
uint64_t g_repeat_count = 0;

// Rewrites the %I64d / %I64u conversions into the platform's 64-bit ones.
void TranslateFormat(const char* in, char* out, size_t size) {
  size_t o = 0;
  while (*in && o + 1 < size) {
    if (in[0] == '%' && std::strncmp(in + 1, "I64", 3) == 0 &&
        (in[4] == 'd' || in[4] == 'u')) {
      const char* conv = in[4] == 'd' ? "%" PRId64 : "%" PRIu64;
      size_t n = std::strlen(conv);
      // Stops before a conversion that does not fit whole, so that no half of one reaches
      // vsnprintf.
      if (o + n >= size) break;
      std::memcpy(out + o, conv, n);
      o += n;
      in += 5;
    } else {
      out[o++] = *in++;
    }
  }
  out[o] = '\0';
}

}  // namespace

void trace(const char* format, ...) {
  char fmt[512];
  TranslateFormat(format, fmt, sizeof fmt);
  char line[kTraceLineSize];
  va_list ap;
  va_start(ap, format);
  int n = std::vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  if (n < 0) return;
  // A line too long for the buffer keeps its first 254 characters and
  // its line end.
  if (n > kTraceLineSize - 1) {
    // The cut text fills indexes 0 to 254; its last character gives way to the line end.
    line[kTraceLineSize - 2] = '\n';
    line[kTraceLineSize - 1] = '\0';
  }

  Os* os = CurrentOs();
  std::lock_guard<std::mutex> lock(g_mutex);
  if (std::strcmp(line, g_last_line) == 0) {
    ++g_repeat_count;
    return;
  }
  if (g_repeat_count != 0) {
    char rep[64];
    int m = std::snprintf(rep, sizeof rep,
                          "Previous message repeated %" PRId64 " times\n",
                          static_cast<int64_t>(g_repeat_count));
    os->WriteStdout(rep, static_cast<size_t>(m));
  }
  os->WriteStdout(line, std::strlen(line));
  g_repeat_count = 0;
  std::memcpy(g_last_line, line, sizeof line);
}

}  // namespace orv
