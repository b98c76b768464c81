// The lock of a disk set: one run of a set at a time.
#ifndef ORVHOST_SET_LOCK_H
#define ORVHOST_SET_LOCK_H

#include <string>

#include "platform/platform.h"

namespace orvhost {

// Locks the set NAME in dir through the lock file dir/NAME.lock for one
// run (`verb`: "backup", "restore" or "verify") at a time: the library
// opens every volume for one user only, so two readers cannot share a set
// either. False with the reason (naming the other run when it can) in
// *why. A reader that cannot make the lock file (read-only media) goes on
// without it.
bool LockSet(FileLock* lock, const std::string& dir, const std::string& name,
             const std::string& verb, std::string* why);


}  // namespace orvhost

#endif
