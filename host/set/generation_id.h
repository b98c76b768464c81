// The names of generations: "YYYYMMDDTHHMMSSZ-<backup id>", read back to
// the time and id they carry, and the hexadecimal and time spellings they
// and the manifest share.
#ifndef ORVHOST_GENERATION_ID_H
#define ORVHOST_GENERATION_ID_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace orvhost {

// "YYYYMMDDTHHMMSSZ-<backup id in 16 lowercase hex digits>".
std::string GenerationId(uint64_t created, uint64_t backup_id);
bool IsGenerationId(const std::string& s);
// The time an id's first part says; false when it is no time.
bool IdTime(const std::string& id, uint64_t* t);
// Seconds since 1970 as ISO 8601 UTC ("2026-12-24T21:50:03Z"); empty
// past the year 9999.
std::string IsoTime(uint64_t t);

// `v` in 16 lowercase hex digits, and back.
std::string Hex64(uint64_t v);
bool ParseHex64(const std::string& s, uint64_t* v);
// True when `s` is `n` lowercase hex digits.
bool IsLowerHex(const std::string& s, size_t n);

}  // namespace orvhost

#endif
