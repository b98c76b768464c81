// orvhost's command line: the options of every subcommand, the usage
// text, and the parse.
#ifndef ORVHOST_CLI_OPTIONS_H
#define ORVHOST_CLI_OPTIONS_H

#include <CLI/CLI.hpp>

#include <string>
#include <vector>

#include "run/backup.h"
#include "run/restore.h"

namespace orvhost {

// Everything the command line can say, filled by parsing it.
struct CommandLine {
  CLI::App app{"orvhost: back up, restore, verify and inspect striped volume "
               "sets through liborvbr"};
  std::string lib;
  std::string trace;
  bool quiet = false;
  int wait_timeout = -1;
  CLI::Option* wait_opt = nullptr;
  bool version = false;

  CLI::App* backup = nullptr;
  BackupOptions bk;
  CLI::App* restore = nullptr;
  RestoreOptions rs;
  CLI::App* verify = nullptr;
  RestoreOptions vf;

  CLI::App* inspect = nullptr;
  std::vector<std::string> paths;
  std::string inspect_from;
  bool json = false;

  CLI::App* list = nullptr;
  std::string list_dir;
  bool list_json = false;
};

// Declares every option and subcommand on cl->app, bound to cl's fields.
void DeclareOptions(CommandLine* cl);

// Parses the command line into *cl. False when the run ends here, with
// the exit status in *status: help was asked for (and printed), or the
// command line is wrong (and the reason printed).
bool ParseCommandLine(CommandLine* cl, int argc, char** argv, int* status);

}  // namespace orvhost

#endif
