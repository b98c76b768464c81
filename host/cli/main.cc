// orvhost: the reference host of liborvbr. It loads the library at run
// time, as the backup engine does, and backs up, restores, verifies and
// inspects striped volume sets from the command line.
#include <CLI/CLI.hpp>

#include "orvbr_version.h"

#include <cstdio>

#include "run/backup.h"
#include "console/console.h"
#include "set/generations.h"
#include "binding/job.h"
#include "binding/operator.h"
#include "platform/platform.h"
#include "run/restore.h"
#include "set/set_report.h"

namespace {

const char kVersion[] = ORVBR_VERSION;

const char kFooter[] =
    "Device strings (--device, one per stripe) are KEY=VALUE pairs joined "
    "by ';':\n"
    "  devname=NAME   disk: base name of the volume files NAME.1, NAME.2, "
    "...;\n"
    "                 tape: \\\\.\\TapeN or //./TapeN, the drive TapeN on "
    "Windows and /dev/nstN on Linux\n"
    "  dbtype=CODE    the database type, KTXn, KTWQ or Unkn; required\n"
    "  capacity=KB    volume size in KB (at least 256, in steps of 64; "
    "default 1.5 GiB)\n"
    "  blocksize=B    tape block size in bytes (default 65536)\n"
    "  stacker=N      volumes in the tape stacker (0: none)\n"
    "  attended=0|1   whether an operator can load volumes (default 1)\n"
    "  reqfreekb=KB   free disk space a full disk must regain before "
    "writing goes on (default 8)\n"
    "\n"
    "A backup to --to DIR adds a generation: its volumes and a manifest go "
    "into DIR/.ID.partial, which becomes DIR/ID by one rename once every "
    "stripe has closed and everything is synced (ID: the UTC time and the "
    "backup id, 20261224T215003Z-0123456789abcdef). A failed or "
    "interrupted backup adds nothing and never touches the generations "
    "already there; a set written before generations, with its volumes "
    "directly in DIR, stays as the oldest. --keep N removes the oldest "
    "generations beyond N once the new one is committed. restore and "
    "verify read the newest complete generation unless --generation ID "
    "names one; list DIR shows them. One run at a time (backup, "
    "restore or verify) may use a set. Ctrl-C, SIGTERM and SIGHUP end a run "
    "and remove its partial files. A backup to --device strings writes its "
    "volumes in place, under the names given: the earlier volumes of those "
    "names are overwritten as it goes, and a failed or interrupted backup "
    "leaves the volumes it wrote; back up to --to DIR for a set that "
    "survives a failed run. The library's trace goes to --trace FILE; by default "
    "to NAME.trace in the set's folder when standard output is a terminal "
    "or carries the data (in the user's own folder, $XDG_STATE_HOME/orvhost "
    "or ~/.local/state/orvhost, when others may write in the set's), else "
    "to standard output. The lock and the trace are used only when they are "
    "the user's own regular file with one name, never through a link.\n"
    "\n"
    "Environment: ORVDBG (the library's trace mask, default 252), "
    "ORVIOPROF (transfers per I/O profile summary), ORV_DO_NOT_OFFL (keep "
    "tapes loaded at close).\n"
    "\n"
    "Exit status: 0 success; 1 verify found the backup damaged or "
    "incomplete; 2 any fatal error (bad usage, missing files, I/O errors, "
    "a wait given up, interrupted).";

void AddSetOptions(CLI::App* cmd, orvhost::RestoreOptions* opt) {
  auto* from = cmd->add_option("--from", opt->from,
                               "Folder holding the volume files")
                   ->capture_default_str();
  auto* name = cmd->add_option("--name", opt->name,
                               "Base name of the volume files (NAMEi.N); "
                               "default: the one set in the folder");
  auto* generation =
      cmd->add_option("--generation", opt->generation,
                      "The generation to read (an id that list shows); "
                      "default: the newest complete one");
  cmd->add_flag("--unattended", opt->unattended,
                "No operator: fail where one would be asked (a missing or "
                "out-of-order volume), and give up every wait after "
                "--wait-timeout (default 0) seconds");
  cmd->add_option("--device", opt->devices,
                  "Device string of one stripe, whole; give one per "
                  "stripe, in stripe order")
      ->excludes(from)
      ->excludes(name)
      ->excludes(generation);
}

}  // namespace

