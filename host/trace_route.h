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
// Without it the trace goes to SET_DIR/NAME.trace (or, when that folder
// cannot be written, to a file of that name in the system's temporary
// folder) when standard output is a terminal or carries the restored data,
// and stays on standard output otherwise. *file names the trace file, empty
// when there is none. A --trace file that is one of `keep` (the run's input
// or output, under any name) or that holds a volume is refused, since
// opening it for the trace empties it. False with the reason in *why.
// The --trace check of RouteTrace alone, for a run to make before it
// creates anything. False with the reason in *why.
bool TraceMayGoTo(const std::string& option, const std::vector<std::string>& keep,
                  std::string* why);

bool RouteTrace(const std::string& option, const std::string& set_dir,
                const std::string& name, bool stdout_carries_data,
                const std::vector<std::string>& keep, std::string* file,
                std::string* why);

}  // namespace orvhost

#endif
