// What backup, restore and verify share: the loaded library, the request
// with one device string per stripe, and the first failure of a run.
#ifndef ORVHOST_JOB_H
#define ORVHOST_JOB_H

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "devices.h"
#include "orv_api.h"
#include "platform.h"

namespace orvhost {

constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;
constexpr int kMaxStripes = 64;

class Job {
 public:
  // Loads the library (default: beside the executable) and registers the
  // callbacks. False with the reason printed.
  bool Start(const std::string& lib_path);

  void SetDevices(std::vector<Device> devices);
  int stripes() const { return static_cast<int>(devices_.size()); }
  const Device& device(int i) const { return devices_[static_cast<size_t>(i)]; }
  BackupRequest* request() { return &request_; }
  const OrvApi& api() const { return api_; }

  // The text of the failure of the last call on a stripe: what the
  // library put in `err`, or, when it left nothing, the message id.
  std::string LibraryText(const ErrorInfo& err, void* handle) const;

  // Records a failure; the first one is what the run reports. Also stops
  // every stripe's waits.
  void Fail(const std::string& text);
  bool Failed() const;
  std::string FirstFailure() const;
  // Prints the failures (a cancel's own message last) and returns the
  // exit status for them.
  int ReportFailure(const char* what) const;

 private:
  OrvApi api_;
  std::vector<Device> devices_;
  std::vector<const char*> table_;
  BackupRequest request_ = {};
  mutable std::mutex mu_;
  std::vector<std::string> failures_;
};

// Builds the devices of a disk set (dir/NAMEi), or takes --device strings
// whole. On a usage problem returns false with *why.
bool DevicesFor(const std::string& dir, const std::string& name, int stripes,
                long long capacity_kb, bool attended,
                const std::vector<std::string>& archdevs,
                std::vector<Device>* out, std::string* why);

void ClearError(ErrorInfo* err);

// Files as data sources and sinks; "-" stands for the standard streams.
std::unique_ptr<DataSource> OpenInput(const std::string& path,
                                      std::string* why);
std::unique_ptr<DataSink> OpenOutputFile(const std::string& path,
                                         std::string* why);

// "stripe 2, volume 3" style location.
std::string Where(int stripe, int volume);

}  // namespace orvhost

#endif
