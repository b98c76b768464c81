#include "operator.h"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>

#include "catalogue.h"
#include "console.h"
#include "platform.h"
#include "progress.h"

namespace orvhost {
namespace {

std::atomic<bool> g_cancel{false};
std::atomic<bool> g_interrupted{false};
std::atomic<long> g_requests{0};
long g_interrupt_at = 0;  // 0: no test hook

thread_local int t_stripe = -1;
thread_local std::string t_last_notice[2];  // the two latest, newest first

void OnInterrupt() {
  g_interrupted = true;
  g_cancel = true;
}

void ORV_CALL FormatCallback(int id, char* text, int size, char** args) {
  CopyText(ErrorText(id, args), text, size);
}

int ORV_CALL InfoCallback(int id, char** args, int, InfoRecord*) {
  std::string text = NoticeText(id, args);
  // The capacity notice is the same for every stripe: say it once.
  if (id == 9237) {
    static std::mutex mu;
    static std::set<std::string> said;
    std::lock_guard<std::mutex> lock(mu);
    if (!said.insert(text).second) return 0;
    ConsoleLine("notice: " + text);
    return 0;
  }
  if ((id == 9235 || id == 9236) && args && args[0]) {
    if (Progress* p = Progress::Current())
      p->SetVolume(t_stripe, std::atoi(args[0]));
  }
  // A disk volume out of order is asked for again at once and without end;
  // say it once and slow the loop down so that the operator can act.
  // (A request comes as a pair of notices, so compare with both.)
  bool repeat = text == t_last_notice[0] || text == t_last_notice[1];
  t_last_notice[1] = t_last_notice[0];
  t_last_notice[0] = text;
  if (!repeat) {
    std::string who = t_stripe >= 0 ? "stripe " + std::to_string(t_stripe) +
                                          ": "
                                    : std::string();
    ConsoleLine("notice: " + who + text);
  }
  if (id == 9234 && g_interrupt_at > 0 && ++g_requests == g_interrupt_at)
    OnInterrupt();
  if (id == 9234 && args && args[1] && !IsTapeName(args[1])) {
    for (int i = 0; i < 5 && !g_cancel; ++i) SleepMilliseconds(50);
  }
  return 0;
}

int ORV_CALL CancelCallback() { return g_cancel ? 1 : 0; }

}  // namespace

void InstallCallbacks(const OrvApi& api) {
  if (const char* v = std::getenv("ORVHOST_INTERRUPT_AT_REQUEST"))
    g_interrupt_at = std::atol(v);
  api.register_format(FormatCallback);
  api.register_info(InfoCallback);
  api.register_cancelled(CancelCallback);
  InstallInterruptHandler(OnInterrupt);
}

void SetThreadStripe(int stripe) {
  t_stripe = stripe;
  t_last_notice[0].clear();
  t_last_notice[1].clear();
}

void RequestCancel() { g_cancel = true; }
bool CancelRequested() { return g_cancel; }
bool InterruptedByOperator() { return g_interrupted; }

}  // namespace orvhost
