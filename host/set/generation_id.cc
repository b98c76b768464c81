/*
 * Converts between a generation's creation time and backup id and the fixed-width text that names
 * it. Writing goes through IsoTime, whose separators GenerationId strips, and Hex64. Reading goes
 * through IdTime and ParseHex64, and IsGenerationId then rebuilds the name from the parsed parts
 * and demands the same text. The two calendar conversions must therefore stay exact inverses.
 * Nothing here keeps state between calls.
 */
#include "set/generation_id.h"

#include <cstdio>
#include <string>

namespace orvhost {
namespace {

// Days since 1970-01-01 of a civil date (the proleptic Gregorian calendar).
long long DaysFromCivil(long long y, unsigned m, unsigned d) {
  // Years run from March, so January and February belong to the year before and the leap day falls
  // last. 2000-03-01 gives era 5 and doe 0, hence 5 * 146097 - 719468 = day 11017.
  y -= m <= 2;
  const long long era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<long long>(doe) - 719468;
}

}  // namespace

std::string Hex64(uint64_t v) {
  char buf[20];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(v));
  return buf;
}

bool IsLowerHex(const std::string& s, size_t n) {
  return s.size() == n &&
         s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

bool ParseHex64(const std::string& s, uint64_t* v) {
  // Exactly 16 digits fill 64 bits, so the shifts below lose nothing; *v is untouched on failure.
  if (!IsLowerHex(s, 16)) return false;
  uint64_t n = 0;
  for (char c : s)
    n = (n << 4) | static_cast<uint64_t>(c <= '9' ? c - '0' : c - 'a' + 10);
  *v = n;
  return true;
}

// The time an id's first part says; false when it is no time.
bool IdTime(const std::string& id, uint64_t* t) {
  if (id.size() < 16 || id[8] != 'T' || id[15] != 'Z') return false;
  const std::string digits = id.substr(0, 8) + id.substr(9, 6);
  if (digits.find_first_not_of("0123456789") != std::string::npos) return false;
  auto num = [&](size_t at, size_t n) { return std::stoul(digits.substr(at, n)); };
  const unsigned long y = num(0, 4), mo = num(4, 2), d = num(6, 2), h = num(8, 2),
                      mi = num(10, 2), s = num(12, 2);
  // Day 31 passes in every month: 20230230 is read as 2 March, and only the rebuilt name in
  // IsGenerationId exposes it.
  if (y < 1970 || mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 ||
      s > 59)
    return false;
  const long long days = DaysFromCivil(static_cast<long long>(y),
                                       static_cast<unsigned>(mo),
                                       static_cast<unsigned>(d));
  *t = static_cast<uint64_t>(days) * 86400 + h * 3600 + mi * 60 + s;
  return IsoTime(*t).size() == 20;
}

std::string IsoTime(uint64_t t) {
  // The first second of year 10000, where the year would need a fifth digit.
  if (t >= 253402300800ull) return std::string();
  long long days = static_cast<long long>(t / 86400);
  unsigned secs = static_cast<unsigned>(t % 86400);
  days += 719468;
  long long era = days / 146097;
  unsigned doe = static_cast<unsigned>(days - era * 146097);
  // The corrections discount leap days: the era's last day, 146096, gives 145999 / 365 = 399, not
  // 400.
  unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March as 0: doy 306 gives mp 10, which is 1 January.
  unsigned mp = (5 * doy + 2) / 153;
  unsigned day = doy - (153 * mp + 2) / 5 + 1;
  unsigned month = mp < 10 ? mp + 3 : mp - 9;
  long long year = static_cast<long long>(yoe) + era * 400 + (month <= 2);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02u:%02u:%02uZ", year,
                month, day, secs / 3600, secs / 60 % 60, secs % 60);
  return buf;
}

std::string GenerationId(uint64_t created, uint64_t backup_id) {
  std::string iso = IsoTime(created);
  std::string compact;
  for (char c : iso)
    if (c != '-' && c != ':') compact += c;
  return compact + "-" + Hex64(backup_id);
}

bool IsGenerationId(const std::string& s) {
  uint64_t t = 0, id = 0;
  // Only the one spelling orvhost writes: a date that does not exist, or
  // upper-case digits, name no generation.
  return s.size() == 33 && s[16] == '-' && IdTime(s, &t) &&
         ParseHex64(s.substr(17), &id) && GenerationId(t, id) == s;
}

}  // namespace orvhost