int main(int argc, char** argv) {
  orvhost::SecureStandardStreams();
  // The run's state, current (for the callbacks and the signal handler)
  // before the first signal can come.
  orvhost::RunState run;
  orvhost::ActiveRun active(&run);
  orvhost::AddRunHooks(&run);
  orvhost::InstallInterrupts();

  CLI::App app{"orvhost: back up, restore, verify and inspect striped volume "
               "sets through liborvbr"};
  app.footer(kFooter);
  std::string lib;
  app.add_option("--lib", lib,
                 "Path of liborvbr (default: the one beside orvhost)");
  std::string trace;
  app.add_option("--trace", trace,
                 "Where the library's trace goes: a file, or - for standard "
                 "error");
  int wait_timeout = -1;
  auto* wait_opt = app.add_option(
      "--wait-timeout", wait_timeout,
      "Give up any wait (for disk space, a tape, a volume) after SECONDS")
      ->check(CLI::Range(0, 100000000));
  bool version = false;
  app.add_flag("--version", version,
               "Print the versions of orvhost and of the library");
  app.require_subcommand(0, 1);

  orvhost::BackupOptions bk;
  auto* backup = app.add_subcommand("backup", "Back up a file or standard input");
  backup->fallthrough();
  auto* to = backup->add_option("--to", bk.to,
                                "Folder of the set: each backup adds a "
                                "generation there, DIR/ID")
                ->capture_default_str();
  auto* keep = backup->add_option("--keep", bk.keep,
                                  "Keep the N newest generations of the set: "
                                  "older ones are removed once the new one is "
                                  "committed (default: keep all)")
                   ->check(CLI::Range(1, 1000000));
  auto* name = backup->add_option("--name", bk.name,
                                  "Base name of the volume files: NAMEi.N "
                                  "for stripe i, volume N")
                  ->capture_default_str();
  backup->add_option("--stripes", bk.stripes, "Number of stripes (default 1)")
      ->check(CLI::Range(1, orvhost::kMaxStripes));
  auto* capacity =
      backup->add_option("--capacity", bk.capacity_kb,
                         "Volume capacity in KB, at least 256, in steps of 64 "
                         "(default: the library's, 1.5 GiB)")
          ->check(CLI::Range(0LL, 0x7FFFFFFFLL));
  backup->add_option("--record", bk.record,
                     "Record size in bytes, 512 to 16 MiB (default 1 MiB: "
                     "large records keep the cost of each record small and "
                     "tape drives stream best with large blocks; halved "
                     "until it fits volumes smaller than that). The memory "
                     "of a run is about 4 records per stripe");
  backup->add_flag("--unattended", bk.unattended,
                   "No operator: fail where one would be asked, and give up "
                   "every wait after --wait-timeout (default 0) seconds");
  backup->add_option("--device", bk.devices,
                     "Device string of one stripe, whole (tape drives "
                     "included); give one per stripe, in stripe order")
      ->excludes(to)
      ->excludes(name)
      ->excludes(capacity)
      ->excludes(keep);
  backup->add_option("INPUT", bk.input, "File to back up, or - for standard input")
      ->required();

  orvhost::RestoreOptions rs;
  auto* restore = app.add_subcommand("restore", "Restore a backup");
  restore->fallthrough();
  AddSetOptions(restore, &rs);
  restore->add_option("-o,--output", rs.output,
                      "File to restore into (it appears only once the whole "
                      "backup has verified), or - for standard output")
      ->required();
  restore->add_flag("--force", rs.force, "Replace an existing output file");

  orvhost::RestoreOptions vf;
  vf.verify_only = true;
  auto* verify = app.add_subcommand(
      "verify", "Read a backup back and check every record and the whole-stream hash");
  verify->fallthrough();
  AddSetOptions(verify, &vf);

  std::vector<std::string> paths;
  bool json = false;
  auto* inspect = app.add_subcommand(
      "inspect", "Examine volume files directly, without the library; a "
                 "set's folder with every generation in it");
  auto* inspect_paths = inspect->add_option("PATH", paths, "Folders or volume files");
  std::string inspect_from;
  inspect->add_option("--from", inspect_from, "A set's folder")
      ->excludes(inspect_paths);
  inspect->add_flag("--json", json, "Print the report as JSON");

  std::string list_dir;
  bool list_json = false;
  auto* list = app.add_subcommand(
      "list", "List the generations of a set's folder, and what runs that did "
              "not finish left there");
  list->add_option("DIR", list_dir, "The set's folder")->required();
  list->add_flag("--json", list_json, "Print the list as one JSON document");

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e) == 0 ? orvhost::kExitOk : orvhost::kExitFatal;
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e) == 0 ? orvhost::kExitOk : orvhost::kExitFatal;
  } catch (const CLI::ParseError& e) {
    app.exit(e);
    return orvhost::kExitFatal;
  }

  if (version) return orvhost::PrintVersions(kVersion, lib);
  if (app.get_subcommands().empty()) {
    std::fprintf(stderr, "%s", app.help().c_str());
    return orvhost::kExitFatal;
  }

  // No wait lasts longer than the limit; without an operator the default
  // limit is 0.
  bool unattended = (*backup && bk.unattended) || (*restore && rs.unattended) ||
                    (*verify && vf.unattended);
  int limit = wait_opt->count() ? wait_timeout : (unattended ? 0 : -1);
  run.waits().SetLimit(limit,
                       wait_opt->count() ? "--wait-timeout " + std::to_string(limit)
                                         : std::string("--unattended"),
                       limit < 0 && !orvhost::StdinIsTerminal());

  if (*backup) {
    bk.lib = lib;
    bk.trace = trace;
    return orvhost::RunBackup(bk, &run);
  }
  if (*restore) {
    rs.lib = lib;
    rs.trace = trace;
    return orvhost::RunRestore(rs, &run);
  }
  if (*verify) {
    vf.lib = lib;
    vf.trace = trace;
    return orvhost::RunRestore(vf, &run);
  }
  if (*list) return orvhost::RunList(list_dir, list_json);
  if (!inspect_from.empty()) paths.push_back(inspect_from);
  if (paths.empty()) {
    std::fprintf(stderr, "inspect needs PATH or --from DIR\n%s", inspect->help().c_str());
    return orvhost::kExitFatal;
  }
  return orvhost::RunInspect(paths, json);
}
