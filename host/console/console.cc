#include "console/console.h"

#include <cstdio>
#include <mutex>

#include "platform/platform.h"
#include "console/escape.h"

namespace orvhost {
namespace {

std::mutex g_mu;
size_t g_status_len = 0;  // length of the status line on screen, 0: none

// Blanks the status line with spaces (no terminal escapes, so that any
// console shows it right) and returns to its start.
void EraseStatusLocked() {
  if (g_status_len == 0) return;
  std::fprintf(stderr, "\r%*s\r", static_cast<int>(g_status_len), "");
  g_status_len = 0;
}

}  // namespace

bool ConsoleIsTerminal() {
  static const bool tty = StderrIsTerminal();
  return tty;
}

void ConsoleLine(const std::string& raw) {
  // Messages carry names and notes read from files anyone may have made:
  // they reach the terminal escaped as inspect prints them (escaping twice
  // changes nothing, so text escaped before stays as it was).
  const std::string text = inspect::Printable(raw);
  std::lock_guard<std::mutex> lock(g_mu);
  EraseStatusLocked();
  std::fprintf(stderr, "orvhost: %s\n", text.c_str());
  std::fflush(stderr);
}

void ConsoleStatus(const std::string& raw) {
  if (!ConsoleIsTerminal()) return;
  const std::string text = inspect::Printable(raw);
  std::lock_guard<std::mutex> lock(g_mu);
  size_t old = g_status_len;
  std::fprintf(stderr, "\r%s", text.c_str());
  if (old > text.size())
    std::fprintf(stderr, "%*s", static_cast<int>(old - text.size()), "");
  std::fputc('\r', stderr);
  std::fputs(text.c_str(), stderr);
  std::fflush(stderr);
  g_status_len = text.empty() ? 0 : text.size();
}

void ConsoleClearStatus() {
  std::lock_guard<std::mutex> lock(g_mu);
  EraseStatusLocked();
  std::fflush(stderr);
}

}  // namespace orvhost
