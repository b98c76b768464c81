// A host that misuses handles: closes one twice, keeps one after its close,
// passes one it never had, or closes one that another thread is using. The
// library refuses what it does not hold, and never frees what a call uses.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "handle/handle_list.h"
#include "orvbr.h"
#include "support/fixtures.h"
#include "support/handles.h"

namespace {

using orvtest::Err;
using orvtest::Message;
using orvtest::Request;
using orvtest::SimTest;
using orvtest::SysText;
using Messages = std::vector<Message>;

const char kDisk0[] = "devname=C:\\work\\m0;dbtype=KTXn";

class HandleMisuseTest : public SimTest {};

TEST_F(HandleMisuseTest, HandlesTheLibraryDoesNotHoldAreRefused) {
  Request req({kDisk0});
  void* closed = orv_open(0, req.get(), 1, &err, 0);
  ASSERT_NE(closed, nullptr);
  ASSERT_EQ(orv_close(closed, 0, &err), 0);
  // A later handle, quite possibly at the address of the closed one.
  void* live = orv_open(0, req.get(), 1, &err, 0);
  ASSERT_NE(live, nullptr);
  ASSERT_NE(live, closed);
  int junk = 0;

  const std::string invalid = SysText(6);  // the handle is invalid
  struct Case {
    const char* what;
    void* handle;
  };
  for (const Case& c : std::vector<Case>{{"closed before", closed},
                                         {"never opened", &junk},
                                         {"null", nullptr}}) {
    SCOPED_TRACE(c.what);
    char buf[8] = {};
    host.messages.clear();
    EXPECT_EQ(orv_write(c.handle, "abcd", 4, &err, 0), -1);
    EXPECT_EQ(orv_read(c.handle, buf, 4, &err, 0), -1);
    EXPECT_EQ(orv_close(c.handle, 0, &err), -1);
    EXPECT_EQ(orv_get_last_error(c.handle), -1);
    EXPECT_EQ(host.errors(), (Messages{Err(6934, {"", invalid}),
                                       Err(6935, {"", invalid}),
                                       Err(6921, {"", invalid})}));
  }
  // The live handle was not touched by any of it.
  host.messages.clear();
  EXPECT_EQ(orv_write(live, "live", 4, &err, 0), 0);
  EXPECT_EQ(orv_close(live, 0, &err), 0);
  EXPECT_TRUE(host.errors().empty());
  EXPECT_EQ(sim.File("C:\\work\\m0.1").substr(228, 4), "live");
  EXPECT_EQ(sim.open_handles(), 0u);
}

TEST_F(HandleMisuseTest, CloseDuringAWaitingWriteIsRefusedAsBusy) {
  // The write waits for disk space; while it waits, another thread closes
  // the handle. The close is refused, the write ends on the cancel with
  // its own message in its own ErrorInfo, and a close after it works.
  Request req({kDisk0});
  void* h = orv_open(0, req.get(), 1, &err, 0);
  ASSERT_NE(h, nullptr);
  sim.SetFreeSpace(0);

  std::mutex m;
  std::condition_variable cv;
  bool waiting = false, close_tried = false;
  host.cancel = [&] {
    std::unique_lock<std::mutex> lock(m);
    waiting = true;
    cv.notify_all();
    cv.wait(lock, [&] { return close_tried; });
    return true;
  };
  ErrorInfo write_err{};
  int write_result = 0;
  std::thread writer([&] { write_result = orv_write(h, "abcd", 4, &write_err, 0); });
  {
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [&] { return waiting; });
  }
  ErrorInfo close_err{};
  EXPECT_EQ(orv_close(h, 0, &close_err), -1);
  EXPECT_EQ(std::string(close_err.text), "6921||" + SysText(170));
  {
    std::lock_guard<std::mutex> lock(m);
    close_tried = true;
  }
  cv.notify_all();
  writer.join();
  host.cancel = nullptr;

  EXPECT_EQ(write_result, -1);
  EXPECT_EQ(std::string(write_err.text), "6937|C:\\work\\m0");
  EXPECT_EQ(orv_get_last_error(h), 6937);
  sim.SetFreeSpace(1 << 20);
  EXPECT_EQ(orv_close(h, 0, &err), 0);
  EXPECT_EQ(sim.open_handles(), 0u);
}

TEST_F(HandleMisuseTest, StripeNumbersTheSerialCannotHoldAreRefused) {
  std::vector<std::string> strings(101, kDisk0);
  Request req(strings);
  void* h = orv_open(99, req.get(), 1, &err, 0);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(orv_close(h, 0, &err), 0);
  host.messages.clear();
  EXPECT_EQ(orv_open(100, req.get(), 1, &err, 0), nullptr);
  EXPECT_EQ(host.errors(), (Messages{Err(6918)}));
  EXPECT_TRUE(orvtest::LiveHandles().empty());
}

}  // namespace
