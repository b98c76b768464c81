// Simulated tape drives for SimOs.
//
// A cartridge keeps what is written to it as records: data blocks with
// their own lengths, and filemarks. It holds `capacity` bytes of data; a
// write that does not fit comes back short (the part that fits is kept as
// a short block), or fails with `eot_error` when that is set. A drive has
// a loaded cartridge or none, a position on it, a media block size, the
// limits and flags its drive query reports, and a stacker magazine from
// which the next cartridge drops in when the current one is unloaded.
//
// Transfers, as a fixed-block drive does them:
//  - a ReadFile returns one block: a count of at least the block's length
//    gets the block (a short block gives a short count); a smaller count
//    fails with ERR_INVALID_BLOCK_LENGTH and passes over the block; a
//    filemark fails with ERR_FILEMARK_DETECTED and is passed over; the end
//    of the recorded data fails with ERR_NO_DATA_DETECTED;
//  - a WriteFile writes one block and must be exactly the media block size
//    (any size while that is 0, variable blocks), else
//    ERR_INVALID_BLOCK_LENGTH; writing discards whatever followed the
//    position;
//  - GetTapeStatus is 0 with a cartridge loaded, ERR_NO_MEDIA_IN_DRIVE
//    without one, and ERR_MEDIA_CHANGED once after a load when the drive is
//    set to report it; every request that needs a tape answers the same way;
//  - PrepareTape(TAPE_UNLOAD) rewinds and ejects the cartridge into the
//    drive's output bin.
// Every request is logged per drive, so tests can check what was asked;
// failures beyond these come from a FaultOs over the SimOs (targets match
// the drive's name).
#ifndef ORV_OSAPI_SIM_SIM_TAPE_H
#define ORV_OSAPI_SIM_SIM_TAPE_H

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "osapi/os.h"
#include "osapi/sim/sim_os.h"

namespace orv {

struct SimCartridge {
  struct Record {
    bool filemark;
    std::string data;
  };
  std::string label;
  uint64_t capacity = uint64_t(1) << 30;  // bytes of data the tape holds
  bool write_protected = false;
  std::vector<Record> records;

  uint64_t used() const;  // data bytes recorded
  size_t blocks() const;
  size_t filemarks() const;
  // The data of block i, counting data blocks only (filemarks skipped).
  const std::string& block(size_t i) const;
};

class SimTapeDrive {
 public:
  explicit SimTapeDrive(std::string name) : name_(std::move(name)) {}

  // --- configuration ---------------------------------------------------
  // What the drive information query reports; the block-size limits are
  // also enforced by SetTapeParameters.
  TapeDriveParams params{0, 0, 0, 0, 65536, 262144, 1, 1, 0, 0, 0};
  // The media block size; starts at params.DefaultBlockSize when added.
  uint32_t media_block = 65536;
  // Report ERR_MEDIA_CHANGED to the first request after every load.
  bool media_change_on_load = false;
  // A write beyond the end of the tape fails with this code, writing
  // nothing, instead of coming back short.
  uint32_t eot_error = 0;
  // Milliseconds (on the SimOs clock) between an unload and the stacker's
  // next cartridge being ready.
  uint64_t stacker_delay_ms = 0;

  // --- the operator ----------------------------------------------------
  // Puts a cartridge in at the start of the tape; false when one is in.
  bool Load(SimCartridge* c);
  // The cartridge drops in once the SimOs clock reaches at_ms.
  void LoadAt(SimCartridge* c, uint64_t at_ms);
  // Takes the cartridge out without rewinding (null when empty).
  SimCartridge* Eject();
  // The stacker's magazine, loaded in order; the first goes in at once
  // when the drive is empty.
  void SetStacker(std::vector<SimCartridge*> magazine);

  // --- inspection ------------------------------------------------------
  const std::string& name() const { return name_; }
  SimCartridge* loaded() const { return loaded_; }
  size_t position() const { return pos_; }
  size_t magazine_left() const { return magazine_.size(); }
  // Cartridges unloaded by PrepareTape, in order.
  const std::vector<SimCartridge*>& ejected() const { return ejected_; }
  int open_handles() const { return open_handles_; }
  // Requests in order: "open", "close", "status", "media", "drive",
  // "set <n>", "read", "write", "filemarks <n>", "unload", "load".
  const std::vector<std::string>& log() const { return log_; }
  int Count(const std::string& entry) const;
  void ClearLog() { log_.clear(); }

 private:
  friend class SimTape;
  struct Pending {
    SimCartridge* cartridge;
    uint64_t at_ms;
  };
  void Insert(SimCartridge* c);
  void Tick(uint64_t now_ms);
  // 0 when a tape is there and ready, else the code a request gets.
  uint32_t Ready();

  std::string name_;
  SimCartridge* loaded_ = nullptr;
  size_t pos_ = 0;
  bool change_pending_ = false;
  std::deque<SimCartridge*> magazine_;
  std::vector<Pending> pending_;
  std::vector<SimCartridge*> ejected_;
  int open_handles_ = 0;
  std::vector<std::string> log_;
  const SimOs* clock_ = nullptr;
};

// The drives of one SimOs. Installs itself in the SimOs for its lifetime.
class SimTape : public SimTapeDevices {
 public:
  explicit SimTape(SimOs& os);
  ~SimTape() override;
  SimTape(const SimTape&) = delete;
  SimTape& operator=(const SimTape&) = delete;

  // A drive reached as \\.\<name> and //./<name> (case ignored).
  SimTapeDrive& AddDrive(const std::string& name);
  SimCartridge& AddCartridge(const std::string& label,
                             uint64_t capacity = uint64_t(1) << 30);
  SimTapeDrive* drive(const std::string& name);

  // --- SimTapeDevices --------------------------------------------------
  OsHandle Open(const char* name, uint32_t access, uint32_t* error) override;
  bool Read(OsHandle h, void* buf, uint32_t count, uint32_t* done,
            uint32_t* error) override;
  bool Write(OsHandle h, const void* buf, uint32_t count, uint32_t* done,
             uint32_t* error) override;
  bool Close(OsHandle h, uint32_t* error) override;
  uint32_t GetTapeStatus(OsHandle h) override;
  uint32_t GetTapeParameters(OsHandle h, uint32_t op, uint32_t* size,
                             void* info) override;
  uint32_t SetTapeParameters(OsHandle h, uint32_t op,
                             const void* info) override;
  uint32_t WriteTapemark(OsHandle h, uint32_t type, uint32_t count,
                         bool immediate) override;
  uint32_t PrepareTape(OsHandle h, uint32_t op, bool immediate) override;

 private:
  struct OpenDrive {
    SimTapeDrive* drive;
    bool can_write;
  };
  // The drive behind a handle, its clock moved on; null when not open.
  OpenDrive* Find(OsHandle h);

  SimOs& os_;
  std::deque<SimTapeDrive> drives_;
  std::deque<SimCartridge> cartridges_;
  std::map<OsHandle, OpenDrive> open_;
  OsHandle next_handle_ = 1;
};

}  // namespace orv

#endif  // ORV_OSAPI_SIM_SIM_TAPE_H
