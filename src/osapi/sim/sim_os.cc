/*
 * Implements the Os calls wholly in memory, with no real file, drive or clock behind them.
 * OpenFile sends device names to tapes_ and returns their handles raised by kTapeTag, so that
 * later calls can tell a tape from a file by the handle alone and take the tag off again. A disk
 * file's bytes live in files_ under its name, while each open has its own entry in open_ with a
 * position and access rights, so two handles on one name share contents but not position.
 * FlushFileBuffers copies contents to durable_, writes draw on free_, and Sleep moves the time
 * GetTickCount reports.
 */
#include "osapi/sim/sim_os.h"

#include <algorithm>
#include <cstring>

#include "osapi/names.h"

namespace orv {

namespace {

// Cuts the text to fit and still terminates it: "/srv/orv" into 5 bytes gives "/srv". With size 0
// nothing is written.
void CopyOut(const std::string& s, char* buf, size_t size) {
  if (size == 0) return;
  size_t n = std::min(s.size(), size - 1);
  std::memcpy(buf, s.data(), n);
  buf[n] = '\0';
}

}  // namespace

// The style picks the starting directory here, and later the separator and what counts as an
// absolute path.
SimOs::SimOs(PathStyle style)
    : style_(style), cwd_(style == PathStyle::kWindows ? "C:\\work" : "/srv/orv") {}

// A missing file and an empty one both give an empty string; FileAttributes tells them apart.
std::string SimOs::File(const std::string& name) const {
  auto it = files_.find(name);
  return it == files_.end() ? std::string() : it->second;
}

// Points at the live contents, so a change made through it shows in the next read on a handle
// already open. A missing name gives null and is not created.
std::string* SimOs::MutableFile(const std::string& name) {
  auto it = files_.find(name);
  return it == files_.end() ? nullptr : &it->second;
}

OsHandle SimOs::OpenFile(const char* name, uint32_t access, uint32_t share,
                           uint32_t creation, uint32_t* error) {
  (void)share;
  if (IsDeviceName(name)) {
    if (!tapes_) {
      *error = ERR_FILE_NOT_FOUND;
      return kInvalidHandle;
    }
    OsHandle t = tapes_->Open(name, access, error);
    // A failed open is passed on without the tag, or the caller would no longer recognise
    // kInvalidHandle.
    return t == kInvalidHandle ? kInvalidHandle : t + kTapeTag;
  }
  if (dirs_.count(name)) {
    *error = ERR_ACCESS_DENIED;
    return kInvalidHandle;
  }
  // The Windows limit of 260 characters includes the terminator, which leaves 259. It holds for
  // both path styles.
  if (std::strlen(name) > 259) {
    *error = ERR_FILENAME_EXCED_RANGE;
    return kInvalidHandle;
  }
  if (creation == OS_CREATE_ALWAYS) {
    // Creates the name or empties it at once, whatever access was asked for. Handles already open
    // on it keep their positions, and durable_ keeps the last flushed copy.
    files_[name].clear();
  } else if (creation == OS_OPEN_EXISTING) {
    if (!files_.count(name)) {
      *error = ERR_FILE_NOT_FOUND;
      return kInvalidHandle;
    }
  } else {
    *error = ERR_INVALID_PARAMETER;
    return kInvalidHandle;
  }
  OpenEntry f;
  f.name = name;
  f.can_read = (access & OS_GENERIC_READ) != 0;
  f.can_write = (access & OS_GENERIC_WRITE) != 0;
  // Numbers are not reused, so a closed handle stays invalid instead of reaching a later open.
  OsHandle h = next_handle_++;
  open_[h] = f;
  return h;
}

// Finds the entry of an open file and checks the right the caller needs, writing or reading. The
// entry belongs to open_ and is gone after CloseHandle.
SimOs::OpenEntry* SimOs::FileFor(OsHandle h, bool write, uint32_t* error) {
  auto it = open_.find(h);
  if (it == open_.end()) {
    *error = ERR_INVALID_HANDLE;
    return nullptr;
  }
  if (!(write ? it->second.can_write : it->second.can_read)) {
    *error = ERR_ACCESS_DENIED;
    return nullptr;
  }
  return &it->second;
}

bool SimOs::ReadFile(OsHandle h, void* buf, uint32_t count, uint32_t* done,
                     uint32_t* error) {
  // Runs before the handle is looked up, so whatever the hook changes already applies to this
  // call.
  if (on_io) on_io();
  if (IsTape(h)) {
    if (!tapes_) {
      *error = ERR_INVALID_HANDLE;
      return false;
    }
    return tapes_->Read(h - kTapeTag, buf, count, done, error);
  }
  OpenEntry* e = FileFor(h, false, error);
  if (!e) return false;
  const std::string& data = files_[e->name];
  uint64_t pos = e->pos;
  // A position can lie past the end once the file was emptied through another open; the test gives
  // 0 then, where the subtraction would wrap. With 10 bytes, position 8 and count 4, 2 bytes are
  // read. At the end the read succeeds with 0.
  uint64_t avail = pos < data.size() ? data.size() - pos : 0;
  uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(count, avail));
  if (n) std::memcpy(buf, data.data() + pos, n);
  e->pos += n;
  *done = n;
  return true;
}

