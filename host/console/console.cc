#include "console/console.h"

#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "console/escape.h"

namespace orvhost {
namespace {

// Standard error is the process's, not a run's, and so is what is on it:
// the lock that keeps lines whole, and the status line shown.
struct Screen {
  std::mutex mu;
  size_t status_len = 0;  // length of the status line on screen, 0: none
  bool quiet = false;
  bool stamps = false;
  std::vector<std::string> failures;
  std::vector<std::string> warnings;
};

Screen& TheScreen() {
  static Screen* screen = new Screen;  // never destroyed: threads may print at exit
  return *screen;
}

// Blanks the status line with spaces (no terminal escapes, so that any
// console shows it right) and returns to its start.
void EraseStatusLocked(Screen& screen) {
  if (screen.status_len == 0) return;
  std::fprintf(stderr, "\r%*s\r", static_cast<int>(screen.status_len), "");
  screen.status_len = 0;
}

enum class Kind { kFailure, kWarning, kResult, kNote };

// Prints one line and files it under its kind.
void PrintLine(const std::string& raw, Kind kind) {
  // Messages carry names and notes read from files anyone may have made:
  // they reach the terminal escaped as inspect prints them (escaping twice
  // changes nothing, so text escaped before stays as it was).
  const std::string text = inspect::Printable(raw);
  if (raw.rfind("warning: ", 0) == 0) kind = Kind::kWarning;
  Screen& screen = TheScreen();
  std::lock_guard<std::mutex> lock(screen.mu);
  if (kind == Kind::kWarning) screen.warnings.push_back(raw);
  if (kind == Kind::kFailure) screen.failures.push_back(raw);
  if (kind == Kind::kNote && screen.quiet) return;
  EraseStatusLocked(screen);
  if (screen.stamps)
    std::fprintf(stderr, "%s orvhost: %s\n", UtcTimeText(UtcNowSeconds(), false).c_str(),
                 text.c_str());
  else
    std::fprintf(stderr, "orvhost: %s\n", text.c_str());
  std::fflush(stderr);
}

}  // namespace

void ConsoleSetQuiet(bool quiet) { TheScreen().quiet = quiet; }
void ConsoleSetStamps(bool stamps) { TheScreen().stamps = stamps; }

std::vector<std::string> ConsoleFailures() {
  Screen& screen = TheScreen();
  std::lock_guard<std::mutex> lock(screen.mu);
  return screen.failures;
}

std::vector<std::string> ConsoleWarnings() {
  Screen& screen = TheScreen();
  std::lock_guard<std::mutex> lock(screen.mu);
  return screen.warnings;
}

int ConsoleWidth() {
  static const int width = TerminalWidth(80);
  return width;
}

bool ConsoleIsTerminal() {
  static const bool tty = StderrIsTerminal();
  return tty;
}

void ConsoleLine(const std::string& raw) { PrintLine(raw, Kind::kFailure); }
void ConsoleWarning(const std::string& raw) { PrintLine(raw, Kind::kWarning); }
void ConsoleResult(const std::string& raw) { PrintLine(raw, Kind::kResult); }
void ConsoleNote(const std::string& raw) { PrintLine(raw, Kind::kNote); }

void ConsoleStatus(const std::string& raw) {
  if (!ConsoleIsTerminal()) return;
  const std::string text = inspect::Printable(raw);
  Screen& screen = TheScreen();
  std::lock_guard<std::mutex> lock(screen.mu);
  size_t old = screen.status_len;
  std::fprintf(stderr, "\r%s", text.c_str());
  if (old > text.size())
    std::fprintf(stderr, "%*s", static_cast<int>(old - text.size()), "");
  std::fputc('\r', stderr);
  std::fputs(text.c_str(), stderr);
  std::fflush(stderr);
  screen.status_len = text.empty() ? 0 : text.size();
}

void ConsoleClearStatus() {
  Screen& screen = TheScreen();
  std::lock_guard<std::mutex> lock(screen.mu);
  EraseStatusLocked(screen);
  std::fflush(stderr);
}

}  // namespace orvhost
