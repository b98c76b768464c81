/*
 * Walks a string one UTF-8 sequence at a time: Utf8Sequence judges the bytes at a position, and
 * Escape copies a good sequence whole or writes one byte as an escape and tries again at the next.
 * Printable and JsonString are thin callers of that loop, the second adding the quotes.
 */
#include "console/escape.h"

#include <cstdio>

namespace orvhost {
namespace inspect {
namespace {

// The length of the valid UTF-8 sequence at p (n bytes left), 0 when the
// bytes there are none.
size_t Utf8Sequence(const unsigned char* p, size_t n) {
  const unsigned char c = p[0];
  size_t len;
  unsigned min;
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) len = 2, min = 0x80;
  else if (c >= 0xE0 && c <= 0xEF) len = 3, min = 0x800;
  else if (c >= 0xF0 && c <= 0xF4) len = 4, min = 0x10000;
  else return 0;
  if (len > n) return 0;
  // Keeps the lead byte's own bits: for len 3 the mask is 0x0F, so E2 82 AC builds 0x2, 0x82, then
  // 0x20AC.
  unsigned cp = c & (0x7F >> len);
  for (size_t i = 1; i < len; ++i) {
    if ((p[i] & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (p[i] & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

}  // namespace

std::string Escape(const std::string& s, bool json) {
  std::string out;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(s.data());
  for (size_t i = 0; i < s.size();) {
    size_t len = Utf8Sequence(p + i, s.size() - i);
    char buf[8];
    if (len == 0 || p[i] < 0x20 || p[i] == 0x7F) {
      if (json && len == 1)
        std::snprintf(buf, sizeof buf, "\\u%04x", p[i]);
      else
        std::snprintf(buf, sizeof buf, json ? "\\\\x%02x" : "\\x%02x", p[i]);
      out += buf;
      ++i;
      continue;
    }
    if (json && (p[i] == '"' || p[i] == '\\')) out += '\\';
    out.append(s, i, len);
    i += len;
  }
  return out;
}

std::string Printable(const std::string& s) { return Escape(s, false); }

}  // namespace inspect

std::string JsonString(const std::string& s) {
  return "\"" + inspect::Escape(s, true) + "\"";
}

}  // namespace orvhost
