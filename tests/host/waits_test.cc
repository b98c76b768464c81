// Unit tests of how orvhost tells that the library is waiting: a cancel
// poll repeated within one library call, or a request for the operator.
#include <gtest/gtest.h>

#include "binding/devices.h"
#include "binding/waits.h"

namespace orvhost {
namespace {

TEST(Waits, ARepeatedPollIsAWaitAndTheLimitEndsIt) {
  SetWaitLimit(0, "--unattended", false);
  Device disk = DescribeDevice("devname=/sets/full/.stripe.partial/stripe0;dbtype=KTXn");
  disk.dir = "/sets/full";
  {
    // An open polls once: no wait.
    LibraryCall call(LibraryCall::kOpen, disk);
    EXPECT_FALSE(WaitPollSaysStop());
  }
  {
    LibraryCall call(LibraryCall::kWrite, disk);
    EXPECT_FALSE(WaitPollSaysStop());
    EXPECT_TRUE(WaitPollSaysStop());
  }
  EXPECT_EQ(WaitGiveUpText(),
            "gave up waiting after 0 s (--unattended): the disk holding "
            "/sets/full is full");
  // Polls outside a library call, and a new call, start afresh.
  EXPECT_FALSE(WaitPollSaysStop());
  LibraryCall call(LibraryCall::kRead, disk);
  EXPECT_FALSE(WaitPollSaysStop());
}

TEST(Waits, ARequestForTheOperatorIsAWaitFromItsFirstNotice) {
  SetWaitLimit(1000, "--wait-timeout 1000", false);
  Device disk = DescribeDevice("devname=/sets/x/stripe0;dbtype=KTXn");
  LibraryCall call(LibraryCall::kRead, disk);
  WaitForOperator("volume 2 of /sets/x/stripe0 is needed");
  EXPECT_FALSE(WaitPollSaysStop());
  SetWaitLimit(0, "--wait-timeout 0", false);
  // The same request again is the same wait.
  WaitForOperator("volume 2 of /sets/x/stripe0 is needed");
  EXPECT_TRUE(WaitPollSaysStop());
  WaitDone();
  EXPECT_FALSE(WaitPollSaysStop());  // one poll after the volume came: none
}

}  // namespace
}  // namespace orvhost
