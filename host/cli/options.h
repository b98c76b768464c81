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
  bool inspect_volumes = false;
  bool inspect_deep = false;
  std::string inspect_key_file;

  CLI::App* list = nullptr;
  std::string list_dir;
  bool list_json = false;

  // Filled when the parse fails: the reason, and the subcommand named
  // before it ("" when none).
  std::string usage_error;
  std::string usage_command;
  CLI::App* keygen = nullptr;
  std::string keygen_file;
};

// Declares every option and subcommand on cl->app, bound to cl's fields.
void DeclareOptions(CommandLine* cl);

// Parses the command line into *cl. False when the run ends here, with
// the exit status in *status: help was asked for (and printed), or the
// command line is wrong (cl->usage_error; printed unless JsonAsked).
bool ParseCommandLine(CommandLine* cl, int argc, char** argv, int* status);

// Whether argv asks for --json, read from argv itself: a parse that failed
// may have stopped before it.
bool JsonAsked(int argc, char** argv);

// The --device strings of a restore or a verify against the first volume
// of each: when every one is a disk volume of the same backup, a stripe
// count other than the strings given, or a string out of stripe order, is
// a mistake of the command line (false, *why), not damage of the set.
// Anything else is left to the run.
bool CheckDeviceStrings(const std::vector<std::string>& devices, std::string* why);

}  // namespace orvhost

#endif
