// The platform backend (posix natively, win32 under wine) on real files.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "osapi/os.h"

#ifndef _WIN32
#include <fcntl.h>
#endif

#ifdef _WIN32
// Runs the platform's own Os backend against real files, directories, the process environment and
// the clock. The file tests open a name inside the fixture's scratch directory and hand the
// resulting handle to the write, read, size, flush and close calls. A failure comes back as false
// or kInvalidHandle with a Win32 code in the error argument, so the same assertions serve both
// platforms and the few differences sit behind _WIN32. ASSERT guards a handle that later steps
// need, and a handle is closed before its file is opened again, because share mode 0 keeps other
// openers out.
extern "C" __declspec(dllimport) int __stdcall SetEnvironmentVariableA(const char*,
                                                                       const char*);
#endif
#include "support/fixtures.h"

namespace {

using orvtest::TempDir;

// gtest builds a new fixture for each test, so every test has its own directory and names such as
// v.1 can be used again without meeting an older file.
class PlatformOsTest : public ::testing::Test {
 protected:
  orv::Os* os = orv::PlatformOs();
  TempDir dir;
};

TEST_F(PlatformOsTest, FilesWriteReadAndSize) {
  std::string name = dir.Join("v.1");
  uint32_t error = 0;
  orv::OsHandle h = os->OpenFile(name.c_str(), orv::OS_GENERIC_WRITE, 0,
                                   orv::OS_CREATE_ALWAYS, &error);
  ASSERT_NE(h, orv::kInvalidHandle) << error;
  uint32_t done = 0;
  ASSERT_TRUE(os->WriteFile(h, "hello world", 11, &done, &error));
  EXPECT_EQ(done, 11u);
  // Opened with share mode 0, this handle would make the next open of the same name fail with a
  // sharing violation if it were still open.
  ASSERT_TRUE(os->CloseHandle(h, &error));

  // A second write-mode open empties the file.
  h = os->OpenFile(name.c_str(), orv::OS_GENERIC_WRITE, 0, orv::OS_CREATE_ALWAYS, &error);
  ASSERT_NE(h, orv::kInvalidHandle);
  // Three bytes go where eleven were. Had the second open kept the old contents, the size would
  // still be 11 and the text "abclo world".
  ASSERT_TRUE(os->WriteFile(h, "abc", 3, &done, &error));
  ASSERT_TRUE(os->CloseHandle(h, &error));

  h = os->OpenFile(name.c_str(), orv::OS_GENERIC_READ, 0, orv::OS_OPEN_EXISTING, &error);
  ASSERT_NE(h, orv::kInvalidHandle);
  uint64_t size = 0;
  ASSERT_TRUE(os->GetFileSize(h, &size, &error));
  EXPECT_EQ(size, 3u);
  char buf[16] = {};
  // The request is for 16 bytes and the file has 3: a short read succeeds, and done alone tells
  // how much of buf is valid.
  ASSERT_TRUE(os->ReadFile(h, buf, sizeof buf, &done, &error));
  EXPECT_EQ(std::string(buf, done), "abc");
  // Reading at the end still returns true, so a caller has to look at done to notice it.
  ASSERT_TRUE(os->ReadFile(h, buf, sizeof buf, &done, &error));
  EXPECT_EQ(done, 0u);  // end of the file
  ASSERT_TRUE(os->CloseHandle(h, &error));
  EXPECT_EQ(os->FileAttributes(name.c_str()) & orv::OS_FILE_ATTRIBUTE_DIRECTORY, 0u);
}

TEST_F(PlatformOsTest, WinErrorCodes) {
  uint32_t error = 0;
  std::string missing = dir.Join("missing.1");
  EXPECT_EQ(os->OpenFile(missing.c_str(), orv::OS_GENERIC_READ, 0,
                           orv::OS_OPEN_EXISTING, &error),
            orv::kInvalidHandle);
  EXPECT_EQ(error, orv::ERR_FILE_NOT_FOUND);
  EXPECT_EQ(os->FileAttributes(missing.c_str()), orv::OS_INVALID_FILE_ATTRIBUTES);

  // A directory never opens as a volume file.
  for (uint32_t access : {orv::OS_GENERIC_READ, orv::OS_GENERIC_WRITE}) {
    // Cleared so that a code left by an earlier open cannot satisfy the check below.
    error = 0;
    // Each access is paired with the creation mode the other tests use with it, so the write pass
    // also shows that CREATE_ALWAYS does not replace a directory.
    uint32_t creation = access == orv::OS_GENERIC_READ ? orv::OS_OPEN_EXISTING
                                                       : orv::OS_CREATE_ALWAYS;
    EXPECT_EQ(os->OpenFile(dir.path().c_str(), access, 0, creation, &error),
              orv::kInvalidHandle);
    EXPECT_EQ(error, orv::ERR_ACCESS_DENIED);
  }
  EXPECT_NE(os->FileAttributes(dir.path().c_str()) & orv::OS_FILE_ATTRIBUTE_DIRECTORY, 0u);

  uint64_t free_bytes = 0;
  EXPECT_TRUE(os->DiskFreeSpace(dir.path().c_str(), &free_bytes, &error));
  EXPECT_GT(free_bytes, 0u);
  EXPECT_FALSE(os->DiskFreeSpace(dir.Join("no").c_str(), &free_bytes, &error));
  // Only the last part of the path is missing, and a backend may report that as either a missing
  // file or a missing path.
  EXPECT_TRUE(error == orv::ERR_FILE_NOT_FOUND || error == orv::ERR_PATH_NOT_FOUND) << error;

  char text[512];
  EXPECT_TRUE(os->ErrorText(orv::ERR_FILE_NOT_FOUND, text, sizeof text));
  EXPECT_GT(std::strlen(text), 5u);
  // A code without a text gives false, not an invented message.
  EXPECT_FALSE(os->ErrorText(0x2345678, text, sizeof text));
}

TEST_F(PlatformOsTest, ShareModeNoneKeepsOutEveryOtherOpener) {
  std::string name = dir.Join("base.1");
  uint32_t error = 0, done = 0;
  orv::OsHandle writer = os->OpenFile(name.c_str(), orv::OS_GENERIC_WRITE, 0,
                                        orv::OS_CREATE_ALWAYS, &error);
  ASSERT_NE(writer, orv::kInvalidHandle) << error;
  ASSERT_TRUE(os->WriteFile(writer, "volume", 6, &done, &error));

  struct Opener {
    const char* what;
    uint32_t access, share, creation;
  };
  const uint32_t both = orv::OS_FILE_SHARE_READ | orv::OS_FILE_SHARE_WRITE;
  // The last entry offers to share both ways and is refused all the same: the share mode of the
  // handle already open decides, not the goodwill of the newcomer.
  const Opener openers[] = {
      {"second writer", orv::OS_GENERIC_WRITE, 0, orv::OS_CREATE_ALWAYS},
      {"reader", orv::OS_GENERIC_READ, 0, orv::OS_OPEN_EXISTING},
      {"sharing reader", orv::OS_GENERIC_READ, both, orv::OS_OPEN_EXISTING},
  };
  // Expects one opener to be turned away while someone else holds the file. It resets error first,
  // so each refusal has to set the code itself.
  auto refused = [&](const Opener& o) {
    SCOPED_TRACE(o.what);
    error = 0;
    EXPECT_EQ(os->OpenFile(name.c_str(), o.access, o.share, o.creation, &error),
              orv::kInvalidHandle);
    EXPECT_EQ(error, orv::ERR_SHARING_VIOLATION);
  };
  for (const Opener& o : openers) refused(o);
  ASSERT_TRUE(os->CloseHandle(writer, &error));
  // The refused CREATE_ALWAYS left the holder's bytes alone.
  EXPECT_EQ(orvtest::ReadWholeFile(name), "volume");

  // A reader with share mode none keeps out readers too, until it closes.
  orv::OsHandle reader = os->OpenFile(name.c_str(), orv::OS_GENERIC_READ, 0,
                                        orv::OS_OPEN_EXISTING, &error);
  ASSERT_NE(reader, orv::kInvalidHandle) << error;
  // The same three openers meet a holder that only reads; even a second reader gets the sharing
  // violation.
  for (const Opener& o : openers) refused(o);
  ASSERT_TRUE(os->CloseHandle(reader, &error));

  // Once the file is free, CREATE_ALWAYS takes it and empties it.
  writer = os->OpenFile(name.c_str(), orv::OS_GENERIC_WRITE, 0,
                          orv::OS_CREATE_ALWAYS, &error);
  ASSERT_NE(writer, orv::kInvalidHandle) << error;
  // Starts at 9 so that a call which succeeds without storing a size fails the check for 0.
  uint64_t size = 9;
  ASSERT_TRUE(os->GetFileSize(writer, &size, &error));
  EXPECT_EQ(size, 0u);
  ASSERT_TRUE(os->CloseHandle(writer, &error));
}

TEST_F(PlatformOsTest, SyncOfAWrittenFile) {
  std::string name = dir.Join("v.1");
  uint32_t error = 0, done = 0;
  orv::OsHandle h = os->OpenFile(name.c_str(), orv::OS_GENERIC_WRITE, 0,
                                   orv::OS_CREATE_ALWAYS, &error);
  ASSERT_NE(h, orv::kInvalidHandle) << error;
  ASSERT_TRUE(os->WriteFile(h, "hello", 5, &done, &error));
  EXPECT_TRUE(os->FlushFileBuffers(h, &error)) << error;
  ASSERT_TRUE(os->CloseHandle(h, &error));
#ifndef _WIN32
  // On Linux close() gives up the descriptor even when it reports an error, so closing it again
  // could hit a descriptor that has been reused since.
  EXPECT_TRUE(os->FailedCloseReleases());
#else
  EXPECT_FALSE(os->FailedCloseReleases());
#endif
}

TEST_F(PlatformOsTest, SystemTextsForTheCodesInUse) {
  // Every code the library acts on or a backend produces reads as words.
  const uint32_t codes[] = {1,    2,    3,    5,    6,    8,    19,  21,  32,
                            38,   50,   55,   64,   80,   87,   112, 206, 223,
                            995,  996,  1100, 1101, 1104, 1106, 1110, 1112, 1117,
                            1236};
  char text[512];
  for (uint32_t code : codes) {
#ifdef _WIN32
    if (code == orv::ERR_FILE_TOO_LARGE) continue;  // wine has no text for it
#endif
    SCOPED_TRACE(code);
    // Wiped each time, so the text of the previous code cannot pass for this one.
    std::memset(text, 0, sizeof text);
    ASSERT_TRUE(os->ErrorText(code, text, sizeof text));
    EXPECT_NE(std::string(text).find_first_of(
                  "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"),
              std::string::npos)
        << text;
    // One line, as it goes into a message and a trace line.
    EXPECT_EQ(std::string(text).find_first_of("\r\n"), std::string::npos) << text;
    EXPECT_NE(text[std::strlen(text) - 1], ' ') << text;
  }
#ifndef _WIN32
  // Worded as Windows words them, so a failure reads the same everywhere.
  struct Known {
    uint32_t code;
    const char* text;
  };
  const Known known[] = {
      {orv::ERR_HANDLE_EOF, "Reached the end of the file."},
      {orv::ERR_DISK_FULL, "There is not enough space on the disk."},
      {orv::ERR_SHARING_VIOLATION,
       "The process cannot access the file because it is being used by "
       "another process."},
      {orv::ERR_FILEMARK_DETECTED, "A tape access reached a filemark."},
      {orv::ERR_FILE_TOO_LARGE,
       "The file size exceeds the limit allowed and cannot be saved."},
      {orv::ERR_ACCESS_DENIED, "Access is denied."},
      {orv::ERR_NETNAME_DELETED, "The specified network name is no longer available."},
      {orv::ERR_DEV_NOT_EXIST,
       "The specified network resource or device is no longer available."},
      {orv::ERR_CONNECTION_ABORTED, "The network connection was aborted by the local system."},
  };
  for (const Known& k : known) {
    SCOPED_TRACE(k.code);
    ASSERT_TRUE(os->ErrorText(k.code, text, sizeof text));
    EXPECT_STREQ(text, k.text);
  }
  // A buffer too small gets the text cut, never overrun.
  char small[8];
  // Eight bytes hold seven characters and the terminating zero: "There is not enough..." becomes
  // "There i". The cut does not count as a failure, so the call still returns true.
  ASSERT_TRUE(os->ErrorText(orv::ERR_DISK_FULL, small, sizeof small));
  EXPECT_STREQ(small, "There i");
#endif
}

#ifndef _WIN32
TEST_F(PlatformOsTest, ZeroBytesFromACharacterDeviceIsAFilemark) {
  // A tape drive reads a filemark as 0 bytes; a character device stands in
  // (opened directly: OpenFile takes only regular files as disk files).
  uint32_t error = 0, done = 7;
  // On this backend an OsHandle is the file descriptor itself, so one opened outside OpenFile can
  // be passed to ReadFile and CloseHandle.
  orv::OsHandle h = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_NE(h, orv::kInvalidHandle);
  char buf[16];
  // A regular file at its end also gives 0 bytes, yet that read succeeds; ReadFile has to tell the
  // two kinds of file apart to report a filemark here.
  EXPECT_FALSE(os->ReadFile(h, buf, sizeof buf, &done, &error));
  EXPECT_EQ(error, orv::ERR_FILEMARK_DETECTED);
  EXPECT_TRUE(os->CloseHandle(h, &error));
}
#endif

TEST_F(PlatformOsTest, CurrentDirectoryAndPaths) {
  char buf[1024];
  // With enough room the result is the length without the terminating zero.
  uint32_t n = os->CurrentDirectory(sizeof buf, buf);
  ASSERT_GT(n, 0u);
  EXPECT_EQ(std::strlen(buf), n);
  EXPECT_TRUE(os->IsAbsolutePath(buf));
  char tiny[2];
  // With too little room the result counts the zero as well: a directory of 4 characters gives 4
  // above and 5 here. The working directory must be longer than one character, since "/" would fit
  // in two bytes.
  EXPECT_EQ(os->CurrentDirectory(sizeof tiny, tiny), n + 1);  // the size needed
  EXPECT_FALSE(os->IsAbsolutePath("relative"));
#ifdef _WIN32
  EXPECT_EQ(os->PathSeparator(), '\\');
  // A drive letter is enough to count as absolute, although Windows resolves such a name against
  // the current directory of that drive.
  EXPECT_TRUE(os->IsAbsolutePath("D:dump"));
  EXPECT_TRUE(os->IsAbsolutePath("\\\\server\\share"));
#else
  EXPECT_EQ(os->PathSeparator(), '/');
  EXPECT_FALSE(os->IsAbsolutePath("D:dump"));
#endif
}

TEST_F(PlatformOsTest, EnvironmentTellsEmptyFromUndefined) {
#ifdef _WIN32
  // An empty string defines the variable; a null value would delete it.
  SetEnvironmentVariableA("ORVTEST_EMPTY", "");
  SetEnvironmentVariableA("ORVTEST_SET", "12");
#else
  // The last argument replaces a value inherited from the calling shell.
  setenv("ORVTEST_EMPTY", "", 1);
  setenv("ORVTEST_SET", "12", 1);
#endif
  // Filled beforehand, so the empty string below proves that GetEnv wrote to the buffer.
  char buf[8] = "x";
  EXPECT_TRUE(os->GetEnv("ORVTEST_EMPTY", buf, sizeof buf));
  EXPECT_STREQ(buf, "");
  EXPECT_TRUE(os->GetEnv("ORVTEST_SET", buf, sizeof buf));
  EXPECT_STREQ(buf, "12");
  EXPECT_FALSE(os->GetEnv("ORVTEST_NEVER_DEFINED", buf, sizeof buf));
}

TEST_F(PlatformOsTest, Clocks) {
  orv::FileTime c, e, k, u;
  EXPECT_TRUE(os->GetProcessTimes(&c, &e, &k, &u));
  uint32_t t0 = os->GetTickCount();
  os->Sleep(20);
  uint32_t t1 = os->GetTickCount();
  // Unsigned subtraction stays right when the counter wraps: from 0xFFFFFFF8 to 0x0000000C is 20.
  // The lower bound is half the sleep, which leaves room for a coarse tick, and the upper one
  // leaves room for a busy machine.
  EXPECT_GE(static_cast<uint32_t>(t1 - t0), 10u);
  EXPECT_LT(static_cast<uint32_t>(t1 - t0), 5000u);
}

}  // namespace
