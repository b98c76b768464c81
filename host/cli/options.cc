/*
 * Ties orvhost's command line to the fields of one CommandLine with CLI11. DeclareOptions
 * registers the options and subcommands, which hold pointers into that object, so it has to stay
 * in place until ParseCommandLine has filled it. Value callbacks and checks throw during the
 * parse, and ParseCommandLine turns what they throw into a usage error kept in the same object.
 * JsonAsked then decides whether the error is printed here or reported by main together with a
 * JSON document. CheckDeviceStrings comes after the parse, just before a restore or verify runs,
 * because it has to read volume files.
 */
#include "cli/options.h"

#include <memory>
#include <utility>

#include "binding/devices.h"
#include "binding/job.h"
#include "cli/sizes.h"
#include "format/stream_format.h"
#include "set/naming.h"
#include "set/volume_file.h"

namespace orvhost {
namespace {

// Footer of the help. It is plain text: the defaults, limits and exit statuses it quotes are not
// tied to the constants in the code, so a change to one of them has to be made here too.
const char kFooter[] =
    "Device strings (--device, one per stripe) are KEY=VALUE pairs joined "
    "by ';':\n"
    "  devname=NAME   disk: base name of the volume files NAME.1, NAME.2, "
    "...;\n"
    "                 tape: \\\\.\\TapeN or //./TapeN, the drive TapeN on "
    "Windows and /dev/nstN on Linux\n"
    "                 (a name in /dev is never a disk volume: it is refused)\n"
    "  dbtype=CODE    the database type, KTXn, KTWQ or Unkn; required\n"
    "  capacity=KB    volume size in KB, a plain number (no K/M/G "
    "suffix; at least 256, in steps of 64; default 1.5 GiB)\n"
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
    "generations beyond N once the new one is committed, --keep-within AGE "
    "those older than AGE (with both, those beyond N and older than AGE). "
    "restore and "
    "verify read the newest complete generation unless --generation ID "
    "names one; list DIR shows them. One run at a time (backup, "
    "restore or verify) may use a set. Ctrl-C, SIGTERM and SIGHUP end a run "
    "(a SIGHUP ignored at start, as under nohup, stays ignored) "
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
    "not a terminal; --quiet keeps only failures, warnings and the closing "
    "result. With --json, a usage error too prints its document. The lock and "
    "a --trace FILE are used only when they are "
    "the user's own regular file with one name, never through a link.\n"
    "\n"
    "Environment: ORVDBG (the library's trace mask, default 252), "
    "ORVIOPROF (transfers per I/O profile summary), ORV_DO_NOT_OFFL (keep "
    "tapes loaded at close).\n"
    "\n"
    "Exit status:\n"
    "  0  done\n"
    "  1  damage found: verify (or inspect) found the backup damaged or "
    "incomplete\n"
    "  2  anything else: a usage error, a missing file, an I/O error, an "
    "empty input, no room, a wait given up, an interrupt";

// Shared by backup, restore and verify; restore appends a remark of its own. inspect and list word
// theirs separately, since their --json prints a report or a list, not the outcome of a run.
const char kJsonHelp[] =
    "At the end, print one JSON document on standard output: what was "
    "done, bytes, stripes, volumes, digest, generation, duration, exit "
    "status and the failure text, on failure and on a usage error too";

// Options by which restore and verify find a set; each command passes its own RestoreOptions. The
// set is named in one of two ways that cannot be mixed: by folder, base name and generation, or by
// one --device string per stripe.
void AddSetOptions(CLI::App* cmd, RestoreOptions* opt) {
  auto* from = cmd->add_option("--from", opt->from,
                               "Folder holding the volume files; a set spread "
                               "over several folders: DIR1,DIR2,... as the "
                               "backup was given them")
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
  // An exclusion works in both directions in CLI11, so --device with --from fails whichever comes
  // first. opt->devices keeps the order typed, and CheckDeviceStrings relies on it: string i,
  // counted from 0, has to be stripe i.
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
               "Print only failures, warnings and the closing result on "
               "standard error");
  // The pointer is kept because SetWaits in main.cc asks its count(): a limit that was given, even
  // 0, goes before --unattended and the terminal check. The field's initial -1 lies outside the
  // range checked here, so it cannot be typed.
  cl->wait_opt = app.add_option(
      "--wait-timeout", cl->wait_timeout,
      "Give up any wait (for disk space, a tape, a volume) after SECONDS. "
      "Default: none at a terminal; with standard input not a terminal "
      "(cron, a pipe), a wait for the operator gives up at once and a "
      "full disk after 10 min")
      ->check(CLI::Range(0, 100000000));
  // An ordinary flag, not one that ends the parse: main acts on it afterwards, when --lib is known
  // wherever it stood on the line.
  app.add_flag("--version", cl->version,
               "Print the versions of orvhost and of the library");
  // Zero subcommands must parse, or --version could not stand alone. main prints the help and
  // fails when there is neither.
  app.require_subcommand(0, 1);
}

// --capacity and --record, read with their suffixes; returns --capacity.
CLI::Option* AddSizeOptions(CLI::App* backup, BackupOptions* bk) {
  // The callback runs during the parse, so bk has to live until then. Its ValidationError is a
  // CLI::ParseError and so reaches ParseCommandLine like any other usage error. --capacity 4G sets
  // capacity_kb to 4194304.
  auto* capacity = backup->add_option_function<std::string>(
      "--capacity",
      [bk](const std::string& v) {
        std::string why;
        if (!ParseCapacityKb(v, kMinCapacityKb, kMaxCapacityKb, &bk->capacity_kb, &why))
          throw CLI::ValidationError("--capacity", why);
      },
      "Volume capacity: KB when bare, or with K, M, G or T (1024K, 4G); 256K "
      "to just under 2T, used in steps of 64K (default: the library's, 1.5 GiB)")
      ->type_name("SIZE");
  // A bare number counts bytes here, not KB as for --capacity: --record 65536 and --record 64K
  // both set 65536.
  backup->add_option_function<std::string>(
      "--record",
      [bk](const std::string& v) {
        std::string why;
        if (!ParseRecordBytes(v, kMinRecordSize, kMaxRecordSize, &bk->record, &why))
          throw CLI::ValidationError("--record", why);
      },
      "Record size: bytes when bare, or with K or M (64K); 512 to 16M. A volume "
      "holds whole records, so the room at its end that a record does not fill is "
      "lost: by default 1M (large records cost less per byte, and tape drives "
      "stream best with large blocks; 256K for --compress on disk), or on small volumes the largest half of it "
      "of which several fill a volume to within an eighth. The memory of a run is "
      "about 4 records per stripe")
      ->type_name("SIZE");
  // Handed back so that DeclareBackup can make --device exclude it; a device string carries a
  // capacity of its own.
  return capacity;
}

// --keep and --keep-within; returns them.
std::pair<CLI::Option*, CLI::Option*> AddRetentionOptions(CLI::App* backup,
                                                          BackupOptions* bk) {
  // The range starts at 1, so 0 is a usage error and not a way to say keep none or keep all.
  auto* keep = backup->add_option("--keep", bk->keep,
                                  "Keep the N newest generations of the set: "
                                  "older ones are removed once the new one is "
                                  "committed (default: keep all; nightly "
                                  "backups: --keep 7 keeps a week, on a disk "
                                  "with room for N + 1 of them)")
                   ->check(CLI::Range(1, 1000000));
  // The age is stored in seconds: 30d becomes 2592000. ParseAge refuses 0, so this callback cannot
  // write a 0 into keep_within.
  auto* within = backup->add_option_function<std::string>(
      "--keep-within",
      [bk](const std::string& v) {
        std::string why;
        if (!ParseAge(v, &bk->keep_within, &why)) throw CLI::ValidationError("--keep-within", why);
      },
      "Keep the generations younger than AGE (12h, 30d, 8w). With --keep, a "
      "generation goes only when both let it go; the newest never goes, nor the "
      "last complete one")
      ->type_name("AGE");
  // Both are excluded by --device in DeclareBackup: retention works on generations, and a backup
  // to device strings writes its volumes in place without making one.
  return {keep, within};
}

// Creates the backup subcommand, to which DeclareStorageOptions later adds compression and
// encryption. cl->app owns the subcommand and its options; the pointers held here and in cl only
// refer to them.
void DeclareBackup(CommandLine* cl) {
  BackupOptions& bk = cl->bk;
  auto* backup = cl->backup =
      cl->app.add_subcommand("backup", "Back up a file or standard input");
  // Passes an option that backup does not know up to the main app, so --trace FILE or --quiet
  // works after the word backup as well as before it.
  backup->fallthrough();
  auto* to = backup->add_option("--to", bk.to,
                                "Folder of the set: each backup adds a "
                                "generation there, DIR/ID; DIR1,DIR2,... "
                                "spreads the set over several folders, stripe "
                                "i in folder i mod N (default: one stripe each)")
                ->capture_default_str();
  const auto retention = AddRetentionOptions(backup, &bk);
  auto* name = backup->add_option("--name", bk.name,
                                  "Base name of the volume files: NAMEi.N "
                                  "for stripe i, volume N; a name that ends in "
                                  "a digit gets a _ before i (db-7_0.1)")
                  ->capture_default_str();
  backup->add_option("--stripes", bk.stripes,
                     "Number of stripes (default 1, or one a folder)")
      ->check(CLI::Range(1, kMaxStripes));
  auto* capacity = AddSizeOptions(backup, &bk);
  backup->add_flag("--allow-empty", bk.allow_empty,
                   "Back up an empty input; without it a backup that reads "
                   "0 bytes (a dump that failed) is refused and adds no "
                   "generation");
  backup->add_flag("--json", bk.json, kJsonHelp);
  backup->add_flag("--unattended", bk.unattended,
                   "No operator: fail where one would be asked, and give up "
                   "every wait after --wait-timeout (default 0) seconds");
  // The validator sees each string in turn, and a non-empty text from CapacityUnitProblem fails
  // the parse with that text. The exclusions cover the options that describe a set in folders, and
  // --capacity, which the string itself can state.
  backup->add_option("--device", bk.devices,
                     "Device string of one stripe, whole (tape drives "
                     "included); give one per stripe, in stripe order")
      ->check(CLI::Validator(CapacityUnitProblem, "", "capacity in KB"))
      ->excludes(to)
      ->excludes(name)
      ->excludes(capacity)
      ->excludes(retention.first)
      ->excludes(retention.second);
  // Required, so leaving it out is a usage error and not a silent wait on standard input, which
  // has to be asked for with -.
  backup->add_option("INPUT", bk.input, "File to back up, or - for standard input")
      ->required();
}

// Both commands fill a RestoreOptions and go through the same RunRestore in main.cc; what sets
// verify apart is verify_only and the lack of output options.
void DeclareRestoreAndVerify(CommandLine* cl) {
  cl->restore = cl->app.add_subcommand("restore", "Restore a backup");
  cl->restore->fallthrough();
  AddSetOptions(cl->restore, &cl->rs);
  // Declared for restore alone, so in the options of verify the output field keeps its initial
  // value.
  cl->restore->add_option("-o,--output", cl->rs.output,
                          "File to restore into (it appears only once the whole "
                          "backup has verified), or - for standard output")
      ->required();
  cl->restore->add_flag("--force", cl->rs.force, "Replace an existing output file");
  cl->restore->add_flag("--json", cl->rs.json,
                        std::string(kJsonHelp) + "; refused with -o -");

  // Set while declaring, not by an option, so it holds whatever is typed. main.cc also reads it to
  // name the command in the document of a usage error.
  cl->vf.verify_only = true;
  cl->verify = cl->app.add_subcommand(
      "verify", "Read a backup back and check every record and the whole-stream hash");
  cl->verify->fallthrough();
  AddSetOptions(cl->verify, &cl->vf);
  cl->verify->add_flag("--json", cl->vf.json, kJsonHelp);
}

// Neither command calls fallthrough(), so a global option such as --lib has to stand before the
// word inspect or list. The inspect fields are copied into an InspectOptions by Dispatch once the
// parse is done.
void DeclareInspectAndList(CommandLine* cl) {
  auto* inspect = cl->inspect = cl->app.add_subcommand(
      "inspect", "Examine volume files directly, without the library; a "
                 "set's folder with every generation in it");
  // PATH and --from exclude each other, and neither can be marked required since either will do.
  // Dispatch refuses the run when both are empty.
  auto* inspect_paths = inspect->add_option("PATH", cl->paths, "Folders or volume files");
  inspect->add_option("--from", cl->inspect_from,
                      "A set's folder, or DIR1,DIR2,... of a set spread over several")
      ->excludes(inspect_paths);
  inspect->add_flag("--json", cl->json, "Print the report as JSON");
  inspect->add_flag("--volumes", cl->inspect_volumes,
                    "List every volume file on a line of its own");
  inspect->add_flag("--deep", cl->inspect_deep,
                    "Also read and check every record of a complete set, as "
                    "verify does (without it, complete means that every "
                    "volume, label, header and end record is in place)");
  // get_option throws when the name is not declared yet, so --deep has to be added before this
  // option.
  inspect->add_option("--key-file", cl->inspect_key_file,
                      "With --deep, the key of an encrypted set: its records are "
                      "then opened and checked whole (without it, as stored)")
      ->needs(inspect->get_option("--deep"));

  auto* list = cl->list = cl->app.add_subcommand(
      "list", "List the generations of a set's folder, and what runs that did "
              "not finish left there");
  list->add_option("DIR", cl->list_dir, "The set's folder, or its folders DIR1,DIR2,...")
      ->required();
  list->add_flag("--json", cl->list_json,
                 "Print the list as one JSON document, in the same order, with "
                 "the same ages");
}

// Compression and encryption of the records, and the key files.
void DeclareStorageOptions(CommandLine* cl) {
  // Adds to subcommands that already exist: cl->backup, cl->restore and cl->verify must be set
  // before this runs.
  BackupOptions& bk = cl->bk;
  // The braces give the value that a bare flag stands for: --compress stores 3, --compress=7
  // stores 7. The level needs the = sign, because a flag does not take the next word as its value:
  // in --compress 7 the 7 is read as an argument of its own.
  cl->backup->add_flag("--compress{3}", bk.compress,
                       "Compress each record with zstd at LEVEL (1 to 19, "
                       "default 3); a record that does not shrink is stored "
                       "as it is")
      ->option_text("[=LEVEL]")
      ->check(CLI::Range(1, 19));
  auto* encrypt = cl->backup->add_flag(
      "--encrypt", bk.encrypt,
      "Seal each record (XChaCha20-Poly1305) with the key of --key-file");
  auto* key = cl->backup->add_option(
      "--key-file", bk.key_file,
      "The key: a file from orvhost keygen, or any other file, whose "
      "contents are a passphrase");
  // A need holds in one direction only, so it is declared twice: on backup, --encrypt without a
  // key file and a key file without --encrypt are both usage errors.
  encrypt->needs(key);
  key->needs(encrypt);
  // Here --key-file needs no partner option. Comparing the address of the options picks the
  // subcommand they belong to.
  for (RestoreOptions* o : {&cl->rs, &cl->vf}) {
    CLI::App* app = o == &cl->rs ? cl->restore : cl->verify;
    app->add_option("--key-file", o->key_file,
                    "The key of an encrypted set (its key file or "
                    "passphrase file)");
  }
  cl->keygen = cl->app.add_subcommand(
      "keygen", "Write a new random key into FILE for --encrypt (owner-only; "
                "an existing FILE is never replaced)");
  cl->keygen->add_option("FILE", cl->keygen_file, "The new key file")
      ->required();
}

// Help as the options are typed: a flag that may take a value (declared
// "--name{DEFAULT}") reads "--name[=VALUE]", its default said in its text.
class HelpFormatter : public CLI::Formatter {
 public:
  // CLI11 spells the name of a flag with a default value as --compress{3}. The braces are cut and
  // the option text is joined on without a space, giving --compress[=LEVEL]; other names are
  // returned unchanged.
  std::string make_option_name(const CLI::Option* opt, bool positional) const override {
    std::string name = CLI::Formatter::make_option_name(opt, positional);
    if (!HasDefaultValue(name)) return name;
    // Repeats because a flag with several names can carry braces after each. In --compress{3} the
    // { is at 10 and the } at 12, so 3 characters are erased.
    for (size_t open; (open = name.find('{')) != std::string::npos;)
      name.erase(open, name.find('}', open) - open + 1);
    return name + opt->get_option_text();
  }
  // The base class would print the option text here, but make_option_name has already joined it to
  // the name; the empty result keeps it from showing twice.
  std::string make_option_opts(const CLI::Option* opt) const override {
    if (HasDefaultValue(CLI::Formatter::make_option_name(opt, false))) return "";
    return CLI::Formatter::make_option_opts(opt);
  }

