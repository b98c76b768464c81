// What the commands run from the command line share: how they tell the
// user what happened, and how one that cannot go on ends.
#ifndef ORVHOST_COMMAND_H
#define ORVHOST_COMMAND_H

#include <string>
#include <vector>

#include "binding/job.h"
#include "console/console.h"

namespace orvhost {

// Tells the user why, on the console, and returns the exit status of a
// fatal error.
inline int Fail(const std::string& why) {
  ConsoleLine(why);
  return kExitFatal;
}

// Each line on the console, in order, as notes (warnings stay under --quiet).
inline void ConsoleLines(const std::vector<std::string>& lines) {
  for (const std::string& line : lines) ConsoleNote(line);
}

}  // namespace orvhost

#endif
