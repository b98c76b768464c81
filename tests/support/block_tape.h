// A tape double for transfer tests: one drive whose cartridge keeps every
// block exactly as written. Writes can come back short after `room` blocks
// (the end of the tape) or fail with a code.
#ifndef ORV_TESTS_SUPPORT_BLOCK_TAPE_H
#define ORV_TESTS_SUPPORT_BLOCK_TAPE_H

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "osapi/sim/sim_os.h"

namespace orvtest {

class BlockTape : public orv::SimTapeDevices {
 public:
  std::vector<std::string> blocks;
  size_t pos = 0;                 // the next block to read
  size_t room = SIZE_MAX;         // blocks written whole; later ones half
  int fail_writes = 0;            // writes still to fail with fail_code
  uint32_t fail_code = 0;
  int writes = 0;

  orv::OsHandle Open(const char*, uint32_t, uint32_t*) override { return 1; }
  bool Read(orv::OsHandle, void* buf, uint32_t count, uint32_t* done,
            uint32_t* error) override {
    if (pos >= blocks.size()) {
      *error = orv::ERR_NO_DATA_DETECTED;
      return false;
    }
    const std::string& b = blocks[pos++];
    *done = count < b.size() ? count : static_cast<uint32_t>(b.size());
    std::memcpy(buf, b.data(), *done);
    return true;
  }
  bool Write(orv::OsHandle, const void* buf, uint32_t count, uint32_t* done,
             uint32_t* error) override {
    ++writes;
    if (fail_writes > 0) {
      --fail_writes;
      *error = fail_code;
      return false;
    }
    uint32_t n = blocks.size() < room ? count : count / 2;
    blocks.emplace_back(static_cast<const char*>(buf), n);
    *done = n;
    return true;
  }
  bool Close(orv::OsHandle, uint32_t*) override { return true; }
  uint32_t GetTapeStatus(orv::OsHandle) override { return 0; }
  uint32_t GetTapeParameters(orv::OsHandle, uint32_t, uint32_t*, void*) override {
    return orv::ERR_NOT_SUPPORTED;
  }
  uint32_t SetTapeParameters(orv::OsHandle, uint32_t, const void*) override {
    return orv::ERR_NOT_SUPPORTED;
  }
  uint32_t WriteTapemark(orv::OsHandle, uint32_t, uint32_t, bool) override { return 0; }
  uint32_t PrepareTape(orv::OsHandle, uint32_t, bool) override { return 0; }
};

}  // namespace orvtest

#endif
