// The archive device string: key=value pairs separated by semicolons that
// configure one stripe.
#ifndef ORV_API_ARCHDEV_H
#define ORV_API_ARCHDEV_H

#include <cstdint>

#include "handle/stripe_handle.h"

namespace orv {

// Decimal integer as read from environment and configuration values:
// leading white space, optional sign, digits to the first other character;
// 0 without digits; wraps in 32 bits.
int32_t ReadDecimal(const char* text);

// Parses text into the handle. 0: accepted; -1: refused (nothing reported
// here but the small-capacity notice).
int ParseArchdev(StripeHandle* h, const char* text);
// Rewrites a devname in place: an undoubled device prefix, device and
// absolute names kept, a relative name joined to the current directory.
// False when the current directory cannot be had or the result is longer
// than 255 characters.
bool NormalizeDevname(char* name);
// Whether value equals one of codes, letter case ignored.
bool CheckCode(const char* value, const char* const* codes, int count);
// media_kind from devname: tape for \\. and //. names, else disk.
void DetectMediaKind(StripeHandle* h);

}  // namespace orv

#endif  // ORV_API_ARCHDEV_H
