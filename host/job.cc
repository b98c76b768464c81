/*
 * Keeps what one run shares between its stripes and supplies the plain-file ends of its data
 * stream. Start loads the library and must succeed before anything calls through the API table;
 * SetDevices then builds the request around one device string per stripe. Failures gather in a
 * list under a mutex, and recording one also raises the cancel flag that the library's callback
 * reports.
 */
#include "job.h"

#include <cstdio>
#include <cstring>
#include <filesystem>

#include "console.h"
#include "operator.h"

namespace fs = std::filesystem;

namespace orvhost {
namespace {

class FileSource : public DataSource {
 public:
  explicit FileSource(std::FILE* f) : f_(f) {}
  ~FileSource() override { std::fclose(f_); }
  long long Read(void* buf, size_t n) override {
    size_t got = std::fread(buf, 1, n, f_);
    // An error counts only when nothing was read; bytes that came before it are delivered first.
    // With 1000 bytes left and n of 4096, the calls return 1000 and then 0, the end of the data.
    if (got == 0 && std::ferror(f_)) return -1;
    return static_cast<long long>(got);
  }

 private:
  std::FILE* f_;
};

class FileSink : public DataSink {
 public:
  explicit FileSink(std::FILE* f) : f_(f) {}
  ~FileSink() override { Close(); }
  bool Write(const void* buf, size_t n) override {
    return std::fwrite(buf, 1, n, f_) == n;
  }
  // fclose writes out what stdio still buffers, so a write error may show only here. Clearing the
  // pointer makes the destructor's later call harmless.
  bool Close() override {
    if (!f_) return true;
    bool ok = std::fclose(f_) == 0;
    f_ = nullptr;
    return ok;
  }

 private:
  std::FILE* f_;
};

}  // namespace

bool Job::Start(const std::string& lib_path) {
  std::string path = lib_path.empty() ? DefaultLibraryPath() : lib_path;
  std::string why;
  if (!LoadOrvApi(path, &api_, &why)) {
    ConsoleLine(why);
    return false;
  }
  InstallCallbacks(api_);
  return true;
}

void Job::SetDevices(std::vector<Device> devices) {
  devices_ = std::move(devices);
  // The table holds pointers into the strings of devices_, so it is rebuilt after the move, and
  // devices_ must stay unchanged while the request is in use. Resetting the request drops every
  // field set earlier.
  table_.clear();
  for (const Device& d : devices_) table_.push_back(d.archdev.c_str());
  request_ = BackupRequest{};
  request_.archdev = table_.data();
}

std::string Job::LibraryText(const ErrorInfo& err, void* handle) const {
  if (err.length > 0 && err.text[0] != '\0') {
    // The length is bounded by the array because the text may fill it without a terminator.
    std::string text(err.text, strnlen(err.text, sizeof err.text));
    return text;
  }
  int id = handle ? api_.get_last_error(handle) : 0;
  if (id != 0) return "library message " + std::to_string(id);
  return "the library failed without giving a reason";
}

void Job::Fail(const std::string& text) {
  {
    // The failure is stored before the cancel goes out, so errors that the cancel provokes in
    // other stripes land behind it and the first entry remains the cause.
    std::lock_guard<std::mutex> lock(mu_);
    failures_.push_back(text);
  }
  RequestCancel();
}

bool Job::Failed() const {
  std::lock_guard<std::mutex> lock(mu_);
  return !failures_.empty();
}

std::string Job::FirstFailure() const {
  std::lock_guard<std::mutex> lock(mu_);
  return failures_.empty() ? std::string() : failures_.front();
}

int Job::ReportFailure(const char* what) const {
  // The list is read directly here: Failed and FirstFailure take the same non-recursive mutex and
  // would deadlock.
  std::lock_guard<std::mutex> lock(mu_);
  if (!failures_.empty()) ConsoleLine(failures_.front());
  if (InterruptedByOperator())
    ConsoleLine(std::string(what) + " cancelled by the operator");
  else
    ConsoleLine(std::string(what) + " failed");
  return kExitFailure;
}

bool DevicesFor(const std::string& dir, const std::string& name, int stripes,
                long long capacity_kb, bool attended,
                const std::vector<std::string>& archdevs,
                std::vector<Device>* out, std::string* why) {
  out->clear();
  if (!archdevs.empty()) {
    // A count of zero or less accepts however many strings came; 4 stripes with 3 strings is
    // refused.
    if (stripes > 0 && stripes != static_cast<int>(archdevs.size())) {
      *why = "--stripes disagrees with the number of --device strings";
      return false;
    }
    for (const std::string& s : archdevs) out->push_back(DescribeDevice(s));
  } else {
    std::error_code ec;
    std::string abs = fs::absolute(fs::path(dir), ec).lexically_normal().string();
    if (ec) abs = dir;
    // Normalising can leave a trailing separator: "sets/." under /data becomes "/data/sets/", then
    // "/data/sets". A lone "/" is kept.
    while (abs.size() > 1 && (abs.back() == '/' || abs.back() == '\\'))
      abs.pop_back();
    for (int i = 0; i < stripes; ++i)
      out->push_back(DescribeDevice(
          DiskArchdev(StripeBase(abs, name, i), capacity_kb, attended)));
  }
  if (out->empty() || static_cast<int>(out->size()) > kMaxStripes) {
    *why = "the stripe count must be 1 to " + std::to_string(kMaxStripes);
    return false;
  }
  return true;
}

void ClearError(ErrorInfo* err) {
  // LibraryText looks at both the length and the first character, so clearing them before a call
  // keeps an old text from being reported as new.
  err->length = 0;
  err->text[0] = '\0';
}

std::unique_ptr<DataSource> OpenInput(const std::string& path,
                                      std::string* why) {
  if (path == "-") return StdinSource();
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) {
    *why = "cannot open " + path + " for reading";
    return nullptr;
  }
  return std::make_unique<FileSource>(f);
}

std::unique_ptr<DataSink> OpenOutputFile(const std::string& path,
                                         std::string* why) {
  // Mode "wb" empties a file that already exists.
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) {
    *why = "cannot create " + path;
    return nullptr;
  }
  return std::make_unique<FileSink>(f);
}

std::string Where(int stripe, int volume) {
  return "stripe " + std::to_string(stripe) + ", volume " +
         std::to_string(volume);
}

}  // namespace orvhost
