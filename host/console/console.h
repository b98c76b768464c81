// Standard error as shared by all stripe threads: whole lines, one at a
// time, and on a terminal a one-line status that messages print over.
#ifndef ORVHOST_CONSOLE_H
#define ORVHOST_CONSOLE_H

#include <string>
#include <vector>

namespace orvhost {

// How lines are shown, set once before a run starts. `quiet`: only
// failures, warnings and the closing result (ConsoleNote's lines are
// dropped). `stamps`: each line begins with its UTC time in ISO 8601.
void ConsoleSetQuiet(bool quiet);
void ConsoleSetStamps(bool stamps);

// Every line is "orvhost: text", control characters and bytes that are
// not UTF-8 escaped as \xNN (inspect::Printable), and of one kind, which
// decides whether --quiet shows it and where the --json document counts
// it. A line that begins with "warning: " is a warning whatever prints it.
//
// A failure: why the run cannot go on.
void ConsoleLine(const std::string& text);
// A warning: the run goes on, but something needs a look or an answer
// (a wait, a capacity used other than given).
void ConsoleWarning(const std::string& text);
// The closing result of a run ("backup done: ..."): shown under --quiet.
void ConsoleResult(const std::string& text);
// A line that only tells what happened (a notice, the trace file, the
// generation read): dropped under --quiet.
void ConsoleNote(const std::string& text);
// The failures and the warnings printed so far, in order, unescaped.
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
