// Text read from files anyone may have made, made safe to print: on a
// terminal, and inside a JSON string.
#ifndef ORVHOST_ESCAPE_H
#define ORVHOST_ESCAPE_H

#include <string>

namespace orvhost {
namespace inspect {

// Control characters and bytes outside valid UTF-8 as \xNN; with `json`,
// in JSON's own escapes.
std::string Escape(const std::string& s, bool json);
// `s` with control characters and bytes outside valid UTF-8 as \xNN.
std::string Printable(const std::string& s);

}  // namespace inspect

// `s` as the contents of a JSON string, quotes included: control
// characters escaped, and every byte that is not part of valid UTF-8
// written as the text \xNN, never raw.
std::string JsonString(const std::string& s);

}  // namespace orvhost

#endif
