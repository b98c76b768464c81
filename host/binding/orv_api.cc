/*
 * Loads the library by path and looks up its exported names as typed function pointers. LoadOrvApi
 * runs Resolve once for each entry and hands the table over only when all were found.
 */
#include "binding/orv_api.h"

#include "platform/platform.h"

namespace orvhost {
namespace {

template <typename Fn>
bool Resolve(void* lib, const char* name, Fn* out, std::string* error) {
  void* sym = FindSymbol(lib, name);
  if (!sym) {
    *error = std::string("the library does not export ") + name;
    return false;
  }
  *out = reinterpret_cast<Fn>(sym);
  return true;
}

}  // namespace

std::string DefaultLibraryPath() {
  return ExecutableDir() + PathSeparator() + LibraryFileName();
}

bool LoadOrvApi(const std::string& path, OrvApi* api, std::string* error) {
  std::string why;
  void* lib = LoadSharedLibrary(path, &why);
  if (!lib) {
    *error = "cannot load " + path + ": " + why;
    return false;
  }
  // Filled in a local first, so *api keeps its old contents when an entry is missing. The chain
  // stops at the first failure, whose message then gets the path in front.
  OrvApi a;
  if (!Resolve(lib, "orv_open", &a.open, error) ||
      !Resolve(lib, "orv_close", &a.close, error) ||
      !Resolve(lib, "orv_read", &a.read, error) ||
      !Resolve(lib, "orv_write", &a.write, error) ||
      !Resolve(lib, "orv_queryapi", &a.queryapi, error) ||
      !Resolve(lib, "orv_register_format_string", &a.register_format, error) ||
      !Resolve(lib, "orv_register_info_callback", &a.register_info, error) ||
      !Resolve(lib, "orv_register_cancelled", &a.register_cancelled, error) ||
      !Resolve(lib, "orv_get_last_error", &a.get_last_error, error)) {
    *error = path + ": " + *error;
    return false;
  }
  *api = a;
  return true;
}

// Bytes after the new terminator stay as they were.
void ClearError(ErrorInfo* err) {
  err->length = 0;
  err->text[0] = '\0';
}

}  // namespace orvhost
