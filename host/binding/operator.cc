#include "binding/operator.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <type_traits>

#include "binding/catalogue.h"
#include "binding/thread_text.h"
#include "console/console.h"
#include "console/progress.h"
#include "platform/platform.h"

namespace orvhost {
namespace {

// The stripe the calling thread drives and the two latest notices it
// said, newest first. Thread-local because a notice carries no stripe:
// the library calls back on the thread of the stripe it works for.
struct ThreadNotices {
  int stripe = -1;
  ThreadText last[2];
};
static_assert(std::is_trivially_destructible<ThreadNotices>::value,
              "thread-local state must be trivially destructible");
thread_local ThreadNotices t_notices;

void OnInterrupt(const char* name) {
  if (RunState* run = CurrentRun()) run->stop().NoteInterrupt(name);
}

bool IsRequest(int id, char** args) {
  return id == ORV_MSG_LOAD_VOLUME ||
         (id == ORV_MSG_OPEN_FAILED && args && args[1] &&
          std::string(args[1]) == "write protected");
}

// Says a notice unless it repeats one of the thread's two latest: a disk
// volume out of order is asked for again at once and without end, and a
// request comes as a pair of notices.
void SayOnce(const std::string& text) {
  const bool repeat = t_notices.last[0].Is(text) || t_notices.last[1].Is(text);
  t_notices.last[1] = t_notices.last[0];
  t_notices.last[0].Set(text);
  if (repeat) return;
  const int stripe = t_notices.stripe;
  std::string who = stripe >= 0 ? "stripe " + std::to_string(stripe) + ": " : std::string();
  ConsoleNote("notice: " + who + text);
}

void Notice(RunState* run, int id, char** args) {
  std::string text = NoticeText(id, args);
  // The capacity notice is the same for every stripe: say it once.
  if (id == ORV_MSG_SMALL_CAPACITY) {
    if (run->FirstTime(text)) ConsoleNote("notice: " + text);
    return;
  }
  if ((id == ORV_MSG_VOLUME_WRITING || id == ORV_MSG_VOLUME_READING) && args && args[0]) {
    if (Progress* p = run->progress()) p->SetVolume(t_notices.stripe, std::atoi(args[0]));
    run->waits().Done();
  }
  // A request (for a volume, for a writable tape) starts a wait.
  const bool request = IsRequest(id, args);
  if (request) text += ", or press Ctrl-C to give up";
  SayOnce(text);
  if (request) run->waits().ForOperator(text);
  run->Observe(id);
  // Slow the loop of a disk volume asked for again down, so that the
  // operator can act.
  if (id == ORV_MSG_LOAD_VOLUME && args && args[1] && !IsTapeName(args[1])) {
    for (int i = 0; i < 5 && !run->stop().Requested(); ++i)
      run->clock()->Sleep(std::chrono::milliseconds(50));
  }
}

}  // namespace

// The record holds what an earlier report of this call wrote (the host
// clears it before every call), which a label outcome keeps as its reason.
void ORV_CALL FormatCallback(int id, char* text, int size, char** args) {
  const std::string earlier =
      text && size > 0 ? std::string(text, strnlen(text, static_cast<size_t>(size)))
                       : std::string();
  CopyText(ErrorTextAfter(id, args, earlier), text, size);
}

int ORV_CALL InfoCallback(int id, char** args, int, InfoRecord*) {
  if (RunState* run = CurrentRun()) Notice(run, id, args);
  return 0;
}

int ORV_CALL CancelCallback() {
  RunState* run = CurrentRun();
  if (!run) return 0;
  if (run->stop().Requested()) return 1;
  if (!run->waits().PollSaysStop()) return 0;
  run->stop().Request();
  return 1;
}

void InstallInterrupts() { InstallInterruptHandler(OnInterrupt); }

void InstallCallbacks(const OrvApi& api) {
  api.register_format(FormatCallback);
  api.register_info(InfoCallback);
  api.register_cancelled(CancelCallback);
}

void SetThreadStripe(int stripe) { t_notices = ThreadNotices(); t_notices.stripe = stripe; }

}  // namespace orvhost
