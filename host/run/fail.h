// How a command that cannot go on ends.
#ifndef ORVHOST_FAIL_H
#define ORVHOST_FAIL_H

#include <string>

#include "binding/job.h"
#include "console/console.h"

namespace orvhost {

// Tells the user why, on the console, and returns the exit status of a
// fatal error.
inline int Fail(const std::string& why) {
  ConsoleLine(why);
  return kExitFatal;
}

}  // namespace orvhost

#endif
