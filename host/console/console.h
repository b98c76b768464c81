// Standard error as shared by all stripe threads: whole lines, one at a
// time, and on a terminal a one-line status that messages print over.
#ifndef ORVHOST_CONSOLE_H
#define ORVHOST_CONSOLE_H

#include <string>

namespace orvhost {

// Prints "orvhost: text" as one line, control characters and bytes that
// are not UTF-8 escaped as \xNN (inspect::Printable).
void ConsoleLine(const std::string& text);
// Replaces the status line (terminal only; ignored otherwise).
void ConsoleStatus(const std::string& text);
// Removes the status line, if one is shown.
void ConsoleClearStatus();
bool ConsoleIsTerminal();

}  // namespace orvhost

#endif
