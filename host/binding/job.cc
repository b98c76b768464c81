#include "binding/job.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <new>
#include <set>
#include <system_error>

#include "console/console.h"
#include "binding/cancel.h"
#include "binding/operator.h"
#include "binding/waits.h"


namespace orvhost {

bool Job::Start(const std::string& lib_path) {
  std::string path = lib_path.empty() ? DefaultLibraryPath() : lib_path;
  std::string why;
  if (!LoadOrvApi(path, &api_, &why)) {
    ConsoleLine(why);
    return false;
  }
  InstallCallbacks(api_);
  ClearFailureCancel();
  lib_path_ = path;
  return true;
}

std::string Job::LibraryVersion() const {
  ApiInfo info = {};
  api_.queryapi(&info);
  std::string name(info.name, strnlen(info.name, sizeof info.name));
  char version[32];
  std::snprintf(version, sizeof version, "%d.%d", (info.first >> 16) & 0xFFFF,
                info.first & 0xFFFF);
  return lib_path_ + ": " + name + " " + version + " (interface " +
         std::to_string(info.second) + ")";
}

void Job::SetDevices(std::vector<Device> devices) {
  devices_ = std::move(devices);
  table_.clear();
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
    if (!damage) fatal_ = true;
    try {
      failures_.push_back(text);
    } catch (const std::bad_alloc&) {
      fatal_ = true;
      out_of_memory_ = true;
    }
  }
  RequestCancel();
}

void Job::FailOutOfMemory(const char* where) noexcept {
  {
    std::lock_guard<std::mutex> lock(mu_);
    fatal_ = true;
    try {
      failures_.push_back(std::string("out of memory while ") + where);
    } catch (const std::bad_alloc&) {
      out_of_memory_ = true;
    }
  }
  RequestCancel();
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
  std::string gave_up = WaitGiveUpText();
  if (InterruptedByOperator()) {
    ConsoleLine(std::string(what) + " interrupted by " + InterruptName() +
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
  if (running) Stop();
  Join();
}

bool ThreadGroup::Start(const std::string& what, std::function<void()> fn) {
  try {
    threads_.reserve(threads_.size() + 1);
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
  Stop();
  return false;
}

void ThreadGroup::Join() {
  for (std::thread& t : threads_)
    if (t.joinable()) t.join();
}

void ThreadGroup::Stop() {
  std::call_once(stopped_, [this] { stop_(); });
}

bool DevicesFor(const std::string& dir, const std::string& name, int stripes,
                long long capacity_kb, bool attended,
                const std::vector<std::string>& archdevs,
                std::vector<Device>* out, std::string* why) {
  out->clear();
  if (!archdevs.empty()) {
    if (stripes > 0 && stripes != static_cast<int>(archdevs.size())) {
      *why = "--stripes disagrees with the number of --device strings";
      return false;
    }
    std::set<std::string> seen;
    for (const std::string& s : archdevs) {
      Device d = DescribeDevice(s);
      if (d.devname.empty()) {
        *why = "the device string '" + s + "' has no devname=";
        return false;
      }
      std::string key = d.tape ? d.devname : AbsoluteDir(d.devname);
      if (!seen.insert(key).second) {
        *why = "two --device strings name the same devname " + d.devname +
               "; each stripe needs its own";
        return false;
      }
      // The library reads capacity= as a 32-bit number: a larger one would
      // come out as some other capacity than the one planned here.
      if (d.capacity_kb > kMaxCapacityKb) {
        *why = "capacity= in '" + s + "' is above " + std::to_string(kMaxCapacityKb) +
               " KB, the most a device string can give";
        return false;
      }
      if (!d.tape && IsDeviceFile(d.devname)) {
        *why = "devname " + d.devname +
               " is a device file: name a tape drive as \\\\.\\TapeN or "
               "//./TapeN (the drive /dev/nstN), and disk volumes by a "
               "base name in a folder";
        return false;
      }
      out->push_back(d);
    }
  } else {
    std::string abs = AbsoluteDir(dir);
    // The folder goes into a device string, where ';' ends the value.
    if (abs.find(';') != std::string::npos) {
      *why = "the folder " + abs + " holds a ';', which a device string "
             "cannot carry: use a folder without one";
      return false;
    }
    for (int i = 0; i < stripes; ++i) {
      const std::string base = StripeBase(abs, name, i);
      const std::string problem = DiskBaseProblem(base);
      if (!problem.empty()) {
        *why = "the volume files " + base + ".N cannot be named in a device string: "
               "the name " + problem;
        return false;
      }
      if (static_cast<long long>(base.size()) > kMaxDiskBaseChars) {
        const long long over = static_cast<long long>(base.size()) - kMaxDiskBaseChars;
        *why = "the volume files " + base + ".N would have names of up to " +
               std::to_string(base.size() + 5) + " characters; the library takes " +
               std::to_string(kMaxDiskBaseChars + 5) + ": give a folder (or --name) " +
               std::to_string(over) + (over == 1 ? " character" : " characters") +
               " shorter";
        return false;
      }
      out->push_back(DescribeDevice(DiskArchdev(base, capacity_kb, attended)));
    }
  }
  if (out->empty() || static_cast<int>(out->size()) > kMaxStripes) {
    *why = "the stripe count must be 1 to " + std::to_string(kMaxStripes);
    return false;
  }
  return true;
}

bool CheckBaseName(const std::string& name, std::string* why) {
  if (name.empty() || name == "." || name == ".." ||
      name.find_first_of("/\\:") != std::string::npos) {
    *why = "--name must be a plain base name, without a folder (give the "
           "folder with --to or --from)";
    return false;
  }
  if (name.find(';') != std::string::npos) {
    *why = "--name must not hold a ';', which a device string cannot carry";
    return false;
  }
  const std::string problem = SetNameProblem(name);
  if (!problem.empty()) {
    *why = "--name " + name + " cannot name a set: the name " + problem;
    return false;
  }
  if (std::isdigit(static_cast<unsigned char>(name.back()))) {
    *why = "--name must not end in a digit (the stripe number follows it)";
    return false;
  }
  return true;
}

void ClearError(ErrorInfo* err) {
  err->length = 0;
  err->text[0] = '\0';
}

std::unique_ptr<DataSource> OpenInput(const std::string& path,
                                      std::string* why) {
  if (path == "-") return StdinSource();
  std::string reason;
  std::unique_ptr<DataSource> src = OpenFileSource(path, &reason);
  if (!src) *why = "cannot open " + path + " for reading: " + reason;
  return src;
}

int PrintVersions(const char* version, const std::string& lib_path) {
  std::printf("orvhost %s\n", version);
  std::fflush(stdout);
  Job job;
  if (!job.Start(lib_path)) return kExitFatal;
  std::printf("library %s\n", job.LibraryVersion().c_str());
  return kExitOk;
}

std::string Where(int stripe, int volume) {
  return "stripe " + std::to_string(stripe) + ", volume " +
         std::to_string(volume);
}

}  // namespace orvhost
