// The lock of a disk set: one run of a set at a time.
#ifndef ORVHOST_SET_LOCK_H
#define ORVHOST_SET_LOCK_H

#include <string>

#include "platform/platform.h"

namespace orvhost {

// Locks the set NAME in dir for a run (`verb`: "backup", "restore" or
// "verify"). Backups take dir/NAME.lock, one at a time. Readers take
// dir/NAME.read.lock, one at a time (the library opens every volume for
// one user only), beside a backup: a backup writes a generation of its
// own and removes none that a reader may be reading (see
// LockAgainstReaders). False with the reason (naming the other run when it
// can) in *why. A reader that cannot make the lock file (read-only media)
// goes on without it.
bool LockSet(FileLock* lock, const std::string& dir, const std::string& name,
             const std::string& verb, std::string* why);

// Before a backup removes generations (--keep): takes the readers' lock of
// the set NAME in dir, so that no restore or verify reads what goes. False
// with who holds it, or why it cannot be taken, in *why: nothing may be
// removed then.
bool LockAgainstReaders(FileLock* lock, const std::string& dir,
                        const std::string& name, std::string* why);


}  // namespace orvhost

#endif
