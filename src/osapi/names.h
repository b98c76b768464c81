// Conventions of names shared by the library and its OS backends.
#ifndef ORV_OSAPI_NAMES_H
#define ORV_OSAPI_NAMES_H

namespace orv {

// A letter in lower case; any other byte unchanged (no locale).
inline char AsciiLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Whether two texts are equal, letter case ignored.
inline bool EqualNoCase(const char* a, const char* b) {
  for (; *a && *b; ++a, ++b)
    if (AsciiLower(*a) != AsciiLower(*b)) return false;
  return *a == *b;
}

// Whether a name lies in the device namespace: it begins with `\\.` or
// `//.`. The library takes such a devname for a tape drive, and a backend
// opens it as a device, never as a file; the drive's own name follows the
// separator that comes next (`\\.\Tape0`, `//./Tape0`).
inline bool IsDeviceName(const char* name) {
  return (name[0] == '\\' && name[1] == '\\' && name[2] == '.') ||
         (name[0] == '/' && name[1] == '/' && name[2] == '.');
}

}  // namespace orv

#endif  // ORV_OSAPI_NAMES_H
