// Tape tests: a SimOs with one simulated drive \\.\Tape0, numbered
// cartridges, a scriptable operator, and stripe handles built from archive
// device strings for the unit tests of the internal operations.
#ifndef ORV_TESTS_SUPPORT_TAPE_FIXTURE_H
#define ORV_TESTS_SUPPORT_TAPE_FIXTURE_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "api/archdev.h"
#include "api/stripe_setup.h"
#include "diag/ioprof.h"
#include "handle/stripe_handle.h"
#include "osapi/sim/sim_tape.h"
#include "support/fixtures.h"

namespace orvtest {

constexpr uint64_t kHangGuardMs = 24ull * 3600 * 1000;
constexpr const char* kTape0 = "\\\\.\\Tape0";

// "devname=\\.\Tape0;dbtype=KTXn;" followed by extra.
inline std::string TapeArchdev(const std::string& extra) {
  return std::string("devname=") + kTape0 + ";dbtype=KTXn;" + extra;
}

class TapeTest : public SimTest {
 protected:
  TapeTest() : tapes(sim), drive(tapes.AddDrive("Tape0")) {
    // A wait that nobody ends would run forever on the virtual clock.
    host.cancel = [this] { return sim.elapsed_ms() > kHangGuardMs; };
  }
  ~TapeTest() override {
    for (orv::StripeHandle* h : handles_) {
      orv::FreeIoProfile(h);
      delete h;
    }
  }

  // Cartridges 1..n, each holding `capacity` bytes of data.
  void AddCartridges(int n, uint64_t capacity = uint64_t(1) << 30) {
    for (int i = 0; i < n; ++i)
      carts.push_back(
          &tapes.AddCartridge("cart" + std::to_string(carts.size() + 1), capacity));
  }

  // The operator: at every notice 9234 takes out whatever the drive holds
  // and loads the cartridge of the wanted volume, delay_ms after the
  // notice on the virtual clock (0: at once). A volume without a
  // cartridge is not loaded.
  void OperatorServes(uint64_t delay_ms = 0) {
    host.on_notice = [this, delay_ms](const Message& m) {
      if (m.id != 9234) return;
      size_t n = static_cast<size_t>(std::stoi(m.args.at(0)));
      ++operator_calls;
      if (n == 0 || n > carts.size()) return;
      if (drive.loaded()) drive.Eject();
      if (delay_ms == 0)
        drive.Load(carts[n - 1]);
      else
        drive.LoadAt(carts[n - 1], sim.elapsed_ms() + delay_ms);
    };
  }

  // A handle configured from an archive device string, not yet opened.
  orv::StripeHandle* Handle(const std::string& archdev, int stripe = 0) {
    orv::StripeHandle* h = orv::InitHandle(new orv::StripeHandle);
    handles_.push_back(h);
    h->stripe = stripe;
    h->errinfo = &err;
    EXPECT_EQ(orv::ParseArchdev(h, archdev.c_str()), 0) << archdev;
    orv::DetectMediaKind(h);
    return h;
  }

  orv::SimTape tapes;
  orv::SimTapeDrive& drive;
  std::vector<orv::SimCartridge*> carts;
  int operator_calls = 0;

 private:
  std::vector<orv::StripeHandle*> handles_;
};

}  // namespace orvtest

#endif  // ORV_TESTS_SUPPORT_TAPE_FIXTURE_H
