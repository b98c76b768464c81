/*
 * Turns the sizes and ages typed on the command line into numbers, and sizes back into short text
 * for messages. ParseCapacityKb and ParseRecordBytes add a range to ParseSize, which takes the
 * digits from LeadingNumber and the unit from SuffixUnit; ParseAge shares only the digits. Each of
 * these parsers returns false with *why set on bad input, and then leaves its result untouched.
 */
#include "cli/sizes.h"

#include <cctype>
#include <limits>

namespace orvhost {
namespace {

// The signed maximum, so that every result also fits a long long.
constexpr uint64_t kMaxBytes = static_cast<uint64_t>(std::numeric_limits<long long>::max());

// The leading decimal digits of text as *n (no sign, no spaces), the rest
// in *rest. False when there are none or they overflow.
bool LeadingNumber(const std::string& text, uint64_t* n, std::string* rest) {
  size_t i = 0;
  uint64_t v = 0;
  for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
    const uint64_t d = static_cast<uint64_t>(text[i] - '0');
    // Tests before multiplying, so v never wraps. With v at 922337203685477580, a further 7 just
    // reaches kMaxBytes and passes, while an 8 is refused.
    if (v > (kMaxBytes - d) / 10) return false;
    v = v * 10 + d;
  }
  if (i == 0) return false;
  *n = v;
  *rest = text.substr(i);
  return true;
}

// Returns 0 for no such unit. One letter in either case is accepted, so KB gets 0 as well.
uint64_t SuffixUnit(const std::string& s) {
  if (s.size() != 1) return 0;
  switch (std::toupper(static_cast<unsigned char>(s[0]))) {
    case 'K': return uint64_t{1} << 10;
    case 'M': return uint64_t{1} << 20;
    case 'G': return uint64_t{1} << 30;
    case 'T': return uint64_t{1} << 40;
  }
  return 0;
}

}  // namespace

bool ParseSize(const std::string& text, uint64_t unit, uint64_t* bytes, std::string* why) {
  uint64_t n = 0;
  std::string rest;
  if (!LeadingNumber(text, &n, &rest)) {
    *why = "\"" + text + "\" is not a size (a whole number, with K, M, G or T for " +
           "KiB, MiB, GiB, TiB)";
    return false;
  }
  // unit applies to a bare number only: 1024 from ParseCapacityKb, 1 from ParseRecordBytes. For
  // 1.5G the digits stop at the point, and .5G fails as a unit.
  const uint64_t scale = rest.empty() ? unit : SuffixUnit(rest);
  if (scale == 0) {
    *why = "\"" + text + "\" has an unknown unit \"" + rest + "\" (K, M, G or T)";
    return false;
  }
  // Dividing avoids the overflow it looks for: 8388607T passes, 8388608T does not.
  if (n > kMaxBytes / scale) {
    *why = "\"" + text + "\" is too large";
    return false;
  }
  *bytes = n * scale;
  return true;
}

std::string SizeText(uint64_t bytes) {
  static const char kSuffix[] = "KMGT";
  // Without this, 0 would divide evenly up to the last suffix and read 0T.
  if (bytes == 0) return "0";
  int s = -1;
  // Divides only while nothing is lost: 4194304 gives 4M, 1572864 gives 1536K.
  while (s < 3 && bytes % 1024 == 0) {
    bytes /= 1024;
    ++s;
  }
  return std::to_string(bytes) + (s >= 0 ? std::string(1, kSuffix[s]) : std::string());
}

bool ParseCapacityKb(const std::string& text, long long minimum_kb, long long maximum_kb,
                     long long* kb, std::string* why) {
  uint64_t bytes = 0;
  if (!ParseSize(text, 1024, &bytes, why)) return false;
  const std::string range = SizeText(static_cast<uint64_t>(minimum_kb) * 1024) + " to " +
                            SizeText(static_cast<uint64_t>(maximum_kb) * 1024);
  // Exact, since a bare number and every suffix scale by a multiple of 1024.
  const uint64_t k = bytes / 1024;
  if (k < static_cast<uint64_t>(minimum_kb) || k > static_cast<uint64_t>(maximum_kb)) {
    *why = text + " is outside " + range + " (" + std::to_string(minimum_kb) + " to " +
           std::to_string(maximum_kb) + " KB)";
    return false;
  }
  *kb = static_cast<long long>(k);
  return true;
}

bool ParseRecordBytes(const std::string& text, uint32_t minimum, uint32_t maximum,
                      uint32_t* bytes, std::string* why) {
  uint64_t b = 0;
  if (!ParseSize(text, 1, &b, why)) return false;
  if (b < minimum || b > maximum) {
    *why = text + " is outside " + SizeText(minimum) + " to " + SizeText(maximum) + " (" +
           std::to_string(minimum) + " to " + std::to_string(maximum) + " bytes)";
    return false;
  }
  *bytes = static_cast<uint32_t>(b);
  return true;
}

bool ParseAge(const std::string& text, uint64_t* seconds, std::string* why) {
  uint64_t n = 0;
  std::string rest;
  uint64_t unit = 0;
  // The unit is mandatory: a bare 30 leaves unit at 0 and is refused below, as is 0d.
  if (LeadingNumber(text, &n, &rest) && rest.size() == 1) {
    switch (std::tolower(static_cast<unsigned char>(rest[0]))) {
      case 'h': unit = 3600; break;
      case 'd': unit = 86400; break;
      case 'w': unit = 7 * 86400; break;
    }
  }
  if (unit == 0 || n == 0) {
    *why = "\"" + text + "\" is not an age (a whole number above 0 with h, d or w: " +
           "12h, 30d, 8w)";
    return false;
  }
  if (n > kMaxBytes / unit) {
    *why = "\"" + text + "\" is too long an age";
    return false;
  }
  *seconds = n * unit;
  return true;
}

}  // namespace orvhost
