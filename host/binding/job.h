// What backup, restore and verify share: the loaded library, the request
// with one device string per stripe, and the first failure of a run.
#ifndef ORVHOST_JOB_H
#define ORVHOST_JOB_H

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "binding/devices.h"
#include "binding/orv_api.h"
#include "binding/run_state.h"
#include "platform/platform.h"

namespace orvhost {

// Exit statuses, as tar's: 0 success; 1 verify found the backup differs
// or is damaged (and nothing else went wrong); 2 any fatal error.
constexpr int kExitOk = 0;
constexpr int kExitDiffers = 1;
constexpr int kExitFatal = 2;
constexpr int kMaxStripes = 64;

class Job {
 public:
  Job();
  ~Job();
  // Loads the library (default: beside the executable) and registers the
  // callbacks, for `run`, which is current while the job lives (null: the
  // run the job made for itself). False with the reason printed.
  bool Start(const std::string& lib_path, RunState* run = nullptr);
  RunState* run() const { return run_; }
  // The display that volume notices update while it lives (null: none).
  void SetProgress(Progress* p) { run_->SetProgress(p); }
  // The loaded library's path and the name and version it reports.
  std::string LibraryVersion() const;

  void SetDevices(std::vector<Device> devices);
  int stripes() const { return static_cast<int>(devices_.size()); }
  const Device& device(int i) const { return devices_[static_cast<size_t>(i)]; }
  BackupRequest* request() { return &request_; }
  const OrvApi& api() const { return api_; }

  // The text of the failure of the last call on a stripe: what the
  // library put in `err`, or, when it left nothing, the message id.
  std::string LibraryText(const ErrorInfo& err, void* handle) const;

  // Records a failure; the first one is what the run reports. Also stops
  // every stripe's waits. `damage`: what was read is damaged or not this
  // backup's (a verify reports that with status 1); anything else is
  // fatal.
  void Fail(const std::string& text, bool damage = false);
  // The run ran out of memory where it could not plan for it (`where`:
  // what was being done). Fatal; allocates nothing when the text cannot
  // be kept, so that it may be called when memory has run out.
  void FailOutOfMemory(const char* where) noexcept;
  bool Failed() const;
  std::string FirstFailure() const;
  // Prints the first failure and how the run ended (interrupted, gave up
  // waiting, or failed), and returns the exit status: kExitDiffers when
  // `verify` and every failure was damage, else kExitFatal.
  int ReportFailure(const char* what, bool verify = false) const;

 private:
  OrvApi api_;
  std::vector<Device> devices_;
  std::vector<const char*> table_;
  BackupRequest request_ = {};
  mutable std::mutex mu_;
  std::vector<std::string> failures_;
  bool fatal_ = false;
  std::atomic<bool> out_of_memory_{false};
  std::string lib_path_;
  std::unique_ptr<RunState> own_run_;
  RunState* run_ = nullptr;
  std::unique_ptr<ActiveRun> active_;  // goes before own_run_
};

// The threads of one run. However the run ends, every thread it started
// is told to stop (by `stop`, which must wake whatever they wait on) and
// joined before the group goes. A thread that meets std::bad_alloc fails
// the job and stops the run rather than ending the process.
class ThreadGroup {
 public:
  ThreadGroup(Job* job, std::function<void()> stop);
  ThreadGroup(const ThreadGroup&) = delete;
  ThreadGroup& operator=(const ThreadGroup&) = delete;
  ~ThreadGroup();

  // Runs `fn` on a new thread (`what`: whose, for the message). False when
  // the system would not make one: the job has failed with the reason, and
  // the run is stopped; the threads already started are joined by Join()
  // or the destructor.
  bool Start(const std::string& what, std::function<void()> fn);
  // Waits for every thread started.
  void Join();
  // Tells every thread to stop (at most once).
  void Stop();

 private:
  Job* job_;
  std::function<void()> stop_;
  std::once_flag stopped_;
  std::vector<std::thread> threads_;
};


// "stripe 2, volume 3" style location.
std::string Where(int stripe, int volume);

}  // namespace orvhost

#endif