 private:
  static bool HasDefaultValue(const std::string& name) {
    return name.find('{') != std::string::npos;
  }
};

}  // namespace

void DeclareOptions(CommandLine* cl) {
  // Before the subcommands, which take the formatter they are made with.
  cl->app.formatter(std::make_shared<HelpFormatter>());
  // The order matters: subcommands inherit the footer as it stands when they are made, so the
  // global options come first, and DeclareStorageOptions comes last because it extends three of
  // them.
  DeclareGlobalOptions(cl);
  DeclareBackup(cl);
  DeclareRestoreAndVerify(cl);
  DeclareInspectAndList(cl);
  DeclareStorageOptions(cl);
}

// True means that no mistake was proved, not that the strings are right. False needs the first
// volume of every string to be read and to belong to one backup; a single string that cannot be
// judged ends the check.
bool CheckDeviceStrings(const std::vector<std::string>& devices, std::string* why) {
  const size_t n = devices.size();
  std::vector<VolumeFile> first;
  for (const std::string& archdev : devices) {
    const Device d = DescribeDevice(archdev);
    // NAME.1 exists only for a disk volume, so a tape or a string without a devname leaves nothing
    // to compare.
    if (d.tape || d.devname.empty()) return true;
    first.push_back(ReadVolumeFile(d.devname + ".1"));
    const VolumeFile& v = first.back();
    // The first volume is compared with itself and so passes this test; each later one has to
    // carry the same backup_id.
    if (!v.readable || !v.has_stream_header ||
        v.stream.backup_id != first.front().stream.backup_id)
      return true;
  }
  // With no strings, as when --from is used, first is empty and first.front() below would be
  // undefined.
  if (n == 0) return true;
  const uint32_t stripes = first.front().stream.stripes;
  // The count is settled before the order: with 3 strings for a set of 4, the message asks for one
  // per stripe and says nothing of positions.
  if (stripes != n) {
    *why = "the backup has " + std::to_string(stripes) + " stripes, but " +
           std::to_string(n) + " --device " + (n == 1 ? "string was" : "strings were") +
           " given: give one per stripe, in stripe order";
    return false;
  }
  std::string wrong;
  // The message counts strings from 1 and stripes from 0: two swapped strings read as --device 1
  // is stripe 1, --device 2 is stripe 0. A string given twice in place of another is caught too,
  // since one of its copies stands at the wrong index.
  for (size_t i = 0; i < n; ++i)
    if (first[i].stream.stripe != i)
      wrong += (wrong.empty() ? "" : ", ") + std::string("--device ") + std::to_string(i + 1) +
               " (" + first[i].file + ") is stripe " + std::to_string(first[i].stream.stripe);
  if (wrong.empty()) return true;
  *why = "the --device strings are not in stripe order: " + wrong +
         "; give stripe 0's first, then stripe 1's, and so on";
  return false;
}

