#include "api/stripe_setup.h"

#include <cstdint>
#include <cstring>
#include <new>

#include "api/archdev.h"
#include "diag/ioprof.h"
#include "handle/handle_list.h"
#include "media/media.h"

namespace orv {

namespace {

// A decimal environment value, read whole however long it is: a value that
// fills the buffer is read again into a larger one.
bool ReadEnvDecimal(const char* name, int32_t* value) {
  Os* os = CurrentOs();
  char small[256];
  if (!os->GetEnv(name, small, sizeof small)) return false;
  if (std::strlen(small) < sizeof small - 1) {
    *value = ReadDecimal(small);
    return true;
  }
  for (size_t size = 4096; size <= (size_t(1) << 26); size *= 4) {
    char* big = new (std::nothrow) char[size];
    if (!big) break;
    bool whole = os->GetEnv(name, big, size) && std::strlen(big) < size - 1;
    if (whole) *value = ReadDecimal(big);
    delete[] big;
    if (whole) return true;
  }
  // Too long to hold: read what fits.
  *value = ReadDecimal(small);
  return true;
}

}  // namespace

StripeHandle* InitHandle(StripeHandle* h) {
  // Zeroing the whole record also clears blockbuf, so no stale memory can
  // reach a volume as the padding of a short tape block.
  std::memset(static_cast<void*>(h), 0, sizeof *h);
  h->device = kInvalidHandle;
  h->devname[0] = '\0';
  h->stripe = -1;
  h->capacity = 0;
  h->stacker = 0;
  h->io_status = ST_OK;
  h->tape_no = 1;
  h->label_stripe = -1;
  h->last_error = 0;
  h->os_error = 0;
  h->media_kind = MEDIA_TAPE;
  h->blocksize = ORV_DEFAULT_BLOCKSIZE;
  h->reqfreekb = 8;
  h->attended = 1;
  h->dbgflags = kDefaultDbgFlags;
  h->nvols = h->stacker;
  ResetVolumeRead(h);

  int32_t value = 0;
  if (ReadEnvDecimal("ORVDBG", &value)) h->dbgflags = static_cast<uint32_t>(value);
  int32_t samples = 0;
  ReadEnvDecimal("ORVIOPROF", &samples);
  AllocIoProfile(h, samples);
  return h;
}

void ReleaseHandle(StripeHandle* h) {
  EndIoProfile(h);
  HandleListRemove(h);
  ::operator delete(static_cast<void*>(h));
}

}  // namespace orv
