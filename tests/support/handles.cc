#include "support/handles.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <new>

#include "api/archdev.h"
#include "api/stripe_setup.h"
#include "diag/ioprof.h"
#include "handle/handle_list.h"
#include "media/media.h"

namespace orvtest {

TestHandle::TestHandle(const std::string& archdev, int stripe, ErrorInfo* err) {
  h_ = orv::InitHandle(
      static_cast<orv::StripeHandle*>(::operator new(sizeof(orv::StripeHandle))));
  h_->errinfo = err;
  h_->stripe = stripe;
  EXPECT_EQ(orv::ParseArchdev(h_, archdev.c_str()), 0) << archdev;
  orv::DetectMediaKind(h_);
}

TestHandle::~TestHandle() {
  if (h_->device != orv::kInvalidHandle) {
    uint32_t error;
    orv::CurrentOs()->CloseHandle(h_->device, &error);
  }
  orv::ReleaseHandle(h_);
}

orv::StripeHandle* FindHandle(void* token) {
  orv::Lookup why;
  orv::StripeHandle* h = orv::HandleListAcquire(token, &why);
  if (h) orv::HandleListRelease(h);
  return h;
}

namespace {

// A zeroed handle that no entry point has seen, taken off the list and
// freed with its profile.
struct Probe {
  Probe() : h(new orv::StripeHandle()) {}
  ~Probe() {
    orv::FreeIoProfile(h);
    orv::HandleListRemove(h);
    delete h;
  }
  Probe(const Probe&) = delete;
  Probe& operator=(const Probe&) = delete;
  orv::StripeHandle* h;
};

}  // namespace

std::vector<void*> LiveHandles() {
  // Tokens count up from 1 as handles are appended: every live handle's is
  // below the token of one appended now.
  uintptr_t end;
  {
    Probe probe;
    orv::HandleListAppend(probe.h);
    end = reinterpret_cast<uintptr_t>(orv::HandleToken(probe.h));
  }
  std::vector<void*> live;
  for (uintptr_t t = 1; t < end; ++t) {
    void* token = reinterpret_cast<void*>(t);
    orv::Lookup why;
    orv::StripeHandle* h = orv::HandleListAcquire(token, &why);
    if (h) orv::HandleListRelease(h);
    if (why != orv::Lookup::kUnknown) live.push_back(token);
  }
  return live;
}

size_t ProfileBytesHeld() {
  // Handles asking for the most samples one may have are given what is
  // left of the budget, until one is given less than it asked for.
  std::vector<std::unique_ptr<Probe>> probes;
  size_t left = 0;
  int32_t granted;
  do {
    probes.push_back(std::make_unique<Probe>());
    orv::AllocIoProfile(probes.back()->h, orv::kMaxIoProfSamples);
    granted = probes.back()->h->profile.samples;
    left += static_cast<size_t>(granted) * sizeof(orv::iorates);
  } while (granted == orv::kMaxIoProfSamples);
  // The last was given nothing either because nothing is left or because
  // its allocation failed: then a single sample is still had.
  if (granted == 0) {
    Probe one;
    orv::AllocIoProfile(one.h, 1);
    EXPECT_EQ(one.h->profile.samples, 0)
        << "a probe's allocation failed: the budget held is not known";
  }
  // Handles hold the budget in whole samples, and so does what is left
  // but for the part of a sample at its end.
  const size_t held = orv::kIoProfBudgetBytes - left;
  return held - held % sizeof(orv::iorates);
}

}  // namespace orvtest
