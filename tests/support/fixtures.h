// Common fixtures: a SimOs installed for the test under a fault layer, with
// the trace state reset and a recording host; a real temporary directory.
#ifndef ORV_TESTS_SUPPORT_FIXTURES_H
#define ORV_TESTS_SUPPORT_FIXTURES_H

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "diag/trace.h"
#include "osapi/fault/fault_os.h"
#include "osapi/sim/sim_os.h"
#include "support/recording_host.h"

namespace orvtest {

void PrintTo(const Message& m, std::ostream* os);

// Makes the trace forget the line before, so that the next line is written
// even if it repeats the last one of an earlier test; a count of
// repetitions still pending is dropped.
void ForgetTraceRepeats();

// The archive device strings of one request, kept alive with it.
struct Request {
  explicit Request(std::vector<std::string> strings);
  BackupRequest* get() { return &req_; }
  std::vector<std::string> strings_;
  std::vector<const char*> table_;
  BackupRequest req_{};
};

class SimTest : public ::testing::Test {
 protected:
  SimTest() : guard_(&faults) { ForgetTraceRepeats(); }
  ~SimTest() override { ForgetTraceRepeats(); }
  // Trace lines written so far.
  const std::vector<std::string>& trace() const { return sim.stdout_writes(); }

  orv::SimOs sim;
  // What the library runs on: the simulator, failing as the test plans.
  orv::FaultOs faults{&sim};
  RecordingHost host;
  ErrorInfo err{};

 private:
  orv::ScopedOs guard_;
};

// A fresh directory under the system's temporary directory, removed after.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  // path() joined with name by the platform's separator.
  std::string Join(const std::string& name) const;

 private:
  std::string path_;
};

// The text the simulator gives for an OS error code, as the library passes
// it: the decimal code where there is none.
std::string SysText(uint32_t code);

std::string ReadWholeFile(const std::string& path);
void WriteWholeFile(const std::string& path, const std::string& bytes);

}  // namespace orvtest

#endif
