#include "support/handles.h"

#include <gtest/gtest.h>

#include <new>

#include "api/archdev.h"
#include "api/stripe_setup.h"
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

}  // namespace orvtest
