/*
 * Holds the process-wide pointer to the current run; nested ActiveRun objects swap it and put it
 * back, so they must end in reverse order.
 */
#include "binding/run_state.h"

namespace orvhost {
namespace {

std::atomic<RunState*> g_current_run{nullptr};

}  // namespace

bool RunState::FirstTime(const std::string& text) {
  std::lock_guard<std::mutex> lock(mu_);
  return said_.insert(text).second;
}

RunState* CurrentRun() { return g_current_run; }

ActiveRun::ActiveRun(RunState* run) : previous_(g_current_run.exchange(run)) {}

ActiveRun::~ActiveRun() { g_current_run = previous_; }

}  // namespace orvhost
