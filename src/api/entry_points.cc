// The nine exported functions. No exception and no C++ type crosses them.
#include <cstdio>
#include <cstring>
#include <new>

#include "api/archdev.h"
#include "api/stripe_setup.h"
#include "diag/trace.h"
#include "handle/handle_list.h"
#include "handle/stripe_handle.h"
#include "orvbr.h"
#include "report/report.h"
#include "volume/volume.h"

using namespace orv;

namespace {

void* OpenStripe(int stripe, BackupRequest* req, int mode, ErrorInfo* err) {
  void* mem = ::operator new(sizeof(StripeHandle), std::nothrow);
  if (!mem) return nullptr;
  StripeHandle* h = InitHandle(static_cast<StripeHandle*>(mem));
  HandleListAppend(h);

  // A request without a usable archive device string for this stripe is
  // refused like a bad string, and so is a stripe number that the volume
  // serial cannot carry.
  const char* archdev = nullptr;
  if (req && req->archdev && stripe >= 0 && stripe <= kMaxStripe)
    archdev = req->archdev[stripe];

  char shown[128];
  std::snprintf(shown, sizeof shown, "%s", archdev ? archdev : "");
  trace("Stripe %d ********** Initializing new handle **********\n", stripe);
  trace("Stripe %d archdev str %s\n", stripe, shown);

  h->errinfo = err;
  h->stripe = stripe;
  if (h->profile.refused != 0)
    ORV_TRACE(h, DBG_GEN,
              "Stripe %d ORVIOPROF %d is more than %d samples: profiling off\n",
              h->stripe, h->profile.refused, kMaxIoProfSamples);
  if (h->profile.trimmed != 0 && h->profile.samples != 0)
    ORV_TRACE(h, DBG_GEN,
              "Stripe %d ORVIOPROF %d is more than the profile memory left: "
              "%d samples per summary\n",
              h->stripe, h->profile.trimmed, h->profile.samples);
  if (h->profile.trimmed != 0 && h->profile.samples == 0)
    ORV_TRACE(h, DBG_GEN,
              "Stripe %d ORVIOPROF %d is more than the profile memory left: "
              "profiling off\n",
              h->stripe, h->profile.trimmed);
  if (!archdev || ParseArchdev(h, archdev) != 0) {
    report_error(h, ORV_MSG_BAD_ARCHDEV);
    ReleaseHandle(h);
    return nullptr;
  }
  DetectMediaKind(h);
  if (OpenDevice(h, mode) < 0) {
    CloseDevice(h, 0);
    ReleaseHandle(h);
    return nullptr;
  }
  void* token = HandleToken(h);
  HandleListRelease(h);
  return token;
}

// Closes the device without letting its reports replace the one the host
// must see.
void CloseQuietly(StripeHandle* h) {
  KeepReport keep(h);
  CloseDevice(h, 0);
}

// A 0 promises a whole stripe on durable media: every byte accepted, the
// EOF trailer after it, and (on disk) the last volume synced.
int CloseStripe(StripeHandle* h, int flag, ErrorInfo* err) {
  h->errinfo = err;
  if (h->broken) {
    // A failed switch, or a record torn by a failed write, left no volume
    // to end: the stripe is incomplete on its media, which a written
    // stripe's close must not hide. Nothing more is written and nothing
    // is waited for.
    CloseQuietly(h);
    int failed = h->rw_mode == 1 || flag < -1 || flag > 0;
    if (failed) report_again(h);
    ReleaseHandle(h);
    return failed ? -1 : 0;
  }
  // Without its EOF trailer the end of the stripe is not on the media.
  bool no_trailer = h->rw_mode == 1 && WriteEofLabels(h) < 0;
  if (flag < -1 || flag > 0) {
    report_error(h, ORV_MSG_BAD_CLOSE_FLAG);
    // Close the device all the same, without filemarks, so that no OS
    // handle outlives the stripe; the flag error stays the one reported.
    CloseQuietly(h);
    ReleaseHandle(h);
    return -1;
  }
  int r;
  if (no_trailer) {
    // The trailer's message stays the one the host sees.
    CloseQuietly(h);
    r = -1;
  } else {
    r = h->rw_mode == 1 ? CloseWrittenVolume(h) : CloseDevice(h, 0);
  }
  ReleaseHandle(h);
  return r >= 0 ? 0 : -1;
}

// A token the list does not hold, or one another call is using: refused
// with the id of the call and the system's text for the reason.
int Refuse(ErrorInfo* err, int id, Lookup why) {
  SysErrorText text(why == Lookup::kBusy ? ERR_BUSY : ERR_INVALID_HANDLE);
  report_error_to(err, id, "", text.c_str());
  return -1;
}

// Bad lengths and buffers: the transfer is refused and the handle stays
// usable.
bool BadTransfer(StripeHandle* h, const void* buf, int len, int id) {
  if (len >= 0 && (buf || len == 0)) return false;
  ReportOsError(h, id, ERR_INVALID_PARAMETER);
  return true;
}

template <typename Loop>
int Transfer(void* token, ErrorInfo* err, int id, const void* buf, int len,
             Loop loop) {
  Lookup why;
  StripeHandle* h = HandleListAcquire(token, &why);
  if (!h) return Refuse(err, id, why);
  h->errinfo = err;
  int r;
  if (h->broken) {
    report_again(h);
    r = -1;
  } else if (BadTransfer(h, buf, len, id)) {
    r = -1;
  } else {
    r = loop(h);
  }
  HandleListRelease(h);
  return r;
}

// No exception crosses the C boundary: one that escapes is the call's
// failure.
template <typename R, typename F>
R NoThrow(R failed, F f) {
  try {
    return f();
  } catch (...) {
    return failed;
  }
}

}  // namespace

