#include "binding/stop.h"

namespace orvhost {

void Stop::NoteInterrupt(const char* name) {
  const char* none = nullptr;
  interrupt_name_.compare_exchange_strong(none, name);
  interrupted_ = true;
  cancel_ = true;
}

void Stop::ClearFailure() {
  cancel_ = false;
  // An interrupt that came meanwhile is not lost.
  if (interrupted_) cancel_ = true;
}

const char* Stop::InterruptName() const {
  const char* n = interrupt_name_;
  return n ? n : "Ctrl-C";
}

}  // namespace orvhost
