// Where the library's trace goes. The library writes it to the process's
// standard output; orvhost points that where the operator says, before the
// library is loaded, so that it never runs into the progress line, the
// restored data or a summary on standard output.
#ifndef ORVHOST_TRACE_ROUTE_H
#define ORVHOST_TRACE_ROUTE_H

#include <cstddef>
#include <string>
#include <vector>

namespace orvhost {

constexpr size_t kKeptTraces = 100;

// `option`: the --trace value ("" when not given; "-" for standard output,
// refused when standard output carries the restored data). Without it the
// trace goes to a new file of this run, STEM-YYYYMMDDTHHMMSSZ.trace (UTC;
// "-2", "-3"... added when the name is taken, so that no run writes over
// another's), in `dir` when that folder is the running user's and no one
// else may write in it, else in the user's private folder
// (PrivateStateFolder), which keeps the newest kKeptTraces traces orvhost
// named there and removes older ones. When no file can be made the trace is dropped, with
// a warning. *file names the trace file, empty when there is none.
// A --trace FILE follows the reuse rule of SendStdoutTo: a link, a FIFO,
// another user's file or a file with several names is refused, and so is
// one that is one of `keep` (the run's input or output, under any name) or
// holds a volume, judged on the file opened before it is emptied. False
// with the reason in *why.
bool RouteTrace(const std::string& option, const std::string& dir,
                const std::string& stem, bool stdout_carries_data,
                const std::vector<std::string>& keep, std::string* file,
                std::string* why);

// The --trace check of RouteTrace by name alone, for a run to make before
// it creates anything (RouteTrace checks again on the file it opens).
// False with the reason in *why.
bool TraceMayGoTo(const std::string& option, bool stdout_carries_data,
                  const std::vector<std::string>& keep, std::string* why);

// Moves the ended trace file `trace` (NAME.trace) into `folder`, under its
// name, or NAME-2.trace, NAME-3.trace... when that is taken (a run of the
// same second, in a folder runs share); never over a file. *moved names it;
// false with the reason in *why.
bool MoveTraceInto(const std::string& trace, const std::string& folder, std::string* moved,
                   std::string* why);

// Ends the trace file of this run (standard output goes to the null
// device), so that its folder may be renamed or the file moved.
void EndTraceFile();

}  // namespace orvhost

#endif
