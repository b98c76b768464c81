// Sizes on orvhost's command line: a whole number with an optional binary
// suffix, K, M, G or T (powers of 1024, either letter case); a bare number
// counts in the option's own unit.
#ifndef ORVHOST_CLI_SIZES_H
#define ORVHOST_CLI_SIZES_H

#include <cstdint>
#include <string>

namespace orvhost {

// Reads `text` as a size in bytes, a bare number counting `unit` bytes.
// False with the reason in *why: not a number, an unknown suffix, or more
// than 2^63 - 1 bytes.
bool ParseSize(const std::string& text, uint64_t unit, uint64_t* bytes, std::string* why);

// --capacity: KB when bare, a whole number of KB from minimum_kb to
// maximum_kb. False with *why.
bool ParseCapacityKb(const std::string& text, long long minimum_kb, long long maximum_kb,
                     long long* kb, std::string* why);
// --record: bytes when bare, from minimum to maximum. False with *why.
bool ParseRecordBytes(const std::string& text, uint32_t minimum, uint32_t maximum,
                      uint32_t* bytes, std::string* why);

// A size for people: the largest suffix that gives a whole number
// ("256K", "1536M", "1000"; "0" for none).
std::string SizeText(uint64_t bytes);

// Retention ages: a whole number with h, d or w (hours, days, weeks).
// False with *why.
bool ParseAge(const std::string& text, uint64_t* seconds, std::string* why);

}  // namespace orvhost

#endif