// CLI11 reports help and errors alike by throwing. The two help classes derive from
// CLI::ParseError, so their handlers must stand before its own, or asking for help would end as a
// usage error.
bool ParseCommandLine(CommandLine* cl, int argc, char** argv, int* status) {
  try {
    cl->app.parse(argc, argv);
    return true;
  } catch (const CLI::CallForHelp& e) {
    *status = cl->app.exit(e) == 0 ? kExitOk : kExitFatal;
  } catch (const CLI::CallForAllHelp& e) {
    *status = cl->app.exit(e) == 0 ? kExitOk : kExitFatal;
  } catch (const CLI::ParseError& e) {
    // Stays empty when help was asked for; main tells the two cases apart by that.
    cl->usage_error = e.what();
    // An empty filter yields every declared subcommand, and count() then picks out one that the
    // parse had entered before it failed.
    for (const CLI::App* sub : cl->app.get_subcommands({}))
      if (sub->count() > 0) cl->usage_command = sub->get_name();
    // With --json, main's UsageError prints the reason itself along with the document, so printing
    // it here as well would show it twice.
    if (!JsonAsked(argc, argv)) cl->app.exit(e);
    *status = kExitFatal;
  }
  return false;
}

bool JsonAsked(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // What follows -- is positional, so a file called --json there does not count as the flag.
    if (arg == "--") break;
    // A flag may carry a value, so --json=true counts too. rfind starting at 0 can match only at
    // the front of the argument.
    if (arg == "--json" || arg.rfind("--json=", 0) == 0) return true;
  }
  return false;
}

}  // namespace orvhost