bool SimOs::WriteFile(OsHandle h, const void* buf, uint32_t count,
                      uint32_t* done, uint32_t* error) {
  if (on_io) on_io();
  if (IsTape(h)) {
    if (!tapes_) {
      *error = ERR_INVALID_HANDLE;
      return false;
    }
    return tapes_->Write(h - kTapeTag, buf, count, done, error);
  }
  OpenEntry* e = FileFor(h, true, error);
  if (!e) return false;
  // Fails only when no space is left at all. With 3 bytes free, a write of 10 succeeds with 3
  // done, and the next one fails here. A write of 0 bytes succeeds even on a full disk.
  if (count > 0 && free_ == 0) {
    *error = ERR_DISK_FULL;
    return false;
  }
  uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(count, free_));
  std::string& data = files_[e->name];
  uint64_t pos = e->pos;
  // Grows the file only when the write passes its end; a gap before the position is filled with
  // zero bytes.
  if (data.size() < pos + n) data.resize(pos + n);
  if (n) std::memcpy(&data[pos], buf, n);
  e->pos += n;
  // UINT64_MAX stands for unlimited space and is never reduced. Otherwise each byte written is
  // charged, even one that overwrites an old byte.
  if (free_ != UINT64_MAX) free_ -= n;
  *done = n;
  return true;
}

bool SimOs::CloseHandle(OsHandle h, uint32_t* error) {
  if (IsTape(h)) {
    if (!tapes_) {
      *error = ERR_INVALID_HANDLE;
      return false;
    }
    return tapes_->Close(h - kTapeTag, error);
  }
  // Drops only the open entry. The contents stay in files_, and closing does not make them
  // durable.
  if (!open_.erase(h)) {
    *error = ERR_INVALID_HANDLE;
    return false;
  }
  return true;
}

std::string SimOs::Durable(const std::string& name) const {
  auto it = durable_.find(name);
  return it == durable_.end() ? std::string() : it->second;
}

bool SimOs::FlushFileBuffers(OsHandle h, uint32_t* error) {
  // Counted before the checks, so refused and failing flushes count too.
  ++sync_calls_;
  if (IsTape(h)) {
    *error = ERR_INVALID_FUNCTION;
    return false;
  }
  auto it = open_.find(h);
  if (it == open_.end()) {
    *error = ERR_INVALID_HANDLE;
    return false;
  }
  auto fail = sync_fails_.find(it->second.name);
  // A failure set for this name leaves durable_ with the copy from the last flush that succeeded.
  if (fail != sync_fails_.end()) {
    *error = fail->second;
    return false;
  }
  // Copies the whole file, including what was written through other handles on the same name.
  durable_[it->second.name] = files_[it->second.name];
  return true;
}

void SimOs::StartWriteback(OsHandle h, uint64_t offset, uint64_t length) {
  auto it = open_.find(h);
  // Only records the request; nothing becomes durable by it. A handle that is not an open file is
  // recorded with an empty name.
  writebacks_.push_back(
      {it == open_.end() ? std::string() : it->second.name, offset, length});
}

bool SimOs::GetFileSize(OsHandle h, uint64_t* size, uint32_t* error) {
  auto it = open_.find(h);
  if (it == open_.end()) {
    *error = ERR_INVALID_HANDLE;
    return false;
  }
  *size = files_[it->second.name].size();
  return true;
}

uint32_t SimOs::FileAttributes(const char* name) {
  if (dirs_.count(name)) return OS_FILE_ATTRIBUTE_DIRECTORY;
  if (files_.count(name)) return OS_FILE_ATTRIBUTE_NORMAL;
  return OS_INVALID_FILE_ATTRIBUTES;
}

bool SimOs::DiskFreeSpace(const char* dir, uint64_t* free_to_caller,
                             uint32_t* error) {
  (void)dir;
  (void)error;
  *free_to_caller = free_;
  return true;
}

uint32_t SimOs::CurrentDirectory(uint32_t size, char* buf) {
  // The size needed includes the terminator, the length returned on success does not. For
  // "/srv/orv", a size of 8 returns 9 and writes nothing, while 9 returns 8.
  if (cwd_.size() + 1 > size) return static_cast<uint32_t>(cwd_.size() + 1);
  CopyOut(cwd_, buf, size);
  return static_cast<uint32_t>(cwd_.size());
}

