// The Linux SCSI tape binding of PosixOs: \\.\TapeN and //./TapeN open the
// non-rewinding device /dev/nstN, and the tape requests go to the st
// driver's mtio ioctls, answered in the shape and with the codes of the
// Win32 tape calls. The driver calls sit behind PosixTapeSys so that the
// translation can be exercised without a drive (a PosixOs made with
// another PosixTapeSys).
#ifndef ORV_OSAPI_POSIX_POSIX_TAPE_H
#define ORV_OSAPI_POSIX_POSIX_TAPE_H

#include <sys/mtio.h>

#include <cstddef>
#include <cstdint>

namespace orv {

// The calls made on the tape device. Failures return -1 with errno set.
class PosixTapeSys {
 public:
  virtual ~PosixTapeSys() = default;
  // Opens the device with flags (O_RDONLY, O_WRONLY or O_RDWR, and
  // O_CLOEXEC) without waiting for a tape: the open succeeds with no tape
  // loaded or a write-protected one, as CreateFileA does on Windows; later
  // calls on the descriptor block as usual.
  virtual int Open(const char* path, int flags) = 0;
  virtual int GetStatus(int fd, struct mtget* status) = 0;  // MTIOCGET
  virtual int Operate(int fd, const struct mtop* op) = 0;   // MTIOCTOP
};

// The device path for a tape name: \\.\TapeN or //./TapeN ("Tape" in any
// letter case, N decimal digits) gives /dev/nstN. False for any other
// name or when the path does not fit.
bool TapeDevicePath(const char* name, char* path, size_t size);

// Block sizes the binding reports as the drive's limits. The st driver
// does not pass on the drive's own limits; these are what MTSETBLK can
// express (0 stands for variable blocks).
constexpr uint32_t kPosixTapeMinBlock = 1;
constexpr uint32_t kPosixTapeMaxBlock = MT_ST_BLKSIZE_MASK;

}  // namespace orv

#endif  // ORV_OSAPI_POSIX_POSIX_TAPE_H