extern "C" {

ORV_API void* ORV_CALL orv_open(int stripe, BackupRequest* req, int mode,
                                ErrorInfo* err, int reserved) {
  (void)reserved;
  return NoThrow<void*>(nullptr, [&] { return OpenStripe(stripe, req, mode, err); });
}

ORV_API int ORV_CALL orv_close(void* h, int flag, ErrorInfo* err) {
  return NoThrow(-1, [&] {
    Lookup why;
    StripeHandle* sh = HandleListTake(h, &why);
    return sh ? CloseStripe(sh, flag, err) : Refuse(err, ORV_MSG_CLOSE_FAILED, why);
  });
}

ORV_API int ORV_CALL orv_read(void* h, void* buf, int len, ErrorInfo* err,
                              int reserved) {
  (void)reserved;
  return NoThrow(-1, [&] {
    return Transfer(h, err, ORV_MSG_READ_FAILED, buf, len,
                    [&](StripeHandle* sh) { return ReadLoop(sh, buf, len); });
  });
}

ORV_API int ORV_CALL orv_write(void* h, const void* buf, int len,
                               ErrorInfo* err, int reserved) {
  (void)reserved;
  return NoThrow(-1, [&] {
    return Transfer(h, err, ORV_MSG_WRITE_FAILED, buf, len,
                    [&](StripeHandle* sh) { return WriteLoop(sh, buf, len); });
  });
}

ORV_API char* ORV_CALL orv_queryapi(ApiInfo* info) {
  if (!info) return nullptr;
  static const char kName[] = "ORVANE BACKUP/RESTORE API";
  info->first = 0x20001;
  info->second = 1;
  std::memset(info->name, 0, sizeof info->name);
  std::memcpy(info->name, kName, sizeof kName);
  info->last = 0x7FFFFFFF;
  return info->name;
}

ORV_API orv_format_fn ORV_CALL orv_register_format_string(orv_format_fn fn) {
  return SetFormatCallback(fn);
}

ORV_API orv_info_fn ORV_CALL orv_register_info_callback(orv_info_fn fn) {
  return SetInfoCallback(fn);
}

ORV_API orv_cancel_fn ORV_CALL orv_register_cancelled(orv_cancel_fn fn) {
  return SetCancelCallback(fn);
}

ORV_API int ORV_CALL orv_get_last_error(void* h) {
  return HandleListLastError(h);
}

}  // extern "C"
