/*
 * Turns a stripe's archive device string, key=value pairs separated by semicolons, into settings
 * of its StripeHandle. ParseArchdev cuts out the pairs and hands each to ApplyPair as soon as it
 * ends, so a string refused later leaves the earlier settings in the handle. Numbers pass through
 * ReadDecimal and the device name through NormalizeDevname, while codes are only checked against
 * their lists. DetectMediaKind reads the stored name and so has to run after the parse.
 */
#include "api/archdev.h"

#include <cstdio>
#include <cstring>

#include "diag/trace.h"
#include "osapi/names.h"
#include "report/report.h"

namespace orv {

namespace {

// The longest known key, prev_backup_id, has 14 characters and must stay within this limit.
constexpr int kMaxKey = 15;
constexpr int kMaxValue = 255;
constexpr uint64_t kDefaultCapacity = ORV_DEFAULT_CAPACITY_BYTES;

enum Key {
  K_DEVNAME, K_DBTYPE, K_BACKUP_ID, K_PREV_BACKUP_ID, K_CREATOR,
  K_TOTAL_TAPES, K_TYPE, K_METHOD, K_LOCATION, K_BLOCKSIZE, K_REQFREEKB,
  K_ATTENDED, K_CAPACITY, K_STACKER, K_NONE
};

struct KeyEntry {
  const char* name;
  Key id;
};

const KeyEntry kKeys[] = {
    {"devname", K_DEVNAME},       {"dbtype", K_DBTYPE},
    {"backup_id", K_BACKUP_ID},   {"prev_backup_id", K_PREV_BACKUP_ID},
    {"creator", K_CREATOR},       {"total_tapes", K_TOTAL_TAPES},
    {"type", K_TYPE},             {"method", K_METHOD},
    {"location", K_LOCATION},     {"blocksize", K_BLOCKSIZE},
    {"reqfreekb", K_REQFREEKB},   {"capacity", K_CAPACITY},
    {"stacker", K_STACKER},       {"attended", K_ATTENDED},
};

const char* const kDbTypes[] = {"KTXn", "KTWQ", "Unkn"};
const char* const kTypes[] = {"Full", "Incr", "InSF", "DBFO"};
const char* const kMethods[] = {"Imag", "Arch", "Othr"};

Key FindKey(const char* key) {
  for (const KeyEntry& e : kKeys)
    if (EqualNoCase(key, e.name)) return e.id;
  return K_NONE;
}

// capacity is given in KB; small values are raised, all rounded to 64 KB.
void ApplyCapacity(StripeHandle* h, const char* value) {
  int32_t v = ReadDecimal(value);
  // The notice carries the value as given, before it is raised or rounded; a negative value gets
  // none.
  if (v >= 0 && v < 1048576) {
    char text[16];
    std::snprintf(text, sizeof text, "%d", static_cast<int>(v));
    report_info(ORV_MSG_SMALL_CAPACITY, text);
  }
  // Raising comes first, so the remainder is never negative and rounding cannot go below 256: 100
  // becomes 256, and 1000 loses 40 to become 960 KB, or 983040 bytes.
  if (v < ORV_MIN_CAPACITY_KB) v = ORV_MIN_CAPACITY_KB;
  v -= v % ORV_CAPACITY_STEP_KB;
  h->capacity = static_cast<uint64_t>(v) * 1024u;
  ORV_TRACE(h, DBG_GEN, "Stripe %d capacity initialized to %I64d\n", h->stripe,
            static_cast<int64_t>(h->capacity));
}

}  // namespace

// Reading stops at the first character that is no digit, so "64KB" gives 64 and a text without
// digits gives 0.
int32_t ReadDecimal(const char* text) {
  const char* p = text;
  while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  // Unsigned arithmetic makes too long a number wrap instead of overflowing a signed one:
  // "4294967297" gives 1.
  uint32_t v = 0;
  for (; *p >= '0' && *p <= '9'; ++p) v = v * 10u + static_cast<uint32_t>(*p - '0');
  if (negative) v = 0u - v;
  return static_cast<int32_t>(v);
}

bool CheckCode(const char* value, const char* const* codes, int count) {
  for (int i = 0; i < count; ++i)
    if (EqualNoCase(value, codes[i])) return true;
  return false;
}

// Rewrites name in place, so the buffer must hold kDevnameSize bytes. On false it is unchanged.
bool NormalizeDevname(char* name) {
  static const char kDoubled[] = "\\\\\\\\.\\\\";  // four \, a dot, two \ .
  if (std::strncmp(name, kDoubled, 7) == 0) {
    // Source and target overlap, hence memmove; the extra byte carries the NUL. The prefix shrinks
    // from seven characters to four, so \\\\.\\Tape0 becomes \\.\Tape0.
    std::memmove(name + 4, name + 7, std::strlen(name + 7) + 1);
    name[0] = '\\';
    name[1] = '\\';
    name[2] = '.';
    name[3] = '\\';
    return true;
  }
  Os* os = CurrentOs();
  if (IsDeviceName(name) || os->IsAbsolutePath(name)) return true;

  char cwd[512];
  uint32_t n = os->CurrentDirectory(sizeof cwd, cwd);
  if (n == 0 || n >= sizeof cwd) return false;  // failed, or does not fit
  size_t len = std::strlen(name);
  // The sum counts directory, separator and name; the one byte held back is for the NUL.
  if (n + 1 + len > static_cast<size_t>(kDevnameSize - 1)) return false;
  char joined[kDevnameSize];
  std::memcpy(joined, cwd, n);
  joined[n] = os->PathSeparator();
  std::memcpy(joined + n + 1, name, len + 1);
  std::memcpy(name, joined, n + 1 + len + 1);
  return true;
}

void DetectMediaKind(StripeHandle* h) {
  h->media_kind = IsDeviceName(h->devname) ? MEDIA_TAPE : MEDIA_DISK;
}

namespace {

// The keys a string must hold, and whether it gave a capacity.
struct Seen {
  bool devname = false;
  bool dbtype = false;
  bool capacity = false;
};

// Applies one complete key=value pair to the handle. False: the string is
// refused (an unknown key, a code not in its list, a devname that cannot
// be made whole).
bool ApplyPair(StripeHandle* h, const char* key, const char* value,
               Seen* seen) {
  switch (FindKey(key)) {
    case K_DEVNAME:
      // The copy has no bound of its own: it relies on the parser's kMaxValue, so devname must
      // have room for 255 characters and a NUL.
      std::memcpy(h->devname, value, std::strlen(value) + 1);
      seen->devname = true;
      return NormalizeDevname(h->devname);
    case K_DBTYPE:
      seen->dbtype = true;
      return CheckCode(value, kDbTypes, 3);
    case K_TYPE:
      return CheckCode(value, kTypes, 4);
    case K_METHOD:
      return CheckCode(value, kMethods, 3);
    case K_BLOCKSIZE:
      h->blocksize = ReadDecimal(value);
      return true;
    case K_REQFREEKB:
      h->reqfreekb = ReadDecimal(value);
      return true;
    case K_ATTENDED:
      h->attended = ReadDecimal(value);
      return true;
    case K_CAPACITY:
      ApplyCapacity(h, value);
      seen->capacity = true;
      return true;
    case K_STACKER:
      h->stacker = ReadDecimal(value);
      // nvols starts out equal to the stacker count.
      h->nvols = h->stacker;
      return true;
    // These keys are accepted with whatever value they hold, and nothing is stored.
    case K_BACKUP_ID: case K_PREV_BACKUP_ID: case K_CREATOR:
    case K_TOTAL_TAPES: case K_LOCATION:
      return true;
    case K_NONE:
      break;
  }
  return false;
}

}  // namespace

int ParseArchdev(StripeHandle* h, const char* text) {
  // Splits the text into pairs: a key runs to its '=', a value to the next
  // ';' or the end of the text. A key or value too long refuses the
  // string; a key without '=' at the end is ignored.
  char key[kMaxKey + 1];
  char value[kMaxValue + 1];
  int klen = 0, vlen = 0;
  bool in_value = false;
  Seen seen;

  for (const char* p = text; *p; ++p) {
    bool ended = false;
    if (!in_value) {
      if (*p == '=') {
        in_value = true;
        vlen = 0;
      } else {
        // Testing before storing keeps the last byte of the buffer free for the NUL added when the
        // pair ends.
        if (klen == kMaxKey) return -1;
        key[klen++] = *p;
      }
      continue;
    }
    if (*p == ';') {
      ended = true;
    } else {
      if (vlen == kMaxValue) return -1;
      value[vlen++] = *p;
      // The last value may lack its semicolon: in "dbtype=Unkn" the final n is stored and ends the
      // pair at once.
      ended = p[1] == '\0';
    }
    if (!ended) continue;

    key[klen] = '\0';
    value[vlen] = '\0';
    if (!ApplyPair(h, key, value, &seen)) return -1;
    klen = 0;
    in_value = false;
  }

  // Checked only after the whole text, since the pairs may come in any order.
  if (!seen.devname || !seen.dbtype) return -1;
  if (!seen.capacity) {
    h->capacity = kDefaultCapacity;
    ORV_TRACE(h, DBG_GEN, "Stripe %d capacity defaulting to %I64d\n",
              h->stripe, static_cast<int64_t>(h->capacity));
  }
  return 0;
}

}  // namespace orv
