/*
 * Creates a key file only where Stat finds nothing at the path: anything already there, of
 * whatever type, ends the command with kExitFatal before the write is tried.
 */
#include "run/keygen.h"

#include "binding/job.h"
#include "format/key_file.h"
#include "platform/host_os.h"
#include "run/command.h"

namespace orvhost {

int RunKeygen(const std::string& path) {
  FileStat st;
  std::string why;
  // A Stat that fails does not refuse by itself: control goes on to WriteNewKeyFile, whose result
  // then decides the exit status.
  if (CurrentHostOs()->Stat(path, false, &st, &why) &&
      st.type != FileStat::kMissing)
    return Fail("keygen refused: " + path +
                " already exists (a key file is never replaced: the sets "
                "sealed with it could not be read again)");
  if (!WriteNewKeyFile(path, &why))
    return Fail("keygen failed: " + path + ": " + why);
  ConsoleLine("key file " + path + " written (owner-only): keep a copy "
              "elsewhere; without it its encrypted sets cannot be read");
  return kExitOk;
}

}  // namespace orvhost
