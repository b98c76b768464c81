// orvhost keygen FILE: a new key file for encrypted backups.
#ifndef ORVHOST_KEYGEN_H
#define ORVHOST_KEYGEN_H

#include <string>

namespace orvhost {

// Returns the exit status.
int RunKeygen(const std::string& path);

}  // namespace orvhost

#endif
