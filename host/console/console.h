// Standard error as shared by all stripe threads: whole lines, one at a
// time, and on a terminal a one-line status that messages print over.
#ifndef ORVHOST_CONSOLE_H
#define ORVHOST_CONSOLE_H

#include <string>
#include <vector>

namespace orvhost {

// How lines are shown, set once before a run starts. `quiet`: only
// failures and warnings (ConsoleNote's lines are dropped). `stamps`: each
// line begins with its UTC time in ISO 8601.
void ConsoleSetQuiet(bool quiet);
void ConsoleSetStamps(bool stamps);

// Prints "orvhost: text" as one line, control characters and bytes that
// are not UTF-8 escaped as \xNN (inspect::Printable). A failure, or a
// warning when it begins with "warning: ".
void ConsoleLine(const std::string& text);
// A line that only tells what happened (a closing summary, a notice):
// dropped under --quiet, unless it begins with "warning: ".
void ConsoleNote(const std::string& text);
// The failures and the warnings printed so far by ConsoleLine and
// ConsoleNote, in order, unescaped.
std::vector<std::string> ConsoleFailures();
std::vector<std::string> ConsoleWarnings();

// Replaces the status line (terminal only; ignored otherwise).
void ConsoleStatus(const std::string& text);
// Removes the status line, if one is shown.
void ConsoleClearStatus();
bool ConsoleIsTerminal();
// The width of the terminal on standard error in columns (80 when it
// cannot be had).
int ConsoleWidth();

}  // namespace orvhost

#endif
