/*
 * Turns a message id and its argument slots into one line of text for the operator. ErrorText
 * sends three ids to functions that branch on the library's fixed reason strings, looks the others
 * up in kPlainTexts, and falls back to the bare number. NoticeText words its own ids and hands the
 * remainder to ErrorText, while ErrorTextAfter builds on ErrorText to add an earlier cause. Slots
 * are read through Arg, Has and ArgIs, which check for null and range, so a short or null array
 * still yields text. No state is changed, and the tables are constant.
 */
#include "binding/catalogue.h"

#include <cstdlib>
#include <cstring>

#include "platform/platform.h"

namespace orvhost {
namespace {

// Upper bound for slot indexes; a read beyond it would leave the library's array.
constexpr int kArgSlots = 16;

// The library passes a bare decimal code where the system has no text.
std::string SystemText(const std::string& s) {
  // In this system's words where it has its own.
  const std::string own = HostTextOfLibraryReason(s);
  // The host's own wording wins over the table below, which is reached just when it comes back
  // empty.
  if (!own.empty()) return own;
  // The empty test is needed because find_first_not_of finds nothing in an empty string either,
  // which would pass as all digits and come out as a system error without a number.
  if (s.empty() || s.find_first_not_of("0123456789") != std::string::npos)
    return s;
  switch (std::atoi(s.c_str())) {
    case 2: return "no such file (system error 2)";
    case 3: return "no such directory (system error 3)";
    case 5: return "access denied (system error 5)";
    case 38: return "end of file reached (system error 38)";
    case 112: return "the disk is full (system error 112)";
    // A code without an entry keeps its digits, so "17" reads "system error 17".
    default: return "system error " + s;
  }
}

// Argument i as text: trailing line ends (system texts carry them) are cut,
// and a missing argument reads as "?".
std::string Arg(char** args, int i) {
  if (!args || i < 0 || i >= kArgSlots || !args[i]) return "?";
  std::string s(args[i]);
  while (!s.empty() &&
         (s.back() == '\n' || s.back() == '\r' || s.back() == ' '))
    s.pop_back();
  // Slot 0 is left as it stands because it carries a device, volume number or size in the messages
  // here; volume "2" would otherwise turn into "no such file (system error 2)". Later slots can
  // hold system reasons and are translated.
  return i > 0 ? SystemText(s) : s;
}

bool Has(char** args, int i) {
  return args && i >= 0 && i < kArgSlots && args[i] != nullptr;
}

// Compares the raw slot, before any trimming or translation, so the fixed strings must match the
// library's byte for byte, odd spellings included.
bool ArgIs(char** args, int i, const char* text) {
  return Has(args, i) && std::strcmp(args[i], text) == 0;
}

// ": reason" when the argument is there, else nothing.
std::string Reason(char** args, int i) {
  // Testing Has first keeps the "?" of Arg out of the text when no reason was given.
  return Has(args, i) ? ": " + Arg(args, i) : std::string();
}

// Here the volume is in slot 0 and the device in slot 1, the reverse of the error messages. A disk
// volume's file is the device name plus a dot and the number: device "/b/s0" with volume "2" asks
// for "/b/s0.2".
std::string VolumeOf(char** args) {
  std::string dev = Arg(args, 1);
  std::string vol = Arg(args, 0);
  if (IsTapeName(dev)) return "load volume " + vol + " into tape drive " + dev;
  return "volume " + vol + " of " + dev + " is needed: put " + dev + "." +
         vol + " in place";
}

}  // namespace

// Built on first use and shared afterwards. ORV_MSG_OPEN_FAILED is in this list and in NoticeIds,
// so the id alone does not tell whether a message is an error or a notice.
const std::vector<int>& ErrorIds() {
  static const std::vector<int> ids = {
      ORV_MSG_BAD_ARCHDEV,    ORV_MSG_OPEN_FAILED,    ORV_MSG_CLOSE_FAILED,
      ORV_MSG_BAD_MEDIA_KIND, ORV_MSG_BAD_MODE,       ORV_MSG_BAD_BLOCKSIZE,
      ORV_MSG_DRIVE_INFO,     ORV_MSG_MEDIA_INFO,     ORV_MSG_SET_BLOCKSIZE,
      ORV_MSG_FREE_SPACE,     ORV_MSG_BAD_CLOSE_FLAG, ORV_MSG_FILEMARKS,
      ORV_MSG_STOPPED,        ORV_MSG_WRITE_FAILED,   ORV_MSG_READ_FAILED,
      ORV_MSG_NO_NEXT_VOLUME, ORV_MSG_DISK_FULL,      ORV_MSG_NOT_DISK,
      ORV_MSG_STACKER_EMPTY,  ORV_MSG_IS_DIRECTORY};
  return ids;
}

const std::vector<int>& NoticeIds() {
  static const std::vector<int> ids = {ORV_MSG_OPEN_FAILED, ORV_MSG_LOAD_VOLUME,
                                       ORV_MSG_VOLUME_WRITING, ORV_MSG_VOLUME_READING,
                                       ORV_MSG_SMALL_CAPACITY};
  return ids;
}

bool IsTapeName(const std::string& devname) { return orv_is_tape_name(devname.c_str()) != 0; }

namespace {

// The errors whose text depends on the fixed reason the library gives.
std::string OpenFailedText(const std::string& a0, char** args) {
  if (ArgIs(args, 1, "bad label"))
    return "the labels of " + a0 + " are damaged or incomplete, or could not be written";
  if (ArgIs(args, 1, "bad restore sequence"))
    return "the volume of " + a0 + " is not the one expected next: volumes out of order";
  if (ArgIs(args, 1, "bad label on first stripe"))
    return "the volume of " + a0 +
           " belongs to another stripe; stripe 0 must read its own volumes";
  // A null reason has its own meaning here, and must be caught before the last line, which would
  // print it as "?".
  if (!Has(args, 1)) return "the header labels of " + a0 + " could not be read or written";
  return "cannot open " + a0 + ": " + Arg(args, 1);
}

std::string StoppedText(const std::string& a0, char** args) {
  // Both spellings are accepted as the same outcome; with one of them missing, that form would
  // fall through to the generic "stopped" text.
  if (ArgIs(args, 1, "interrup received") || ArgIs(args, 1, "interrupt received"))
    return a0 + ": cancelled by the operator";
  if (ArgIs(args, 1, "write protected. Cannot continue"))
    return "the tape in " + a0 + " is write protected and no operator is there to change it";
  // As in OpenFailedText, an absent reason is an outcome of its own, so this comes ahead of the
  // generic line.
  if (!Has(args, 1))
    return "the tape in " + a0 + " cannot be written: its media information is unreadable";
  return a0 + ": stopped" + Reason(args, 1);
}

std::string WriteFailedText(const std::string& a0, char** args) {
  // This reason gets advice the operator can act on; other reasons are appended as the library or
  // system words them.
  if (ArgIs(args, 1, "Reached EOT when size set"))
    return "the tape in " + a0 +
           " ended before the volume capacity was used up; give a smaller capacity";
  return "writing to " + a0 + " failed" + Reason(args, 1);
}

// The errors said in one way: `before` the device, `after` it, and the
// reason (argument 1) when the library gave one. No `device`: the text
// names none.
struct PlainText {
  int id;
  bool device;
  const char* before;
  const char* after;
  bool reason;
};

// One row per id, since the search stops at the first match. The ids handled by the switch in
// ErrorText are left out, as a row for them would not be reached. With reason set, slot 1 is
// appended: a close failure on "d0" with reason "disk gone" reads "closing d0 failed: disk gone".
const PlainText kPlainTexts[] = {
    {ORV_MSG_BAD_ARCHDEV, false,
     "the archive device string was refused (it needs devname= and dbtype=, and only known "
     "keys and codes)", "", false},
    {ORV_MSG_CLOSE_FAILED, true, "closing ", " failed", true},
    {ORV_MSG_BAD_MEDIA_KIND, true, "", " is neither a tape drive nor a disk volume", false},
    {ORV_MSG_BAD_MODE, false, "a volume was opened in a mode other than read or write", "", false},
    {ORV_MSG_BAD_BLOCKSIZE, true, "the block size does not suit tape drive ", "", false},
    {ORV_MSG_DRIVE_INFO, true, "cannot read the drive information of ", "", true},
    {ORV_MSG_MEDIA_INFO, true, "cannot read the media information of the tape in ", "", true},
    {ORV_MSG_SET_BLOCKSIZE, true, "cannot set the block size of the tape in ", "", true},
    {ORV_MSG_FREE_SPACE, true, "cannot measure the free space of ", "", true},
    {ORV_MSG_BAD_CLOSE_FLAG, false, "a stripe was closed with an invalid close flag", "", false},
    {ORV_MSG_FILEMARKS, true, "cannot write the filemarks on, or unload, the tape in ", "", true},
    {ORV_MSG_READ_FAILED, true, "reading from ", " failed", true},
    {ORV_MSG_NO_NEXT_VOLUME, true, "no next volume for ",
     ": no operator is present and no stacker volume is left", false},
    {ORV_MSG_DISK_FULL, true, "the disk holding ",
     " stayed full; gave up waiting for free space", false},
    {ORV_MSG_NOT_DISK, true, "disk-full recovery was asked for tape drive ", "", false},
    {ORV_MSG_STACKER_EMPTY, true, "the stacker of ", " holds no more volumes", false},
    {ORV_MSG_IS_DIRECTORY, true, "",
     " is an existing directory; the volume files need a base name inside it", false},
};

// An id the catalogue does not know: its number and whatever arguments
// came with it.
std::string UnknownText(int id, char** args) {
  std::string text = "library message " + std::to_string(id);
  // Stops at the first null slot, so arguments after a gap are not shown. Id 7 with "a" and "b"
  // gives "library message 7: a, b".
  for (int i = 0; i < kArgSlots && Has(args, i); ++i)
    text += (i == 0 ? ": " : ", ") + Arg(args, i);
  return text;
}

}  // namespace

std::string ErrorText(int id, char** args) {
  const std::string a0 = Arg(args, 0);
  switch (id) {
    case ORV_MSG_OPEN_FAILED: return OpenFailedText(a0, args);
    case ORV_MSG_STOPPED: return StoppedText(a0, args);
    case ORV_MSG_WRITE_FAILED: return WriteFailedText(a0, args);
    default: break;
  }
  for (const PlainText& t : kPlainTexts) {
    if (t.id != id) continue;
    std::string text = t.before;
    // Rows without a device ignore slot 0 altogether, so its "?" cannot slip into their text.
    if (t.device) text += a0;
    text += t.after;
    if (t.reason) text += Reason(args, 1);
    return text;
  }
  // Reached by ids with neither a case nor a row, so a message id added to the library still
  // prints something traceable.
  return UnknownText(id, args);
}

std::string ErrorTextAfter(int id, char** args, const std::string& earlier) {
  std::string text = ErrorText(id, args);
  // Selects just the two open failures whose wording names no cause: no reason at all, or "bad
  // label". The out-of-order and wrong-stripe texts already explain themselves, and an earlier
  // report would only blur them.
  const bool label_outcome =
      id == ORV_MSG_OPEN_FAILED && (!Has(args, 1) || ArgIs(args, 1, "bad label"));
  // Comparing with text keeps a repeated report from being printed as its own reason.
  if (label_outcome && !earlier.empty() && earlier != text) text += ": " + earlier;
  return text;
}

std::string NoticeText(int id, char** args) {
  const std::string a0 = Arg(args, 0);
  switch (id) {
    // As a notice this id is something the operator can put right, so it has wording apart from
    // OpenFailedText. A reason other than the two fixed ones follows the device name, and with
    // none the name stands alone.
    case ORV_MSG_OPEN_FAILED:
      if (ArgIs(args, 1, "Tapes out of order"))
        return "the volume found for " + a0 + " is out of order";
      if (ArgIs(args, 1, "write protected"))
        return "the tape in " + a0 +
               " is write protected: load a writable tape";
      return a0 + Reason(args, 1);
    case ORV_MSG_LOAD_VOLUME:
      return VolumeOf(args);
    case ORV_MSG_VOLUME_WRITING:
      return "volume " + a0 + " is ready on " + Arg(args, 1) +
             "; writing goes on";
    case ORV_MSG_VOLUME_READING:
      return "volume " + a0 + " is ready on " + Arg(args, 1) +
             "; reading goes on";
    case ORV_MSG_SMALL_CAPACITY:
      return "volume capacity " + a0 +
             " KB is below 1 GiB (fine for small or test backups)";
    default:
      // Ids without notice wording borrow the error text, which in turn copes with unknown ids.
      return ErrorText(id, args);
  }
}

int CopyText(const std::string& text, char* out, int size) {
  // Also protects the subtraction below: a size of 0 or less has no room even for the NUL, so
  // nothing is written.
  if (!out || size <= 0) return 0;
  size_t n = text.size();
  // One byte is kept for the NUL: "volume" into 5 bytes gives "volu" and returns 4. The result is
  // the length actually written, not the length of the text.
  if (n > static_cast<size_t>(size - 1)) n = static_cast<size_t>(size - 1);
  std::memcpy(out, text.data(), n);
  out[n] = '\0';
  return static_cast<int>(n);
}

}  // namespace orvhost
