// The simulated machine the library targets run on: a SimOs with a
// working folder C:\fz and one tape drive \\.\Tape0, installed for the
// life of the object, and host callbacks that format each message as its
// id, serve an operator when asked to, and cancel a wait that nobody
// would end.
#ifndef ORV_FUZZ_SIM_ENV_H
#define ORV_FUZZ_SIM_ENV_H

#include <string>
#include <vector>

#include "check.h"
#include "osapi/os.h"
#include "osapi/sim/sim_os.h"
#include "osapi/sim/sim_tape.h"

namespace orvfuzz {

constexpr const char* kFolder = "C:\\fz";
constexpr const char* kTapeName = "\\\\.\\Tape0";

class SimEnv {
 public:
  SimEnv();
  ~SimEnv();
  SimEnv(const SimEnv&) = delete;
  SimEnv& operator=(const SimEnv&) = delete;

  orv::SimOs sim;
  orv::SimTape tapes;
  orv::SimTapeDrive& drive;
  // Cartridges by volume number (from 1) for the operator.
  std::vector<orv::SimCartridge*> carts;
  // At each request for a volume, put its cartridge in the drive.
  bool operator_serves = false;
  // Cancel polls so far; past kPollLimit (or a virtual day) every poll
  // answers "cancel".
  int polls = 0;
  static constexpr int kPollLimit = 200;

 private:
  orv::ScopedOs guard_;
};

}  // namespace orvfuzz

#endif
