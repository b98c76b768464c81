// Win32 implementation of the platform services.
#include <windows.h>

#include "platform.h"

namespace orvhost {
namespace {

void (*g_on_interrupt)() = nullptr;
// Counts interrupts over the life of the process; installing a handler again does not reset it.
volatile LONG g_interrupts = 0;

// Windows calls this on a thread of its own, so the callback runs beside the program's other
// threads. Returning FALSE passes the event on to the next handler, TRUE ends its handling here.
BOOL WINAPI HandleConsoleCtrl(DWORD type) {
  if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT) return FALSE;
  // The second Ctrl-C falls through to the default handler, which ends
  // the process.
  if (InterlockedIncrement(&g_interrupts) > 1) return FALSE;
  if (g_on_interrupt) g_on_interrupt();
  return TRUE;
}

class HandleSource : public DataSource {
 public:
  explicit HandleSource(HANDLE h) : h_(h) {}
  long long Read(void* buf, size_t n) override {
    DWORD got = 0;
    // ReadFile takes a 32-bit count. A plain cast would turn a request for 4 GiB into 0, so one
    // call asks for at most 1 GiB and the caller sees a short read.
    DWORD want = n > 0x40000000u ? 0x40000000u : static_cast<DWORD>(n);
    if (!::ReadFile(h_, buf, want, &got, nullptr)) {
      // A pipe whose writer has gone reads as end of input.
      DWORD e = ::GetLastError();
      if (e == ERROR_BROKEN_PIPE || e == ERROR_HANDLE_EOF) return 0;
      return -1;
    }
    return got;
  }

 private:
  HANDLE h_;
};

class HandleSink : public DataSink {
 public:
  explicit HandleSink(HANDLE h) : h_(h) {}
  bool Write(const void* buf, size_t n) override {
    const char* p = static_cast<const char*>(buf);
    while (n > 0) {
      DWORD put = 0;
      DWORD want = n > 0x40000000u ? 0x40000000u : static_cast<DWORD>(n);
      // A write that succeeds but takes nothing counts as a failure; otherwise n would not shrink
      // and the loop could spin forever.
      if (!::WriteFile(h_, p, want, &put, nullptr) || put == 0) return false;
      p += put;
      n -= put;
    }
    return true;
  }
  bool Close() override {
    if (h_ == nullptr) return true;
    ::FlushFileBuffers(h_);  // fails harmlessly on pipes and consoles
    // A null handle marks the sink as closed, so a repeated Close returns true at once.
    h_ = nullptr;
    return true;
  }

 private:
  HANDLE h_;
};

}  // namespace

void* LoadSharedLibrary(const std::string& path, std::string* error) {
  HMODULE lib = ::LoadLibraryA(path.c_str());
  if (!lib && error) {
    *error = "LoadLibrary failed with error " + std::to_string(::GetLastError());
  }
  return reinterpret_cast<void*>(lib);
}

void* FindSymbol(void* lib, const char* name) {
  return reinterpret_cast<void*>(
      ::GetProcAddress(static_cast<HMODULE>(lib), name));
}

std::string ExecutableDir() {
  char buf[MAX_PATH];
  DWORD n = ::GetModuleFileNameA(nullptr, buf, sizeof buf);
  // When the path does not fit, the call returns the buffer size with a truncated path, which must
  // not be used.
  if (n == 0 || n >= sizeof buf) return ".";
  std::string path(buf, n);
  size_t cut = path.find_last_of("\\/");
  return cut == std::string::npos ? "." : path.substr(0, cut);
}

const char* LibraryFileName() { return "liborvbr.dll"; }
char PathSeparator() { return '\\'; }

void InstallInterruptHandler(void (*on_interrupt)()) {
  // Stored before the handler is registered, so that an early Ctrl-C already finds its callback.
  g_on_interrupt = on_interrupt;
  ::SetConsoleCtrlHandler(HandleConsoleCtrl, TRUE);
}

bool StderrIsTerminal() {
  DWORD mode = 0;
  // GetConsoleMode succeeds only on a console handle, so standard error redirected to a file or a
  // pipe gives false.
  return ::GetConsoleMode(::GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
}

std::unique_ptr<DataSource> StdinSource() {
  return std::make_unique<HandleSource>(::GetStdHandle(STD_INPUT_HANDLE));
}

std::unique_ptr<DataSink> TakeStdoutForData() {
  HANDLE data = ::GetStdHandle(STD_OUTPUT_HANDLE);
  // Null means the process has no standard output; INVALID_HANDLE_VALUE means the lookup failed.
  if (data == nullptr || data == INVALID_HANDLE_VALUE) return nullptr;
  // The library looks the handle up for every trace line.
  ::SetStdHandle(STD_OUTPUT_HANDLE, ::GetStdHandle(STD_ERROR_HANDLE));
  return std::make_unique<HandleSink>(data);
}

void SleepMilliseconds(int ms) { ::Sleep(static_cast<DWORD>(ms)); }

}  // namespace orvhost
