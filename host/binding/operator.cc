#include "binding/operator.h"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>

#include "binding/cancel.h"
#include "binding/catalogue.h"
#include "console/console.h"
#include "platform/platform.h"
#include "console/progress.h"
#include "binding/waits.h"

namespace orvhost {
namespace {

std::atomic<long> g_requests{0};
long g_interrupt_at = 0;  // 0: no test hook

thread_local int t_stripe = -1;
thread_local std::string t_last_notice[2];  // the two latest, newest first

void ORV_CALL FormatCallback(int id, char* text, int size, char** args) {
  CopyText(ErrorText(id, args), text, size);
}

int ORV_CALL InfoCallback(int id, char** args, int, InfoRecord*) {
  std::string text = NoticeText(id, args);
  // The capacity notice is the same for every stripe: say it once.
  if (id == ORV_MSG_SMALL_CAPACITY) {
    static std::mutex mu;
    static std::set<std::string> said;
    std::lock_guard<std::mutex> lock(mu);
    if (!said.insert(text).second) return 0;
    ConsoleLine("notice: " + text);
    return 0;
  }
  if ((id == ORV_MSG_VOLUME_WRITING || id == ORV_MSG_VOLUME_READING) && args && args[0]) {
    if (Progress* p = Progress::Current())
      p->SetVolume(t_stripe, std::atoi(args[0]));
    WaitDone();
  }
  // A request (for a volume, for a writable tape) starts a wait.
  const bool request = id == ORV_MSG_LOAD_VOLUME || (id == ORV_MSG_OPEN_FAILED && args && args[1] &&
                                      std::string(args[1]) == "write protected");
  if (request) text += ", or press Ctrl-C to give up";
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
  if (request) WaitForOperator(text);
  if (id == ORV_MSG_LOAD_VOLUME && g_interrupt_at > 0 && ++g_requests == g_interrupt_at)
    NoteInterrupt("Ctrl-C");
  if (id == ORV_MSG_LOAD_VOLUME && args && args[1] && !IsTapeName(args[1])) {
    for (int i = 0; i < 5 && !CancelRequested(); ++i) SleepMilliseconds(50);
  }
  return 0;
}

int ORV_CALL CancelCallback() {
  if (CancelRequested()) return 1;
  if (!WaitPollSaysStop()) return 0;
  RequestCancel();
  return 1;
}

}  // namespace

void InstallInterrupts() {
  if (const char* v = std::getenv("ORVHOST_INTERRUPT_AT_REQUEST"))
    g_interrupt_at = std::atol(v);
  InstallInterruptHandler(NoteInterrupt);
}

void InstallCallbacks(const OrvApi& api) {
  api.register_format(FormatCallback);
  api.register_info(InfoCallback);
  api.register_cancelled(CancelCallback);
}

void SetThreadStripe(int stripe) {
  t_stripe = stripe;
  t_last_notice[0].clear();
  t_last_notice[1].clear();
}

}  // namespace orvhost
