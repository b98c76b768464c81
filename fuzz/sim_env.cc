#include "sim_env.h"

#include <cstdio>
#include <cstdlib>

#include "diag/trace.h"
#include "orvbr.h"

namespace orvfuzz {

namespace {

SimEnv* g_env = nullptr;
constexpr uint64_t kVirtualDayMs = 24ull * 3600 * 1000;
constexpr int kLoadVolume = 9234;

void ORV_CALL Format(int id, char* text, int size, char** args) {
  (void)args;
  std::snprintf(text, static_cast<size_t>(size), "%d", id);
}

int ORV_CALL Info(int id, char** args, int two, InfoRecord* rec) {
  (void)two;
  (void)rec;
  if (!g_env || !g_env->operator_serves || id != kLoadVolume || !args[0])
    return 0;
  long n = std::strtol(args[0], nullptr, 10);
  if (n < 1 || static_cast<size_t>(n) > g_env->carts.size()) return 0;
  if (g_env->drive.loaded()) g_env->drive.Eject();
  g_env->drive.Load(g_env->carts[static_cast<size_t>(n) - 1]);
  return 0;
}

int ORV_CALL Cancel() {
  if (!g_env) return 0;
  ++g_env->polls;
  return g_env->polls > SimEnv::kPollLimit ||
                 g_env->sim.elapsed_ms() > kVirtualDayMs
             ? 1
             : 0;
}

// Forwards everything but the trace, which goes nowhere.
class NoStdout : public orv::OsWrapper {
 public:
  using OsWrapper::OsWrapper;
  void WriteStdout(const char*, size_t) override {}
};

// Makes the trace forget the last line of an earlier input, so that each
// input's trace is the same whatever ran before it.
void ForgetTraceRepeats() {
  NoStdout quiet(orv::CurrentOs());
  orv::ScopedOs use(&quiet);
  orv::trace("%s", "\x01 the trace starts afresh\n");
  // Two lines, so that a second call does not repeat the first's.
  orv::trace("%s", "\x02 the trace starts afresh\n");
}

}  // namespace

SimEnv::SimEnv() : tapes(sim), drive(tapes.AddDrive("Tape0")), guard_(&sim) {
  sim.AddDirectory(kFolder);
  sim.SetCurrentDirectory(kFolder);
  ForgetTraceRepeats();
  g_env = this;
  orv_register_format_string(Format);
  orv_register_info_callback(Info);
  orv_register_cancelled(Cancel);
}

SimEnv::~SimEnv() {
  orv_register_format_string(nullptr);
  orv_register_info_callback(nullptr);
  orv_register_cancelled(nullptr);
  g_env = nullptr;
  ForgetTraceRepeats();
}

}  // namespace orvfuzz
