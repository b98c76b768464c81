// The few operating-system services orvhost needs beyond standard C++:
// loading the library, Ctrl-C, the standard streams as raw byte channels,
// and terminal detection. One implementation per platform.
#ifndef ORVHOST_PLATFORM_H
#define ORVHOST_PLATFORM_H

#include <cstddef>
#include <memory>
#include <string>

namespace orvhost {

// A byte source (input data) or sink (restored data).
class DataSource {
 public:
  virtual ~DataSource() = default;
  // Reads up to n bytes; returns the count, 0 at end of input, -1 on error.
  virtual long long Read(void* buf, size_t n) = 0;
};

class DataSink {
 public:
  virtual ~DataSink() = default;
  // Writes all n bytes; false on error.
  virtual bool Write(const void* buf, size_t n) = 0;
  // Flushes and closes; false on error.
  virtual bool Close() = 0;
};

// Loads a shared library by path; null with *error filled on failure.
void* LoadSharedLibrary(const std::string& path, std::string* error);
void* FindSymbol(void* lib, const char* name);

// The directory holding the running executable (no trailing separator).
std::string ExecutableDir();
// File name of the library in this platform's spelling.
const char* LibraryFileName();
// The path separator the library expects in device names.
char PathSeparator();

// Calls on_interrupt (which must only set flags) on Ctrl-C. A second
// Ctrl-C ends the process the usual way.
void InstallInterruptHandler(void (*on_interrupt)());

bool StderrIsTerminal();

// Standard input as a binary data source.
std::unique_ptr<DataSource> StdinSource();
// Takes standard output for data: the original stream becomes the returned
// binary sink and the process's standard output (where the library writes
// its trace) is pointed at standard error. Call before loading the library.
std::unique_ptr<DataSink> TakeStdoutForData();

void SleepMilliseconds(int ms);

}  // namespace orvhost

#endif
