// orvhost: the reference host of liborvbr. It loads the library at run
// time, as the backup engine does, and backs up, restores, verifies and
// inspects striped volume sets from the command line.
#include <CLI/CLI.hpp>

#include <cstdio>

#include "backup.h"
#include "console.h"
#include "set_report.h"
#include "job.h"
#include "restore.h"

namespace {

const char kCancelHookNote[] =
    "Ctrl-C makes the library's waits (for a tape, for disk space, for an "
    "out-of-order volume) end. For tests, ORVHOST_INTERRUPT_AT_REQUEST=N "
    "acts as a Ctrl-C pressed when the library asks for a volume for the "
    "Nth time.";

// Shared by restore and verify. The options are bound to the fields of opt and filled only during
// parsing, so opt must outlive the parse. A --device string is taken whole, hence it excludes the
// options from which device strings would otherwise be composed.
void AddSetOptions(CLI::App* cmd, orvhost::RestoreOptions* opt) {
  auto* from = cmd->add_option("--from", opt->from,
                               "Directory holding the volume files")
                   ->capture_default_str();
  auto* name = cmd->add_option("--name", opt->name,
                               "Base name of the volume files (NAMEi.N); "
                               "default: the one set in the directory");
  auto* unattended =
      cmd->add_flag("--unattended", opt->unattended,
                    "No operator: fail at once where one would be asked "
                    "(for a volume out of order, say)");
  cmd->add_option("--device", opt->devices,
                  "Archive device string of one stripe, whole; give one per "
                  "stripe, in stripe order")
      ->excludes(from)
      ->excludes(name)
      ->excludes(unattended);
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"orvhost: back up, restore, verify and inspect striped volume "
               "sets through liborvbr"};
  app.footer(kCancelHookNote);
  std::string lib;
  app.add_option("--lib", lib,
                 "Path of liborvbr (default: the one beside orvhost)");
  // Exactly one subcommand must be given, which lets the dispatch at the end treat inspect as the
  // remaining case.
  app.require_subcommand(1);

  orvhost::BackupOptions bk;
  auto* backup = app.add_subcommand("backup", "Back up a file or standard input");
  // Lets options of the main program follow the subcommand, as in "backup --lib PATH INPUT". The
  // inspect command goes without this, since it does not use the library.
  backup->fallthrough();
  auto* to = backup->add_option("--to", bk.to,
                                "Directory for the volume files (earlier "
                                "volume files of the same name are removed)")
                ->capture_default_str();
  auto* name = backup->add_option("--name", bk.name,
                                  "Base name of the volume files: NAMEi.N "
                                  "for stripe i, volume N")
                  ->capture_default_str();
  // The range is checked while parsing, with the same upper limit that DevicesFor enforces. This
  // option may be combined with --device, and DevicesFor then requires the two counts to agree.
  backup->add_option("--stripes", bk.stripes, "Number of stripes (default 1)")
      ->check(CLI::Range(1, orvhost::kMaxStripes));
  // The upper bound is the largest signed 32-bit value, 2147483647 KB, which is one KB short of 2
  // TiB.
  auto* capacity =
      backup->add_option("--capacity", bk.capacity_kb,
                         "Volume capacity in KB (default: the library's, 1.5 GiB)")
          ->check(CLI::Range(0LL, 0x7FFFFFFFLL));
  backup->add_option("--record", bk.record, "Record size in bytes")
      ->capture_default_str();
  auto* unattended =
      backup->add_flag("--unattended", bk.unattended,
                       "No operator: fail at once where one would be asked");
  backup->add_option("--device", bk.devices,
                     "Archive device string of one stripe, whole (tape drives "
                     "included); give one per stripe, in stripe order")
      ->excludes(to)
      ->excludes(name)
      ->excludes(capacity)
      ->excludes(unattended);
  backup->add_option("INPUT", bk.input, "File to back up, or - for standard input")
      ->required();

  orvhost::RestoreOptions rs;
  auto* restore = app.add_subcommand("restore", "Restore a backup");
  restore->fallthrough();
  AddSetOptions(restore, &rs);
  restore->add_option("-o,--output", rs.output,
                      "Where the data goes, or - for standard output")
      ->required();

  orvhost::RestoreOptions vf;
  // Verify is a restore run with this flag set; it goes through RunRestore too and therefore
  // offers no --output option.
  vf.verify_only = true;
  auto* verify = app.add_subcommand(
      "verify", "Read a backup back and check every record and the whole-stream hash");
  verify->fallthrough();
  AddSetOptions(verify, &vf);

  std::vector<std::string> paths;
  bool json = false;
  auto* inspect = app.add_subcommand(
      "inspect", "Examine volume files directly, without the library");
  inspect->add_option("PATH", paths, "Directories or volume files")->required();
  inspect->add_flag("--json", json, "Print the report as JSON");

  // CLI11 reports a request for help by throwing as well. Both help types derive from ParseError,
  // so their handlers must come first; otherwise asking for help would end with the usage status
  // instead of success.
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e) == 0 ? orvhost::kExitOk : orvhost::kExitUsage;
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e) == 0 ? orvhost::kExitOk : orvhost::kExitUsage;
  } catch (const CLI::ParseError& e) {
    // Called for the message it prints. The library's own code for the error is dropped, so each
    // parse error gives status 2.
    app.exit(e);
    return orvhost::kExitUsage;
  }

  // A subcommand converts to true when it was given on the command line. The library path is
  // copied in only now because parsing is what fills it.
  if (*backup) {
    bk.lib = lib;
    return orvhost::RunBackup(bk);
  }
  if (*restore) {
    rs.lib = lib;
    return orvhost::RunRestore(rs);
  }
  if (*verify) {
    vf.lib = lib;
    return orvhost::RunRestore(vf);
  }
  // Only inspect can reach this point, and it takes no library path.
  return orvhost::RunInspect(paths, json);
}