uint32_t SimOs::GetTapeStatus(OsHandle h) {
  // A file handle, or a tape handle with no tapes_ set, is refused before the tag is taken off;
  // the other tape requests do the same.
  if (!IsTape(h) || !tapes_) return ERR_INVALID_HANDLE;
  return tapes_->GetTapeStatus(h - kTapeTag);
}

uint32_t SimOs::GetTapeParameters(OsHandle h, uint32_t op, uint32_t* size,
                                  void* info) {
  if (!IsTape(h) || !tapes_) return ERR_INVALID_HANDLE;
  return tapes_->GetTapeParameters(h - kTapeTag, op, size, info);
}

uint32_t SimOs::SetTapeParameters(OsHandle h, uint32_t op, const void* info) {
  if (!IsTape(h) || !tapes_) return ERR_INVALID_HANDLE;
  return tapes_->SetTapeParameters(h - kTapeTag, op, info);
}

uint32_t SimOs::WriteTapemark(OsHandle h, uint32_t type, uint32_t count,
                              bool immediate) {
  if (!IsTape(h) || !tapes_) return ERR_INVALID_HANDLE;
  return tapes_->WriteTapemark(h - kTapeTag, type, count, immediate);
}

uint32_t SimOs::PrepareTape(OsHandle h, uint32_t op, bool immediate) {
  if (!IsTape(h) || !tapes_) return ERR_INVALID_HANDLE;
  return tapes_->PrepareTape(h - kTapeTag, op, immediate);
}

bool SimOs::ErrorText(uint32_t code, char* buf, size_t size) {
  static const std::map<uint32_t, std::string> kTexts = {
      {ERR_INVALID_FUNCTION, "Incorrect function."},
      {ERR_FILE_NOT_FOUND, "The system cannot find the file specified."},
      {ERR_PATH_NOT_FOUND, "The system cannot find the path specified."},
      {ERR_ACCESS_DENIED, "Access is denied."},
      {ERR_INVALID_HANDLE, "The handle is invalid."},
      {ERR_HANDLE_EOF, "Reached the end of the file."},
      {ERR_INVALID_PARAMETER, "The parameter is incorrect."},
      {ERR_DISK_FULL, "There is not enough space on the disk."},
      {ERR_FILENAME_EXCED_RANGE, "The filename or extension is too long."},
      {ERR_INVALID_BLOCK_LENGTH,
       "When accessing a new tape of a multivolume partition, the current "
       "block size is incorrect."},
      {ERR_IO_DEVICE,
       "The request could not be performed because of an I/O device error."},
  };
  auto it = kTexts.find(code);
  // A code without a text returns false and leaves buf as it was.
  if (it == kTexts.end()) return false;
  CopyOut(it->second, buf, size);
  return true;
}

void SimOs::Sleep(uint32_t ms) {
  ++sleep_calls_;
  // Does not wait. The time moves before the hook runs, so a GetTickCount made in the hook sees
  // the sleep as over.
  elapsed_ms_ += ms;
  if (on_sleep) on_sleep();
}

uint32_t SimOs::GetTickCount() {
  // Cut to 32 bits, so it wraps as the Windows counter does: a base of 0xFFFFFF00 plus 512 ms
  // gives 256.
  return static_cast<uint32_t>(tick_base_ + elapsed_ms_);
}

bool SimOs::GetProcessTimes(FileTime* creation, FileTime* exit,
                            FileTime* kernel, FileTime* user) {
  *creation = FileTime{0x12345678u, 0x01D00000u};
  *exit = FileTime{0, 0};
  *kernel = FileTime{static_cast<uint32_t>(kernel_100ns),
                     static_cast<uint32_t>(kernel_100ns >> 32)};
  *user = FileTime{static_cast<uint32_t>(user_100ns),
                   static_cast<uint32_t>(user_100ns >> 32)};
  return true;
}

bool SimOs::IsAbsolutePath(const char* name) {
  if (style_ == PathStyle::kPosix) return name[0] == '/';
  // Any name with a colon in second place counts, "C:file" included; a leading '/' does not. The
  // test for an empty name keeps name[1] from being read past the terminator.
  return name[0] == '\\' || (name[0] != '\0' && name[1] == ':');
}

char SimOs::PathSeparator() {
  return style_ == PathStyle::kPosix ? '/' : '\\';
}

bool SimOs::GetEnv(const char* name, char* buf, size_t size) {
  auto it = env_.find(name);
  if (it == env_.end()) return false;
  CopyOut(it->second, buf, size);
  return true;
}

void SimOs::WriteStdout(const char* text, size_t len) {
  // One element for each call, so the boundaries between writes can still be seen.
  out_.emplace_back(text, len);
}

}  // namespace orv
