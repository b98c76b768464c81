// POSIX implementation of the platform services.
#include <dlfcn.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <thread>

#include "platform.h"

namespace orvhost {
namespace {

// A signal handler gets no context argument, so the callback sits in a global where HandleSigint
// can find it.
void (*g_on_interrupt)() = nullptr;

// Runs in signal context, so the callback has to keep to async-signal-safe work.
void HandleSigint(int) {
  if (g_on_interrupt) g_on_interrupt();
}

class FdSource : public DataSource {
 public:
  explicit FdSource(int fd) : fd_(fd) {}
  // Returns as soon as some bytes are in, possibly fewer than n; 0 is end of input. EINTR means
  // nothing was read, so the call is repeated.
  long long Read(void* buf, size_t n) override {
    for (;;) {
      ssize_t r = ::read(fd_, buf, n);
      if (r >= 0) return r;
      if (errno != EINTR) return -1;
    }
  }

 private:
  int fd_;
};

class FdSink : public DataSink {
 public:
  explicit FdSink(int fd) : fd_(fd) {}
  ~FdSink() override { Close(); }
  // write may take only part of the buffer: if 60 of 100 bytes go out, p moves on by 60 and the
  // loop sends the other 40.
  bool Write(const void* buf, size_t n) override {
    const char* p = static_cast<const char*>(buf);
    while (n > 0) {
      ssize_t w = ::write(fd_, p, n);
      if (w < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      p += w;
      n -= static_cast<size_t>(w);
    }
    return true;
  }
  bool Close() override {
    if (fd_ < 0) return true;
    int rc = ::close(fd_);
    // Forgotten even when close fails, so that the destructor does not close a number that may by
    // then belong to another file.
    fd_ = -1;
    return rc == 0;
  }

 private:
  int fd_;
};

}  // namespace

void* LoadSharedLibrary(const std::string& path, std::string* error) {
  // RTLD_NOW makes an unresolved symbol fail here, with a reason to report, rather than at a later
  // call.
  void* lib = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!lib && error) {
    const char* e = ::dlerror();
    *error = e ? e : "unknown error";
  }
  return lib;
}

void* FindSymbol(void* lib, const char* name) { return ::dlsym(lib, name); }

std::string ExecutableDir() {
  char buf[PATH_MAX];
  // readlink adds no terminator, so the string is built from the returned length.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  std::string path(buf, static_cast<size_t>(n));
  size_t cut = path.rfind('/');
  return cut == std::string::npos ? "." : path.substr(0, cut);
}

const char* LibraryFileName() { return "liborvbr.so"; }
char PathSeparator() { return '/'; }

void InstallInterruptHandler(void (*on_interrupt)()) {
  g_on_interrupt = on_interrupt;
  struct sigaction sa = {};
  sa.sa_handler = HandleSigint;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESETHAND;  // the second Ctrl-C ends the process
  ::sigaction(SIGINT, &sa, nullptr);
}

bool StderrIsTerminal() { return ::isatty(STDERR_FILENO) == 1; }

std::unique_ptr<DataSource> StdinSource() {
  return std::make_unique<FdSource>(STDIN_FILENO);
}

std::unique_ptr<DataSink> TakeStdoutForData() {
  // The duplicate keeps the real output reachable before descriptor 1 is pointed at standard
  // error; from then on, whatever prints to standard output cannot mix with the data.
  int data = ::dup(STDOUT_FILENO);
  if (data < 0) return nullptr;
  if (::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
    ::close(data);
    return nullptr;
  }
  return std::make_unique<FdSink>(data);
}

void SleepMilliseconds(int ms) {
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

}  // namespace orvhost
