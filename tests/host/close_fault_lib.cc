// A stand-in for liborvbr that hands every call to the real library
// beside it and makes each orv_close report the failure of a trailer that
// could not be written, as ORV_CLOSE_FAULT says: "text" the way older
// libraries did (the reason in ErrorInfo, result 0), "result" the way the
// library does now (the reason and -1). The backup must fail either way.
#define ORVBR_BUILDING
#include "orvbr.h"
#include "binding/orv_api.h"

#include <cstdlib>
#include <cstring>
#include <string>

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace {

// The real library's entry points, as orvhost holds them.
using Real = orvhost::OrvApi;

void Anchor() {}

template <typename Fn>
void Find(void* lib, const char* name, Fn* out) {
#ifdef _WIN32
  *out = reinterpret_cast<Fn>(
      reinterpret_cast<void*>(::GetProcAddress(static_cast<HMODULE>(lib), name)));
#else
  *out = reinterpret_cast<Fn>(::dlsym(lib, name));
#endif
  if (!*out) std::abort();
}

const Real& R() {
  static const Real real = [] {
    Real r;
    std::string self;
#ifdef _WIN32
    HMODULE me = nullptr;
    char path[MAX_PATH];
    ::GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                             GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                         reinterpret_cast<LPCSTR>(&Anchor), &me);
    DWORD n = ::GetModuleFileNameA(me, path, sizeof path);
    self.assign(path, n);
    self = self.substr(0, self.find_last_of("\\/") + 1) + "liborvbr.dll";
    void* lib = ::LoadLibraryA(self.c_str());
#else
    Dl_info info;
    if (!::dladdr(reinterpret_cast<void*>(&Anchor), &info) || !info.dli_fname)
      std::abort();
    self = info.dli_fname;
    self = self.substr(0, self.rfind('/') + 1) + "liborvbr.so";
    void* lib = ::dlopen(self.c_str(), RTLD_NOW | RTLD_LOCAL);
#endif
    if (!lib) std::abort();
    Find(lib, "orv_open", &r.open);
    Find(lib, "orv_close", &r.close);
    Find(lib, "orv_read", &r.read);
    Find(lib, "orv_write", &r.write);
    Find(lib, "orv_queryapi", &r.queryapi);
    Find(lib, "orv_register_format_string", &r.register_format);
    Find(lib, "orv_register_info_callback", &r.register_info);
    Find(lib, "orv_register_cancelled", &r.register_cancelled);
    Find(lib, "orv_get_last_error", &r.get_last_error);
    return r;
  }();
  return real;
}

}  // namespace

extern "C" {

ORV_API void* ORV_CALL orv_open(int stripe, OrvBackupRequest* req, int mode,
                                OrvErrorInfo* err, int reserved) {
  return R().open(stripe, req, mode, err, reserved);
}

ORV_API int ORV_CALL orv_close(void* h, int flag, OrvErrorInfo* err) {
  int rc = R().close(h, flag, err);
  const char* mode = std::getenv("ORV_CLOSE_FAULT");
  if (rc != 0 || !mode || !err) return rc;
  static const char kText[] = "writing the EOF trailer failed (injected)";
  std::memcpy(err->text, kText, sizeof kText);
  err->length = static_cast<int32_t>(sizeof kText - 1);
  return std::strcmp(mode, "result") == 0 ? -1 : 0;
}

ORV_API int ORV_CALL orv_read(void* h, void* buf, int len, OrvErrorInfo* err,
                              int reserved) {
  return R().read(h, buf, len, err, reserved);
}

ORV_API int ORV_CALL orv_write(void* h, const void* buf, int len, OrvErrorInfo* err,
                               int reserved) {
  return R().write(h, buf, len, err, reserved);
}

ORV_API char* ORV_CALL orv_queryapi(OrvApiInfo* info) { return R().queryapi(info); }

ORV_API orv_format_fn ORV_CALL orv_register_format_string(orv_format_fn fn) {
  return R().register_format(fn);
}

ORV_API orv_info_fn ORV_CALL orv_register_info_callback(orv_info_fn fn) {
  return R().register_info(fn);
}

ORV_API orv_cancel_fn ORV_CALL orv_register_cancelled(orv_cancel_fn fn) {
  return R().register_cancelled(fn);
}

ORV_API int ORV_CALL orv_get_last_error(void* h) { return R().get_last_error(h); }

}  // extern "C"
