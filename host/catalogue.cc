/*
 * Turns a message id and its argument array into plain English, for error reports and for notices
 * to the operator. Arguments are read through small helpers that accept a null array and null
 * entries, so an incomplete message still gets a text. NoticeText words the notice ids itself and
 * passes others to ErrorText, which ends in a generic line for ids it does not know. CopyText then
 * fits a finished text into a caller's buffer.
 */
#include "catalogue.h"

#include <cstdlib>
#include <cstring>

namespace orvhost {
namespace {

// Bounds how far an argument array is read; within it, a null entry counts as missing.
constexpr int kArgSlots = 16;

// The library passes a bare decimal code where the system has no text.
std::string SystemText(const std::string& s) {
  // Only a string made wholly of digits is looked up: "112" becomes "the disk is full (system
  // error 112)", while "disk 112" passes unchanged.
  if (s.empty() || s.find_first_not_of("0123456789") != std::string::npos)
    return s;
  switch (std::atoi(s.c_str())) {
    case 2: return "no such file (system error 2)";
    case 3: return "no such directory (system error 3)";
    case 5: return "access denied (system error 5)";
    case 38: return "end of file reached (system error 38)";
    case 112: return "the disk is full (system error 112)";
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
  // Argument 0 is never translated, since it can be a volume number: volume "2" must not turn into
  // "no such file".
  return i > 0 ? SystemText(s) : s;
}

bool Has(char** args, int i) {
  return args && i >= 0 && i < kArgSlots && args[i] != nullptr;
}

// Compares the raw argument, before Arg trims or translates it, so a trailing line end or a
// different case makes the match fail.
bool ArgIs(char** args, int i, const char* text) {
  return Has(args, i) && std::strcmp(args[i], text) == 0;
}

// ": reason" when the argument is there, else nothing.
std::string Reason(char** args, int i) {
  return Has(args, i) ? ": " + Arg(args, i) : std::string();
}

// A disk volume is named by base name, dot and number: "2" and "full" ask for "full.2".
std::string VolumeOf(char** args) {
  std::string dev = Arg(args, 1);
  std::string vol = Arg(args, 0);
  if (IsTapeName(dev)) return "load volume " + vol + " into tape drive " + dev;
  return "volume " + vol + " of " + dev + " is needed: put " + dev + "." +
         vol + " in place";
}

}  // namespace

const std::vector<int>& ErrorIds() {
  // These ids match the cases of ErrorText one for one.
  static const std::vector<int> ids = {6918, 6920, 6921, 6922, 6923, 6925,
                                       6926, 6927, 6928, 6929, 6930, 6931,
                                       6932, 6934, 6935, 6936, 6937, 6938,
                                       6939, 6944};
  return ids;
}

const std::vector<int>& NoticeIds() {
  // 6920 is in both lists: it arrives as an error and as a notice, with different wording for
  // each.
  static const std::vector<int> ids = {6920, 9234, 9235, 9236, 9237};
  return ids;
}

bool IsTapeName(const std::string& devname) {
  // A search limited to position 0 is a prefix test: "\\.\tape0" and "//./tape0" pass, a share
  // such as "\\host\dir" does not.
  return devname.rfind("\\\\.", 0) == 0 || devname.rfind("//.", 0) == 0;
}

std::string ErrorText(int id, char** args) {
  const std::string a0 = Arg(args, 0);
  switch (id) {
    case 6918:
      return "the archive device string was refused (it needs devname= and "
             "dbtype=, and only known keys and codes)";
    case 6920:
      if (ArgIs(args, 1, "bad label"))
        return "the labels of " + a0 +
               " are damaged or incomplete, or could not be written";
      if (ArgIs(args, 1, "bad restore sequence"))
        return "the volume of " + a0 +
               " is not the one expected next: volumes out of order";
      if (ArgIs(args, 1, "bad label on first stripe"))
        return "the volume of " + a0 +
               " belongs to another stripe; stripe 0 must read its own volumes";
      // Must come before the general text, which would otherwise end in ": ?" for a missing
      // argument.
      if (!Has(args, 1))
        return "the header labels of " + a0 + " could not be read or written";
      return "cannot open " + a0 + ": " + Arg(args, 1);
    case 6921:
      return "closing " + a0 + " failed" + Reason(args, 1);
    case 6922:
      return a0 + " is neither a tape drive nor a disk volume";
    case 6923:
      return "a volume was opened in a mode other than read or write";
    case 6925:
      return "the block size does not suit tape drive " + a0;
    case 6926:
      return "cannot read the drive information of " + a0 + Reason(args, 1);
    case 6927:
      return "cannot read the media information of the tape in " + a0 +
             Reason(args, 1);
    case 6928:
      return "cannot set the block size of the tape in " + a0 +
             Reason(args, 1);
    case 6929:
      return "cannot measure the free space of " + a0 + Reason(args, 1);
    case 6930:
      return "a stripe was closed with an invalid close flag";
    case 6931:
      return "cannot write the filemarks on, or unload, the tape in " + a0 +
             Reason(args, 1);
    case 6932:
      // Both spellings count as a cancel; wording that no test here matches is quoted after
      // "stopped".
      if (ArgIs(args, 1, "interrup received") ||
          ArgIs(args, 1, "interrupt received"))
        return a0 + ": cancelled by the operator";
      if (ArgIs(args, 1, "write protected. Cannot continue"))
        return "the tape in " + a0 +
               " is write protected and no operator is there to change it";
      if (!Has(args, 1))
        return "the tape in " + a0 +
               " cannot be written: its media information is unreadable";
      return a0 + ": stopped" + Reason(args, 1);
    case 6934:
      if (ArgIs(args, 1, "Reached EOT when size set"))
        return "the tape in " + a0 +
               " ended before the volume capacity was used up; give a "
               "smaller capacity";
      return "writing to " + a0 + " failed" + Reason(args, 1);
    case 6935:
      return "reading from " + a0 + " failed" + Reason(args, 1);
    case 6936:
      return "no next volume for " + a0 +
             ": no operator is present and no stacker volume is left";
    case 6937:
      return "the disk holding " + a0 +
             " stayed full; gave up waiting for free space";
    case 6938:
      return "disk-full recovery was asked for tape drive " + a0;
    case 6939:
      return "the stacker of " + a0 + " holds no more volumes";
    case 6944:
      return a0 + " is an existing directory; the volume files need a base "
                  "name inside it";
    default:
      break;
  }
  // Unknown ids keep their number and arguments: 7000 with "a" and "5" gives "library message
  // 7000: a, access denied (system error 5)". The loop ends at the first null entry.
  std::string text = "library message " + std::to_string(id);
  for (int i = 0; i < kArgSlots && Has(args, i); ++i)
    text += (i == 0 ? ": " : ", ") + Arg(args, i);
  return text;
}

std::string NoticeText(int id, char** args) {
  const std::string a0 = Arg(args, 0);
  switch (id) {
    case 6920:
      if (ArgIs(args, 1, "Tapes out of order"))
        return "the volume found for " + a0 + " is out of order";
      // IsRequest in binding/operator.cc tests for this same wording to start a wait for the
      // operator, so the two must change together.
      if (ArgIs(args, 1, "write protected"))
        return "the tape in " + a0 +
               " is write protected: load a writable tape";
      return a0 + Reason(args, 1);
    case 9234:
      return VolumeOf(args);
    case 9235:
      return "volume " + a0 + " is ready on " + Arg(args, 1) +
             "; writing goes on";
    case 9236:
      return "volume " + a0 + " is ready on " + Arg(args, 1) +
             "; reading goes on";
    case 9237:
      return "volume capacity " + a0 +
             " KB is below 1 GiB (fine for small or test backups)";
    default:
      return ErrorText(id, args);
  }
}

int CopyText(const std::string& text, char* out, int size) {
  // Also keeps size - 1 below from going negative, which as a size_t would be a huge limit.
  if (!out || size <= 0) return 0;
  size_t n = text.size();
  // One byte is kept for the terminator: ten characters into a buffer of 8 copy as 7, and 7 is
  // returned.
  if (n > static_cast<size_t>(size - 1)) n = static_cast<size_t>(size - 1);
  std::memcpy(out, text.data(), n);
  out[n] = '\0';
  return static_cast<int>(n);
}

}  // namespace orvhost
