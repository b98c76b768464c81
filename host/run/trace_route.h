// Where the library's trace goes. The library writes it to the process's
// standard output; orvhost points that where the operator says, before the
// library is loaded, so that it never runs into the progress line or the
// restored data.
#ifndef ORVHOST_TRACE_ROUTE_H
#define ORVHOST_TRACE_ROUTE_H

#include <string>
#include <vector>

namespace orvhost {

// `option`: the --trace value ("" when not given; "-" for standard error).
// Without it the trace goes, when standard output is a terminal or carries
// the restored data, to NAME.trace in SET_DIR when that folder is the
// running user's and no one else may write in it, else to NAME.trace in
// the user's private folder (PrivateStateFolder); otherwise it stays on
// standard output. *file names the trace file, empty when there is none.
// The trace file follows the reuse rule of SendStdoutTo: a link, a FIFO,
// another user's file or a file with several names is refused, and so is
// one that is one of `keep` (the run's input or output, under any name) or
// holds a volume, judged on the file opened before it is emptied. False
// with the reason in *why.
bool RouteTrace(const std::string& option, const std::string& set_dir,
                const std::string& name, bool stdout_carries_data,
                const std::vector<std::string>& keep, std::string* file,
                std::string* why);

// The --trace check of RouteTrace by name alone, for a run to make before
// it creates anything (RouteTrace checks again on the file it opens).
// False with the reason in *why.
bool TraceMayGoTo(const std::string& option, const std::vector<std::string>& keep,
                  std::string* why);

}  // namespace orvhost

#endif
