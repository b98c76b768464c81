/*
 * Serves tape requests from memory by moving a position along a cartridge's list of records, one
 * record per data block or filemark. SimTape registers itself with a SimOs, maps handles to
 * drives, and looks each handle up through Find, which first lets a cartridge that has fallen due
 * drop in; Close is the exception. Requests that need a tape then ask the drive's Ready before
 * they touch the records. Position, media block size and pending media change belong to the drive,
 * so handles open on the same drive share them.
 */
#include "osapi/sim/sim_tape.h"

#include <algorithm>
#include <cstring>

#include "osapi/names.h"

namespace orv {

namespace {

bool SameName(const std::string& a, const char* b) {
  size_t n = std::strlen(b);
  if (a.size() != n) return false;
  for (size_t i = 0; i < n; ++i)
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  return true;
}

}  // namespace

uint64_t SimCartridge::used() const {
  uint64_t n = 0;
  for (const Record& r : records) n += r.data.size();
  return n;
}

size_t SimCartridge::blocks() const {
  return static_cast<size_t>(std::count_if(
      records.begin(), records.end(), [](const Record& r) { return !r.filemark; }));
}

size_t SimCartridge::filemarks() const { return records.size() - blocks(); }

// Counts i down over data blocks only: with records A, filemark, B, block(1) passes A, skips the
// mark and returns B. Past the end it returns a static empty string, so the reference stays valid.
const std::string& SimCartridge::block(size_t i) const {
  static const std::string kNone;
  for (const Record& r : records) {
    if (r.filemark) continue;
    if (i-- == 0) return r.data;
  }
  return kNone;
}

// --- SimTapeDrive ---------------------------------------------------------

void SimTapeDrive::Insert(SimCartridge* c) {
  loaded_ = c;
  pos_ = 0;
  change_pending_ = media_change_on_load;
}

bool SimTapeDrive::Load(SimCartridge* c) {
  if (loaded_) return false;
  Insert(c);
  return true;
}

void SimTapeDrive::LoadAt(SimCartridge* c, uint64_t at_ms) {
  pending_.push_back(Pending{c, at_ms});
}

SimCartridge* SimTapeDrive::Eject() {
  SimCartridge* c = loaded_;
  loaded_ = nullptr;
  // A change that was never reported goes with the cartridge, so the empty drive reports no media
  // instead.
  change_pending_ = false;
  return c;
}

// Replaces whatever was left in the magazine. The first cartridge goes in without
// stacker_delay_ms, which applies only after an unload.
void SimTapeDrive::SetStacker(std::vector<SimCartridge*> magazine) {
  magazine_.assign(magazine.begin(), magazine.end());
  if (!loaded_ && !magazine_.empty()) {
    Insert(magazine_.front());
    magazine_.pop_front();
  }
}

int SimTapeDrive::Count(const std::string& entry) const {
  return static_cast<int>(std::count(log_.begin(), log_.end(), entry));
}

// Loads at most one due cartridge, and only into an empty drive; the others stay queued however
// late they are. The first due entry in list order wins, not the one with the earliest time.
// Nothing runs this in the background: a due cartridge shows up in loaded() only after a request
// has ticked the drive.
void SimTapeDrive::Tick(uint64_t now_ms) {
  if (loaded_) return;
  for (size_t i = 0; i < pending_.size(); ++i) {
    if (pending_[i].at_ms <= now_ms) {
      Insert(pending_[i].cartridge);
      pending_.erase(pending_.begin() + static_cast<std::ptrdiff_t>(i));
      return;
    }
  }
}

// Asking uses up the media change: the first call after a load returns ERR_MEDIA_CHANGED and the
// next returns 0. Call it once per request, and only after the checks that should leave the change
// pending.
uint32_t SimTapeDrive::Ready() {
  if (!loaded_) return ERR_NO_MEDIA_IN_DRIVE;
  if (change_pending_) {
    change_pending_ = false;
    return ERR_MEDIA_CHANGED;
  }
  return 0;
}

// --- SimTape --------------------------------------------------------------

SimTape::SimTape(SimOs& os) : os_(os) { os_.SetTapeDevices(this); }

SimTape::~SimTape() { os_.SetTapeDevices(nullptr); }

SimTapeDrive& SimTape::AddDrive(const std::string& name) {
  // A deque keeps earlier elements in place as it grows, so references handed out here and the
  // drive pointers in open_ stay valid.
  drives_.emplace_back(name);
  SimTapeDrive& d = drives_.back();
  d.clock_ = &os_;
  // Copied once; a later change to params.DefaultBlockSize does not reach media_block.
  d.media_block = d.params.DefaultBlockSize;
  return d;
}

SimCartridge& SimTape::AddCartridge(const std::string& label,
                                    uint64_t capacity) {
  cartridges_.emplace_back();
  SimCartridge& c = cartridges_.back();
  c.label = label;
  c.capacity = capacity;
  return c;
}

SimTapeDrive* SimTape::drive(const std::string& name) {
  for (SimTapeDrive& d : drives_)
    if (SameName(d.name(), name.c_str())) return &d;
  return nullptr;
}

SimTape::OpenDrive* SimTape::Find(OsHandle h) {
  auto it = open_.find(h);
  if (it == open_.end()) return nullptr;
  it->second.drive->Tick(os_.elapsed_ms());
  return &it->second;
}

OsHandle SimTape::Open(const char* name, uint32_t access, uint32_t* error) {
  // SimOs sends only names that begin with \\.\ or //./ .
  const char* base = std::strlen(name) >= 4 ? name + 4 : name;
  for (SimTapeDrive& d : drives_) {
    if (!SameName(d.name(), base)) continue;
    d.log_.push_back("open");
    d.Tick(os_.elapsed_ms());
    ++d.open_handles_;
    OsHandle h = next_handle_++;
    // Opening succeeds on an empty drive too. Only the write right is remembered; Read makes no
    // access check.
    open_[h] = OpenDrive{&d, (access & OS_GENERIC_WRITE) != 0};
    return h;
  }
  *error = ERR_FILE_NOT_FOUND;
  return kInvalidHandle;
}

bool SimTape::Close(OsHandle h, uint32_t* error) {
  auto it = open_.find(h);
  if (it == open_.end()) {
    *error = ERR_INVALID_HANDLE;
    return false;
  }
  it->second.drive->log_.push_back("close");
  --it->second.drive->open_handles_;
  open_.erase(it);
  return true;
}

bool SimTape::Read(OsHandle h, void* buf, uint32_t count, uint32_t* done,
                   uint32_t* error) {
  OpenDrive* o = Find(h);
  if (!o) {
    *error = ERR_INVALID_HANDLE;
    return false;
  }
  SimTapeDrive& d = *o->drive;
  d.log_.push_back("read");
  if ((*error = d.Ready()) != 0) return false;
  std::vector<SimCartridge::Record>& recs = d.loaded_->records;
  if (d.pos_ >= recs.size()) {
    *error = ERR_NO_DATA_DETECTED;
    return false;
  }
  // The position moves before the record is judged, so a filemark or a block too long for the
  // buffer is passed over even though the read fails. The reference stays good because the list
  // itself is not changed.
  const SimCartridge::Record& r = recs[d.pos_++];
  if (r.filemark) {
    *error = ERR_FILEMARK_DETECTED;
    return false;
  }
  if (count < r.data.size()) {
    *error = ERR_INVALID_BLOCK_LENGTH;
    return false;
  }
  if (!r.data.empty()) std::memcpy(buf, r.data.data(), r.data.size());
  *done = static_cast<uint32_t>(r.data.size());
  return true;
}

bool SimTape::Write(OsHandle h, const void* buf, uint32_t count,
                    uint32_t* done, uint32_t* error) {
  OpenDrive* o = Find(h);
  if (!o) {
    *error = ERR_INVALID_HANDLE;
    return false;
  }
  SimTapeDrive& d = *o->drive;
  d.log_.push_back("write");
  if (!o->can_write) {
    *error = ERR_ACCESS_DENIED;
    return false;
  }
  if ((*error = d.Ready()) != 0) return false;
  SimCartridge& c = *d.loaded_;
  if (c.write_protected) {
    *error = ERR_WRITE_PROTECT;
    return false;
  }
  // Checked before the tape is cut, so a write of the wrong length leaves the records as they
  // were.
  if (d.media_block != 0 && count != d.media_block) {
    *error = ERR_INVALID_BLOCK_LENGTH;
    return false;
  }
  // Cut first, so that the space of overwritten records counts as room. With capacity 100, two
  // blocks of 40 and the position at 1, a write of 70 finds 40 used and 60 free, and is kept as a
  // block of 60 when eot_error is 0.
  c.records.resize(d.pos_);
  uint64_t used = c.used();
  // Guards the unsigned subtraction when the capacity is below what is already recorded.
  uint64_t room = used < c.capacity ? c.capacity - used : 0;
  uint32_t n = count;
  if (n > room) {
    if (d.eot_error != 0) {
      *error = d.eot_error;
      return false;
    }
    n = static_cast<uint32_t>(room);
  }
  // On a full tape a non-empty write succeeds with a count of 0 and adds no record. A write asked
  // for with count 0 does record an empty block, which is possible only with variable blocks.
  if (n > 0 || count == 0) {
    c.records.push_back(SimCartridge::Record{
        false, std::string(static_cast<const char*>(buf), n)});
    ++d.pos_;
  }
  *done = n;
  return true;
}

uint32_t SimTape::GetTapeStatus(OsHandle h) {
  OpenDrive* o = Find(h);
  if (!o) return ERR_INVALID_HANDLE;
  SimTapeDrive& d = *o->drive;
  d.log_.push_back("status");
  return d.Ready();
}

uint32_t SimTape::GetTapeParameters(OsHandle h, uint32_t op, uint32_t* size,
                                    void* info) {
  OpenDrive* o = Find(h);
  if (!o) return ERR_INVALID_HANDLE;
  SimTapeDrive& d = *o->drive;
  uint32_t error = 0;
  if (op == OS_GET_TAPE_MEDIA_INFORMATION) {
    d.log_.push_back("media");
    // The size is checked before Ready, so a query with too small a record gets the needed size
    // back and does not use up a pending media change.
    if (*size < kTapeParamsSize) {
      *size = kTapeParamsSize;
      return ERR_MORE_DATA;
    }
    if ((error = d.Ready()) != 0) return error;
    const SimCartridge& c = *d.loaded_;
    TapeMediaParams* m = static_cast<TapeMediaParams*>(info);
    uint64_t used = c.used();
    m->Capacity = static_cast<int64_t>(c.capacity);
    m->Remaining = static_cast<int64_t>(used < c.capacity ? c.capacity - used : 0);
    m->BlockSize = d.media_block;
    m->PartitionCount = 1;
    m->WriteProtected = c.write_protected ? 1 : 0;
    return 0;
  }
  if (op == OS_GET_TAPE_DRIVE_INFORMATION) {
    // Needs no tape: Ready is not asked, so this works on an empty drive and leaves a media change
    // pending.
    d.log_.push_back("drive");
    if (*size < kTapeParamsSize) {
      *size = kTapeParamsSize;
      return ERR_MORE_DATA;
    }
    *static_cast<TapeDriveParams*>(info) = d.params;
    return 0;
  }
  return ERR_INVALID_PARAMETER;
}

uint32_t SimTape::SetTapeParameters(OsHandle h, uint32_t op, const void* info) {
  OpenDrive* o = Find(h);
  if (!o) return ERR_INVALID_HANDLE;
  SimTapeDrive& d = *o->drive;
  if (op != OS_SET_TAPE_MEDIA_INFORMATION) return ERR_NOT_SUPPORTED;
  uint32_t bs = static_cast<const TapeSetMediaParams*>(info)->BlockSize;
  d.log_.push_back("set " + std::to_string(bs));
  uint32_t error = 0;
  if ((error = d.Ready()) != 0) return error;
  // Zero selects variable blocks and skips the limits. The size stays with the drive when the
  // cartridge is changed.
  if (bs != 0 &&
      (bs < d.params.MinimumBlockSize || bs > d.params.MaximumBlockSize))
    return ERR_INVALID_PARAMETER;
  d.media_block = bs;
  return 0;
}

uint32_t SimTape::WriteTapemark(OsHandle h, uint32_t type, uint32_t count,
                                bool immediate) {
  (void)immediate;
  OpenDrive* o = Find(h);
  if (!o) return ERR_INVALID_HANDLE;
  SimTapeDrive& d = *o->drive;
  d.log_.push_back("filemarks " + std::to_string(count));
  uint32_t error = 0;
  if (type == OS_TAPE_SETMARKS || type > OS_TAPE_LONG_FILEMARKS) return ERR_NOT_SUPPORTED;
  if (!o->can_write) return ERR_ACCESS_DENIED;
  if ((error = d.Ready()) != 0) return error;
  SimCartridge& c = *d.loaded_;
  if (c.write_protected) return ERR_WRITE_PROTECT;
  // Like a data write, marks discard what followed the position, even when count is 0. They carry
  // no data, so they use none of the capacity and fit on a full tape.
  c.records.resize(d.pos_);
  for (uint32_t i = 0; i < count; ++i)
    c.records.push_back(SimCartridge::Record{true, std::string()});
  d.pos_ += count;
  return 0;
}

uint32_t SimTape::PrepareTape(OsHandle h, uint32_t op, bool immediate) {
  (void)immediate;
  OpenDrive* o = Find(h);
  if (!o) return ERR_INVALID_HANDLE;
  SimTapeDrive& d = *o->drive;
  if (op == OS_TAPE_UNLOAD) {
    d.log_.push_back("unload");
    // Looks at loaded_ rather than Ready, so an unreported media change does not stop an unload.
    if (!d.loaded_) return ERR_NO_MEDIA_IN_DRIVE;
    d.ejected_.push_back(d.Eject());
    if (!d.magazine_.empty()) {
      // Put at the front so that the stacker's cartridge goes in ahead of a LoadAt one when both
      // are due.
      d.pending_.insert(d.pending_.begin(),
                        SimTapeDrive::Pending{d.magazine_.front(),
                                              os_.elapsed_ms() + d.stacker_delay_ms});
      d.magazine_.pop_front();
      // With a delay of 0 the next cartridge is due already and is loaded before this request
      // returns.
      d.Tick(os_.elapsed_ms());
    }
    return 0;
  }
  if (op == OS_TAPE_LOAD) {
    d.log_.push_back("load");
    // Moves no cartridge; it only reports whether one is ready, and uses up a pending media change
    // as other requests do.
    return d.Ready();
  }
  return ERR_NOT_SUPPORTED;
}

}  // namespace orv
