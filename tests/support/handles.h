// A stripe handle configured from an archive device string, for tests that
// drive the internal operations directly. Released with the fixture.
#ifndef ORV_TESTS_SUPPORT_HANDLES_H
#define ORV_TESTS_SUPPORT_HANDLES_H

#include <cstddef>
#include <string>
#include <vector>

#include "handle/stripe_handle.h"

namespace orvtest {

class TestHandle {
 public:
  // Configures stripe `stripe` from archdev (which must be accepted) and
  // stores err as its error record.
  TestHandle(const std::string& archdev, int stripe, ErrorInfo* err);
  ~TestHandle();
  TestHandle(const TestHandle&) = delete;
  TestHandle& operator=(const TestHandle&) = delete;
  orv::StripeHandle* operator->() { return h_; }
  orv::StripeHandle* get() { return h_; }

 private:
  orv::StripeHandle* h_;
};

// The handle of a token orv_open handed out, for a look at its fields
// while no entry point is using it; null when the library holds none.
orv::StripeHandle* FindHandle(void* token);

// The tokens of the handles on the library's list (busy or not), in the
// order they were opened.
std::vector<void*> LiveHandles();

// Bytes of the process's profile budget that live handles hold now.
size_t ProfileBytesHeld();

}  // namespace orvtest

#endif
