/*
 * Holds what one run needs: the loaded library, the request with its device strings, the recorded
 * failures and the threads. Start comes first, since it fills api_, through which the library is
 * called. Worker threads report through Fail or FailOutOfMemory, which record under mu_ and then
 * ask the run to stop; ReportFailure turns the record into closing lines and an exit status.
 * ThreadGroup feeds its own start errors and memory failures into the same job.
 */
#include "binding/job.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <system_error>

#include "console/console.h"
#include "binding/operator.h"


namespace orvhost {

Job::Job() : own_run_(new RunState), run_(own_run_.get()) {}

Job::~Job() = default;

bool Job::Start(const std::string& lib_path, RunState* run) {
  // A caller's run replaces the job's own before anything is registered.
  if (run) run_ = run;
  run = run_;
  // A run that is already current is left to whoever made it so; otherwise active_ keeps it
  // current for the life of the job.
  if (CurrentRun() != run) active_.reset(new ActiveRun(run));
  std::string path = lib_path.empty() ? DefaultLibraryPath() : lib_path;
  std::string why;
  if (!LoadOrvApi(path, &api_, &why)) {
    ConsoleLine(why);
    return false;
  }
  InstallCallbacks(api_);
  run_->stop().ClearFailure();
  lib_path_ = path;
  return true;
}

std::string Job::LibraryVersion() const {
  ApiInfo info = {};
  api_.queryapi(&info);
  // The length is capped at the array size, in case the name fills it without a NUL.
  std::string name(info.name, strnlen(info.name, sizeof info.name));
  // The major number is in the high 16 bits and the minor in the low: 0x00020005 prints as "2.5".
  char version[32];
  std::snprintf(version, sizeof version, "%d.%d", (info.first >> 16) & 0xFFFF,
                info.first & 0xFFFF);
  return lib_path_ + ": " + name + " " + version + " (interface " +
         std::to_string(info.second) + ")";
}

void Job::SetDevices(std::vector<Device> devices) {
  devices_ = std::move(devices);
  table_.clear();
  // The table points into the strings of devices_, so it is built only after the move, and must be
  // rebuilt whenever devices_ changes.
  for (const Device& d : devices_) table_.push_back(d.archdev.c_str());
  request_ = BackupRequest{};
  request_.archdev = table_.data();
}

std::string Job::LibraryText(const ErrorInfo& err, void* handle) const {
  if (err.length > 0 && err.text[0] != '\0') {
    std::string text(err.text, strnlen(err.text, sizeof err.text));
    return text;
  }
  int id = handle ? api_.get_last_error(handle) : 0;
  if (id != 0) return "library message " + std::to_string(id);
  return "the library failed without giving a reason";
}

void Job::Fail(const std::string& text, bool damage) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Sticky: one failure that is not damage makes the whole run fatal, even for a verify whose
    // first failure was damage.
    if (!damage) fatal_ = true;
    try {
      failures_.push_back(text);
    } catch (const std::bad_alloc&) {
      fatal_ = true;
      out_of_memory_ = true;
    }
  }
  // Requested after the lock is released, with the failure already on record for whoever sees the
  // stop.
  run_->stop().Request();
}

void Job::FailOutOfMemory(const char* where) noexcept {
  {
    std::lock_guard<std::mutex> lock(mu_);
    fatal_ = true;
    // Building the text may itself run out of memory; the flag then stands in for it, so Failed
    // still answers true.
    try {
      failures_.push_back(std::string("out of memory while ") + where);
    } catch (const std::bad_alloc&) {
      out_of_memory_ = true;
    }
  }
  run_->stop().Request();
}

bool Job::Failed() const {
  std::lock_guard<std::mutex> lock(mu_);
  return !failures_.empty() || out_of_memory_;
}

std::string Job::FirstFailure() const {
  std::lock_guard<std::mutex> lock(mu_);
  if (failures_.empty())
    return out_of_memory_ ? std::string("out of memory") : std::string();
  return failures_.front();
}

int Job::ReportFailure(const char* what, bool verify) const {
  std::lock_guard<std::mutex> lock(mu_);
  if (!failures_.empty()) ConsoleLine(failures_.front());
  else if (out_of_memory_) ConsoleLine("out of memory");
  const std::string gave_up = run_->waits().GiveUpText();
  // The order decides the ending: an operator's stop outranks a wait that gave up, and both
  // outrank damage, so an interrupted verify exits with kExitFatal rather than kExitDiffers.
  if (run_->stop().Interrupted()) {
    ConsoleLine(std::string(what) + " interrupted by " + run_->stop().InterruptName() +
                ": cancelled by the operator");
    return kExitFatal;
  }
  if (!gave_up.empty()) {
    ConsoleLine(std::string(what) + " failed: " + gave_up);
    return kExitFatal;
  }
  if (verify && !fatal_) {
    ConsoleLine(std::string(what) + " failed: the backup is damaged or "
                                    "incomplete");
    return kExitDiffers;
  }
  ConsoleLine(std::string(what) + " failed");
  return kExitFatal;
}

ThreadGroup::ThreadGroup(Job* job, std::function<void()> stop)
    : job_(job), stop_(std::move(stop)) {}

ThreadGroup::~ThreadGroup() {
  bool running = false;
  for (const std::thread& t : threads_) running = running || t.joinable();
  // Stops the run only if some thread is still unjoined; after a normal Join the stop function is
  // not called from here.
  if (running) Stop();
  Join();
}

bool ThreadGroup::Start(const std::string& what, std::function<void()> fn) {
  try {
    // Makes room first, so that emplace_back does not have to reallocate while adding the thread.
    threads_.reserve(threads_.size() + 1);
    // The thread uses this group and its job, so both must outlive it; the destructor's Join sees
    // to the group.
    threads_.emplace_back([this, fn = std::move(fn)] {
      try {
        fn();
      } catch (const std::bad_alloc&) {
        job_->FailOutOfMemory("running a thread of the run");
        Stop();
      }
    });
    return true;
  } catch (const std::system_error& e) {
    job_->Fail("cannot start a thread for " + what + ": " + e.what() +
               " (the system limits the threads of a process or of a user; "
               "each stripe takes a thread or two)");
  } catch (const std::bad_alloc&) {
    job_->FailOutOfMemory("starting a thread");
  }
  // Reached from both handlers, after the failure is recorded, so threads already running are
  // woken and do not wait for one that was not started.
  Stop();
  return false;
}

void ThreadGroup::Join() {
  for (std::thread& t : threads_)
    if (t.joinable()) t.join();
}

void ThreadGroup::Stop() {
  // Several threads may arrive here together; one runs stop_ and the others wait for it to return.
  // So stop_ must not call Stop or join these threads, or it would block.
  std::call_once(stopped_, [this] { stop_(); });
}

}  // namespace orvhost
