#include "cli/options.h"

#include "binding/job.h"

namespace orvhost {
namespace {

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
    "survives a failed run. The library's trace goes to --trace FILE, or "
    "to standard output with --trace -; by default each run writes it to a "
    "new file: orvhost-backup-NAME-TIME.trace (TIME in UTC) in the new "
    "generation's folder, and orvhost-VERB-NAME-TIME.trace for restore, "
    "verify, a backup to --device strings and a failed backup in the user's "
    "own folder ($XDG_STATE_HOME/orvhost or ~/.local/state/orvhost). "
    "Messages go to standard error, each after its UTC time when that is "
    "not a terminal; --quiet keeps only failures and warnings. The lock and "
    "a --trace FILE are used only when they are "
    "the user's own regular file with one name, never through a link.\n"
    "\n"
    "Environment: ORVDBG (the library's trace mask, default 252), "
    "ORVIOPROF (transfers per I/O profile summary), ORV_DO_NOT_OFFL (keep "
    "tapes loaded at close).\n"
    "\n"
    "Exit status: 0 success; 1 verify found the backup damaged or "
    "incomplete; 2 any fatal error (bad usage, missing files, I/O errors, "
    "a wait given up, interrupted).";

const char kJsonHelp[] =
    "At the end, print one JSON document on standard output: what was "
    "done, bytes, stripes, volumes, digest, generation, duration, exit "
    "status and the failure text, on failure too";

void AddSetOptions(CLI::App* cmd, RestoreOptions* opt) {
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

void DeclareGlobalOptions(CommandLine* cl) {
  CLI::App& app = cl->app;
  app.footer(kFooter);
  app.add_option("--lib", cl->lib, "Path of liborvbr (default: the one beside orvhost)");
  app.add_option("--trace", cl->trace,
                 "Where the library's trace goes: a file, or - for standard "
                 "output (default: a new file for each run)");
  app.add_flag("--quiet,-q", cl->quiet,
               "Print only failures and warnings on standard error");
  cl->wait_opt = app.add_option(
      "--wait-timeout", cl->wait_timeout,
      "Give up any wait (for disk space, a tape, a volume) after SECONDS")
      ->check(CLI::Range(0, 100000000));
  app.add_flag("--version", cl->version,
               "Print the versions of orvhost and of the library");
  app.require_subcommand(0, 1);
}

void DeclareBackup(CommandLine* cl) {
  BackupOptions& bk = cl->bk;
  auto* backup = cl->backup =
      cl->app.add_subcommand("backup", "Back up a file or standard input");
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
      ->check(CLI::Range(1, kMaxStripes));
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
  backup->add_flag("--json", bk.json, kJsonHelp);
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
}

void DeclareRestoreAndVerify(CommandLine* cl) {
  cl->restore = cl->app.add_subcommand("restore", "Restore a backup");
  cl->restore->fallthrough();
  AddSetOptions(cl->restore, &cl->rs);
  cl->restore->add_option("-o,--output", cl->rs.output,
                          "File to restore into (it appears only once the whole "
                          "backup has verified), or - for standard output")
      ->required();
  cl->restore->add_flag("--force", cl->rs.force, "Replace an existing output file");
  cl->restore->add_flag("--json", cl->rs.json,
                        std::string(kJsonHelp) + "; refused with -o -");

  cl->vf.verify_only = true;
  cl->verify = cl->app.add_subcommand(
      "verify", "Read a backup back and check every record and the whole-stream hash");
  cl->verify->fallthrough();
  AddSetOptions(cl->verify, &cl->vf);
  cl->verify->add_flag("--json", cl->vf.json, kJsonHelp);
}

void DeclareInspectAndList(CommandLine* cl) {
  auto* inspect = cl->inspect = cl->app.add_subcommand(
      "inspect", "Examine volume files directly, without the library; a "
                 "set's folder with every generation in it");
  auto* inspect_paths = inspect->add_option("PATH", cl->paths, "Folders or volume files");
  inspect->add_option("--from", cl->inspect_from, "A set's folder")
      ->excludes(inspect_paths);
  inspect->add_flag("--json", cl->json, "Print the report as JSON");

  auto* list = cl->list = cl->app.add_subcommand(
      "list", "List the generations of a set's folder, and what runs that did "
              "not finish left there");
  list->add_option("DIR", cl->list_dir, "The set's folder")->required();
  list->add_flag("--json", cl->list_json, "Print the list as one JSON document");
}

}  // namespace

void DeclareOptions(CommandLine* cl) {
  DeclareGlobalOptions(cl);
  DeclareBackup(cl);
  DeclareRestoreAndVerify(cl);
  DeclareInspectAndList(cl);
}

bool ParseCommandLine(CommandLine* cl, int argc, char** argv, int* status) {
  try {
    cl->app.parse(argc, argv);
    return true;
  } catch (const CLI::CallForHelp& e) {
    *status = cl->app.exit(e) == 0 ? kExitOk : kExitFatal;
  } catch (const CLI::CallForAllHelp& e) {
    *status = cl->app.exit(e) == 0 ? kExitOk : kExitFatal;
  } catch (const CLI::ParseError& e) {
    cl->app.exit(e);
    *status = kExitFatal;
  }
  return false;
}

}  // namespace orvhost
