/*
 * Builds a lock file's path and a note naming this process, hands both to FileLock::Take, and
 * turns its answer into a go-ahead or a sentence for the operator. LockSet picks one of two files
 * by verb, and LockAgainstReaders takes the readers' one, so the two functions meet on that path.
 * They part where no lock file can be made.
 */
#include "set/lock.h"

namespace orvhost {

bool LockSet(FileLock* lock, const std::string& dir, const std::string& name,
             const std::string& verb, std::string* why) {
  const bool writer = verb == "backup";
  // Only "backup" takes db.lock for a set db; every other verb takes db.read.lock, so a backup and
  // a reader don't block each other here.
  const std::string path = JoinPath(dir, name + (writer ? ".lock" : ".read.lock"));
  std::string note = "orvhost pid " + std::to_string(ProcessId()) + ", " + verb;
  std::string holder, reason;
  switch (lock->Take(path, note, &holder, &reason)) {
    case FileLock::kTaken:
      return true;
    case FileLock::kBusy: {
      // The holder's note ends in its verb.
      std::string who = holder.empty() ? "another orvhost" : holder;
      const bool held_by_backup = holder.size() >= 6 &&
                                  holder.compare(holder.size() - 6, 6, "backup") == 0;
      std::string set = "the set " + name + " in " + dir;
      if (writer)
        *why = set + " is in use by " + who + "; wait for it to end (a set has "
               "one run at a time)";
      else if (held_by_backup)
        *why = set + " is being written by " + who + "; wait for the backup to end";
      else
        *why = set + " is in use by " + who + "; wait for it to end (the "
               "library opens a volume for one run at a time)";
      return false;
    }
    case FileLock::kRefused:
      *why = "refusing to use the lock file " + path + ": it " + reason;
      return false;
    case FileLock::kUnavailable:
      // True here does not mean the lock is held: a reader goes on without it, and *why stays
      // untouched.
      if (!writer) return true;
      *why = "cannot create the lock file " + path + ": " + reason;
      return false;
  }
  return false;
}

bool LockAgainstReaders(FileLock* lock, const std::string& dir,
                        const std::string& name, std::string* why) {
  // The suffix must stay the one LockSet gives readers, or the two would no longer exclude each
  // other.
  const std::string path = JoinPath(dir, name + ".read.lock");
  const std::string note =
      "orvhost pid " + std::to_string(ProcessId()) + ", backup removing generations";
  std::string holder, reason;
  switch (lock->Take(path, note, &holder, &reason)) {
    case FileLock::kTaken:
      return true;
    case FileLock::kBusy:
      *why = "the set " + name + " in " + dir + " is being read by " +
             (holder.empty() ? std::string("another orvhost") : holder);
      return false;
    case FileLock::kRefused:
      *why = "refusing to use the lock file " + path + ": it " + reason;
      return false;
    // Stricter than LockSet is with a reader: without the lock nothing shows whether a reader is
    // at work, so removal must not start.
    case FileLock::kUnavailable:
      *why = "cannot create the lock file " + path + ": " + reason;
      return false;
  }
  return false;
}

}  // namespace orvhost
