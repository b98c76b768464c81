// orvhost: the reference host of liborvbr. It loads the library at run
// time, as the backup engine does, and backs up, restores, verifies and
// inspects striped volume sets from the command line.
#include "orvbr_version.h"

#include <cstdio>
#include <string>

#include "cli/options.h"
#include "binding/job.h"
#include "binding/operator.h"
#include "binding/run_state.h"
#include "console/console.h"
#include "platform/platform.h"
#include "run/backup.h"
#include "run/keygen.h"
#include "run/restore.h"
#include "run/run_summary.h"
#include "set/generations.h"
#include "set/set_report.h"

namespace {

using orvhost::CommandLine;

const char kVersion[] = ORVBR_VERSION;

// Prints orvhost's version and the loaded library's on standard output;
// returns the exit status.
int PrintVersions(const std::string& lib_path) {
  std::printf("orvhost %s\n", kVersion);
  std::fflush(stdout);
  orvhost::Job job;
  if (!job.Start(lib_path)) return orvhost::kExitFatal;
  std::printf("library %s\n", job.LibraryVersion().c_str());
  return orvhost::kExitOk;
}

// No wait lasts longer than --wait-timeout; with --unattended the default
// limit is 0; off a terminal no operator may answer (cron, a pipe), so no
// wait is for ever.
void SetWaits(const CommandLine& cl, orvhost::RunState* run) {
  const bool unattended = (*cl.backup && cl.bk.unattended) ||
                          (*cl.restore && cl.rs.unattended) ||
                          (*cl.verify && cl.vf.unattended);
  orvhost::Waits& waits = run->waits();
  if (cl.wait_opt->count() > 0)
    waits.SetLimit(cl.wait_timeout, "--wait-timeout " + std::to_string(cl.wait_timeout));
  else if (unattended)
    waits.SetLimit(0, "--unattended");
  else if (!orvhost::StdinIsTerminal())
    waits.SetNoOperator();
}

// A usage error found after the parse: said on standard error and, with
// --json, in the document as well.
int UsageError(const std::string& command, bool json, const std::string& why) {
  orvhost::ConsoleLine(why);
  orvhost::RunSummary s;
  s.command = command;
  s.usage_error = true;
  return orvhost::JsonReport(json).Finish(s, 0, orvhost::kExitFatal);
}

// A restore or a verify, with the options every command shares.
int RunRestore(const CommandLine& cl, orvhost::RestoreOptions* opt,
               orvhost::RunState* run) {
  std::string why;
  if (!orvhost::CheckDeviceStrings(opt->devices, &why)) {
    // Standard output that carries the data or the trace takes no document.
    const bool json = opt->json && opt->output != "-" && cl.trace != "-";
    return UsageError(opt->verify_only ? "verify" : "restore", json, why);
  }
  opt->lib = cl.lib;
  opt->trace = cl.trace;
  return orvhost::RunRestore(*opt, run);
}

// Runs the one subcommand given; returns the exit status.
int Dispatch(CommandLine* cl, orvhost::RunState* run) {
  if (*cl->backup) {
    cl->bk.lib = cl->lib;
    cl->bk.trace = cl->trace;
    return orvhost::RunBackup(cl->bk, run);
  }
  if (*cl->restore) return RunRestore(*cl, &cl->rs, run);
  if (*cl->verify) return RunRestore(*cl, &cl->vf, run);
  if (*cl->list) return orvhost::RunList(cl->list_dir, cl->list_json);
  if (*cl->keygen) return orvhost::RunKeygen(cl->keygen_file);
  if (cl->paths.empty() && cl->inspect_from.empty()) {
    if (cl->json) return UsageError("inspect", true, "inspect needs PATH or --from DIR");
    std::fprintf(stderr, "inspect needs PATH or --from DIR\n%s",
                 cl->inspect->help().c_str());
    return orvhost::kExitFatal;
  }
  orvhost::InspectOptions opt;
  opt.json = cl->json;
  opt.volumes = cl->inspect_volumes;
  opt.deep = cl->inspect_deep;
  opt.from = cl->inspect_from;
  opt.key_file = cl->inspect_key_file;
  return orvhost::RunInspect(cl->paths, opt);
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

  CommandLine cl;
  orvhost::DeclareOptions(&cl);
  int status = orvhost::kExitOk;
  if (!orvhost::ParseCommandLine(&cl, argc, argv, &status)) {
    if (cl.usage_error.empty() || !orvhost::JsonAsked(argc, argv)) return status;
    return UsageError(cl.usage_command, true, cl.usage_error);
  }

  if (cl.version) return PrintVersions(cl.lib);
  if (cl.app.get_subcommands().empty()) {
    std::fprintf(stderr, "%s", cl.app.help().c_str());
    return orvhost::kExitFatal;
  }
  // Lines off a terminal (a log, cron's mail) carry their time.
  orvhost::ConsoleSetQuiet(cl.quiet);
  orvhost::ConsoleSetStamps(!orvhost::StderrIsTerminal());
  SetWaits(cl, &run);
  return Dispatch(&cl, &run);
}
