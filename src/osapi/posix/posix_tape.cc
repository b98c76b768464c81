// Tape drives on Linux. Until the SCSI tape driver binding lands, a tape
// name opens nothing and every tape request answers "not supported".
#include "osapi/posix/posix_os.h"

namespace orv {

OsHandle PosixOs::OpenTape(const char* name, uint32_t access,
                           uint32_t* error) {
  (void)name;
  (void)access;
  *error = ERR_NOT_SUPPORTED;
  return kInvalidHandle;
}

uint32_t PosixOs::GetTapeStatus(OsHandle) { return ERR_NOT_SUPPORTED; }
uint32_t PosixOs::GetTapeParameters(OsHandle, uint32_t, uint32_t*, void*) {
  return ERR_NOT_SUPPORTED;
}
uint32_t PosixOs::SetTapeParameters(OsHandle, uint32_t, const void*) {
  return ERR_NOT_SUPPORTED;
}
uint32_t PosixOs::WriteTapemark(OsHandle, uint32_t, uint32_t, bool) {
  return ERR_NOT_SUPPORTED;
}
uint32_t PosixOs::PrepareTape(OsHandle, uint32_t, bool) {
  return ERR_NOT_SUPPORTED;
}

}  // namespace orv
