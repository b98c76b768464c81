// orvhost as shipped: a run has no test hooks.
#include "binding/run_state.h"

namespace orvhost {

void AddRunHooks(RunState*) {}

}  // namespace orvhost
