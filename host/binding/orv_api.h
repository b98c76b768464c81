// The library's nine entry points, found at run time in a loaded liborvbr.
#ifndef ORVHOST_ORV_API_H
#define ORVHOST_ORV_API_H

#include <string>

#include "orvbr.h"

namespace orvhost {

struct OrvApi {
  decltype(&::orv_open) open = nullptr;
  decltype(&::orv_close) close = nullptr;
  decltype(&::orv_read) read = nullptr;
  decltype(&::orv_write) write = nullptr;
  decltype(&::orv_queryapi) queryapi = nullptr;
  decltype(&::orv_register_format_string) register_format = nullptr;
  decltype(&::orv_register_info_callback) register_info = nullptr;
  decltype(&::orv_register_cancelled) register_cancelled = nullptr;
  decltype(&::orv_get_last_error) get_last_error = nullptr;
};

// The library beside the executable.
std::string DefaultLibraryPath();

// Loads the library at `path` and resolves all nine entry points. On
// failure returns false with a message in *error.
bool LoadOrvApi(const std::string& path, OrvApi* api, std::string* error);

// Empties an error record before a call, so that what it holds after is
// that call's report.
void ClearError(ErrorInfo* err);

}  // namespace orvhost

#endif
