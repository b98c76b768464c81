/*
 * Drives the library's public calls as a host would, and compares return values with the messages
 * the host receives, the caller's ErrorInfo and the handle's last error. The plain tests come
 * first and cover the API record, structure layouts, callback registration and direct error
 * reporting. The EntryTest cases run on the simulator: they build a Request, open a stripe in mode
 * 1 to write or 0 to read, transfer and close, then inspect the simulated volume file, the trace
 * or the list of live handles. Messages pile up in host.messages, so a test that checks several
 * steps clears it between them.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "handle/stripe_handle.h"
#include "orvbr.h"
#include "report/report.h"
#include "support/fixtures.h"
#include "support/handles.h"

namespace {

using orvtest::Err;
using orvtest::Message;
using orvtest::Note;
using orvtest::Request;
using orvtest::SimTest;
using Messages = std::vector<Message>;

// The string names no volume number: the first volume of this stripe appears in the simulator as
// C:\work\s0.1.
const char kDisk0[] = "devname=C:\\work\\s0;dbtype=KTXn";

class EntryTest : public SimTest {
 protected:
  // The tokens of the live handles, in the order they were opened.
  std::vector<void*> List() { return orvtest::LiveHandles(); }
};

TEST(QueryApi, FillsTheRecordAndLeavesTheGap) {
  ApiInfo info;
  // A non-zero fill makes bytes the call leaves alone tell apart from bytes it sets to zero.
  std::memset(&info, 0xEE, sizeof info);
  char* name = orv_queryapi(&info);
  EXPECT_EQ(name, info.name);
  const unsigned char* b = reinterpret_cast<const unsigned char*>(&info);
  EXPECT_EQ(info.first, 0x20001);
  EXPECT_EQ(info.second, 1);
  // The text has 25 characters and five NULs pad it to 30; the explicit length keeps std::string
  // from stopping at the first NUL.
  EXPECT_EQ(std::string(info.name, 30),
            std::string("ORVANE BACKUP/RESTORE API\0\0\0\0\0", 30));
  // The name starts at offset 8 and takes 30 bytes, so it ends at 38, while the last field starts
  // at 44. The six bytes between must still hold the fill.
  for (int i = 38; i < 44; ++i) EXPECT_EQ(b[i], 0xEE) << "gap byte " << i;
  EXPECT_EQ(info.last, 0x7FFFFFFF);
  EXPECT_EQ(sizeof(ApiInfo), 48u);
  EXPECT_EQ(orv_queryapi(nullptr), nullptr);
}

// The layouts hosts build against: the same on every target but for the
// request, whose archive table pointer follows 172 host bytes under
// 4-byte packing (176 bytes on 32-bit Windows, 180 on x86-64).
TEST(Layouts, AreTheDocumentedOnes) {
  EXPECT_EQ(offsetof(OrvErrorInfo, text), 4u);
  EXPECT_EQ(sizeof(OrvErrorInfo), 1028u);
  EXPECT_EQ(sizeof(OrvInfoRecord), 28u);
  EXPECT_EQ(offsetof(OrvBackupRequest, archdev), 172u);
  // The pointer adds 4 or 8 bytes to the 172 before it. With natural 8-byte alignment it would
  // move to 176 and the size would grow to 184, breaking hosts built against the packed layout.
  EXPECT_EQ(sizeof(OrvBackupRequest), sizeof(void*) == 4 ? 176u : 180u);
  EXPECT_EQ(alignof(OrvBackupRequest), 4u);
  EXPECT_EQ(offsetof(OrvApiInfo, name), 8u);
  EXPECT_EQ(offsetof(OrvApiInfo, reserved), 38u);
  EXPECT_EQ(offsetof(OrvApiInfo, last), 44u);
  EXPECT_EQ(sizeof(OrvApiInfo), 48u);
}

// The two formatters write texts of different length, so both the text and err.length show which
// one ran.
void ORV_CALL FormatA(int, char* text, int, char**) { std::strcpy(text, "A"); }
void ORV_CALL FormatB(int, char* text, int, char**) { std::strcpy(text, "BB"); }

TEST(Registration, ReturnsTheFunctionAndTheSecondOneWins) {
  EXPECT_EQ(orv_register_format_string(FormatA), FormatA);
  EXPECT_EQ(orv_register_format_string(FormatB), FormatB);
  orv::StripeHandle h;
  ErrorInfo err{};
  h.errinfo = &err;
  orv::report_error(&h, 6918);
  EXPECT_STREQ(err.text, "BB");
  EXPECT_EQ(err.length, 2);
  EXPECT_EQ(h.last_error, 6918);
  // Registration outlives the test, so it is undone here; the Reporting test below counts on
  // having no format callback.
  orv_register_format_string(nullptr);
}

TEST(Reporting, WithoutCallbacksOrErrorInfo) {
  orv::StripeHandle h;
  h.errinfo = nullptr;
  h.last_error = 0;
  orv::report_error(&h, 6934, "x", "y");  // no format callback, no record
  EXPECT_EQ(h.last_error, 6934);
  orv::report_info(9234, "2", "x");  // no info callback
  EXPECT_FALSE(orv::CancelRequested());
}

TEST_F(EntryTest, RefusedStringGivesNullAnd6918) {
  size_t before = List().size();
  Request req({"devname=C:\\x;dbtype=nope"});
  EXPECT_EQ(orv_open(0, req.get(), 1, &err, 0), nullptr);
  EXPECT_EQ(host.errors(), (Messages{Err(6918)}));
  EXPECT_TRUE(host.messages[0].rest_null);
  EXPECT_STREQ(err.text, "6918");
  EXPECT_EQ(err.length, 4);
  EXPECT_EQ(List().size(), before);
  // The refusal comes before any volume file is created.
  EXPECT_FALSE(sim.HasFile("C:\\x.1"));
}

TEST_F(EntryTest, UnusableRequestsAreRefusedLikeABadString) {
  Request req({kDisk0});
  BackupRequest no_table{};
  std::vector<const char*> null_entry = {nullptr};
  BackupRequest with_null{};
  with_null.archdev = null_entry.data();
  struct Case {
    const char* what;
    int stripe;
    BackupRequest* req;
  };
  // The negative stripe goes with a request that is otherwise good, so only the number can cause
  // the refusal.
  for (const Case& c : std::vector<Case>{{"null request", 0, nullptr},
                                         {"null table", 0, &no_table},
                                         {"negative stripe", -1, req.get()},
                                         {"null entry", 0, &with_null}}) {
    SCOPED_TRACE(c.what);
    host.messages.clear();
    EXPECT_EQ(orv_open(c.stripe, c.req, 1, &err, 0), nullptr);
    EXPECT_EQ(host.errors(), (Messages{Err(6918)}));
  }
}

TEST_F(EntryTest, NullHandles) {
  char buf[4];
  EXPECT_EQ(orv_close(nullptr, 0, &err), -1);
  EXPECT_EQ(orv_read(nullptr, buf, 4, &err, 0), -1);
  EXPECT_EQ(orv_write(nullptr, buf, 4, &err, 0), -1);
  EXPECT_EQ(orv_get_last_error(nullptr), -1);
}

TEST_F(EntryTest, OpenTracesTwoUngatedLines) {
  sim.SetEnv("ORVDBG", "0");
  // The string is 240 characters long, 30 from kDisk0, 10 for the key and 200 for its value, so
  // the trace line must cut it at 127.
  std::string longer = std::string(kDisk0) + ";location=" + std::string(200, 'L');
  Request req({longer});
  void* h = orv_open(0, req.get(), 1, &err, 0);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(trace(), (std::vector<std::string>{
                         "Stripe 0 ********** Initializing new handle **********\n",
                         "Stripe 0 archdev str " + longer.substr(0, 127) + "\n"}));
  EXPECT_EQ(orv_close(h, 0, &err), 0);
  // Still two lines: with ORVDBG at 0 the close adds none.
  EXPECT_EQ(trace().size(), 2u);
}

TEST_F(EntryTest, NoticesLeaveErrorInfoAndLastErrorAlone) {
  // Known contents are planted so that a notice writing to the record, even just clearing it,
  // would show.
  std::strcpy(err.text, "untouched");
  err.length = 9;
  Request req({std::string(kDisk0) + ";capacity=100"});
  void* h = orv_open(0, req.get(), 1, &err, 0);
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(host.messages.size(), 1u);
  const Message& n = host.messages[0];
  EXPECT_EQ(n, Note(9237, {"100"}));
  EXPECT_EQ(n.two, 2);
  // The notice number sits in word 1 and the other six words stay zero.
  for (int i = 0; i < 7; ++i) EXPECT_EQ(n.rec.word[i], i == 1 ? 9237 : 0);
  EXPECT_EQ(orv_get_last_error(h), 0);
  EXPECT_STREQ(err.text, "untouched");
  EXPECT_EQ(err.length, 9);
  EXPECT_EQ(orv_close(h, 0, &err), 0);
}

TEST_F(EntryTest, TwoErrorsInOneCallTheLastWins) {
  // One refused free-space query yields two reports, first for the directory and then for the
  // device name; ErrorInfo keeps only the second.
  faults.Add({orv::FaultOs::Op::kFreeSpace, "C:\\work", 1, orv::ERR_ACCESS_DENIED,
              true});
  Request req({kDisk0});
  EXPECT_EQ(orv_open(0, req.get(), 1, &err, 0), nullptr);
  EXPECT_EQ(host.errors(),
            (Messages{Err(6929, {"C:\\work", "Access is denied."}),
                      Err(6929, {"C:\\work\\s0", "Access is denied."})}));
  EXPECT_STREQ(err.text, "6929|C:\\work\\s0|Access is denied.");
}

TEST_F(EntryTest, HandleListRemovesAtAnyPlace) {
  Request req({"devname=C:\\work\\a;dbtype=KTXn", "devname=C:\\work\\b;dbtype=KTXn",
               "devname=C:\\work\\c;dbtype=KTXn"});
  // The orders remove the oldest handle first, then the middle one, then the newest, so unlinking
  // is tried at both ends and in between.
  for (const std::vector<int>& order :
       std::vector<std::vector<int>>{{0, 1, 2}, {1, 0, 2}, {2, 1, 0}}) {
    void* h[3];
    // ASSERT_NE wraps the assignment, so a failed open ends the test before a null handle is used.
    for (int i = 0; i < 3; ++i) ASSERT_NE(h[i] = orv_open(i, req.get(), 1, &err, 0), nullptr);
    std::vector<void*> left = {h[0], h[1], h[2]};
    ASSERT_EQ(List(), left);
    for (int i : order) {
      ASSERT_EQ(orv_close(h[i], 0, &err), 0);
      left.erase(std::find(left.begin(), left.end(), h[i]));
      EXPECT_EQ(List(), left);
    }
  }
}

// Flags 0 and -1 succeed, while 1 and -2 give -1 and message 6930. Even then the handle is gone
// after the call, so a host must not close it again.
TEST_F(EntryTest, CloseFlags) {
  Request req({kDisk0});
  for (int flag : {0, -1, 1, -2}) {
    SCOPED_TRACE(flag);
    host.messages.clear();
    void* h = orv_open(0, req.get(), 1, &err, 0);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(orv_write(h, "data", 4, &err, 0), 0);
    int r = orv_close(h, flag, &err);
    bool good = flag == 0 || flag == -1;
    EXPECT_EQ(r, good ? 0 : -1);
    EXPECT_EQ(host.errors(), good ? Messages{} : Messages{Err(6930)});
    // The stripe's trailer is written and nothing is left open either way.
    std::string file = sim.File("C:\\work\\s0.1");
    // The header labels take 228 bytes (80 + 68 + 80), the data 4 and the trailer 160, which puts
    // the trailer at offset 232.
    ASSERT_EQ(file.size(), 228u + 4 + 160);
    EXPECT_EQ(file.substr(232, 4), "EOF1");
    EXPECT_EQ(sim.open_handles(), 0u);
    EXPECT_TRUE(List().empty());
  }
}

TEST_F(EntryTest, BadTransferArgumentsLeaveTheHandleUsable) {
  Request req({kDisk0});
  void* h = orv_open(0, req.get(), 1, &err, 0);
  ASSERT_NE(h, nullptr);
  char buf[8] = "abcdefg";
  EXPECT_EQ(orv_write(h, buf, -1, &err, 0), -1);
  EXPECT_EQ(orv_write(h, nullptr, 5, &err, 0), -1);
  EXPECT_EQ(host.errors(),
            (Messages{Err(6934, {"C:\\work\\s0", "The parameter is incorrect."}),
                      Err(6934, {"C:\\work\\s0", "The parameter is incorrect."})}));
  EXPECT_EQ(orv_get_last_error(h), 6934);
  // A null buffer is accepted when the length is zero, since there is nothing to move.
  EXPECT_EQ(orv_write(h, nullptr, 0, &err, 0), 0);
  EXPECT_EQ(orv_write(h, buf, 7, &err, 0), 0);
  ASSERT_EQ(orv_close(h, 0, &err), 0);

  host.messages.clear();
  h = orv_open(0, req.get(), 0, &err, 0);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(orv_read(h, buf, -3, &err, 0), -1);
  EXPECT_EQ(host.errors(),
            (Messages{Err(6935, {"C:\\work\\s0", "The parameter is incorrect."})}));
  // Eight zeroed bytes leave a terminator after the seven read, as the string comparison needs.
  char back[8] = {};
  EXPECT_EQ(orv_read(h, back, 7, &err, 0), 0);
  EXPECT_STREQ(back, "abcdefg");
  EXPECT_EQ(orv_close(h, 0, &err), 0);
}

TEST_F(EntryTest, AProfileTooLargeIsTurnedOffWithATraceLine) {
  sim.SetEnv("ORVIOPROF", "20000000");
  Request req({kDisk0});
  void* h = orv_open(0, req.get(), 1, &err, 0);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(trace().at(2),
            "Stripe 0 ORVIOPROF 20000000 is more than 1000000 samples: profiling off\n");
  EXPECT_EQ(orv_close(h, 0, &err), 0);
}

}  // namespace
