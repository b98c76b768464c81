// orvhost's message catalogue: the text for every message id the library
// raises, built from the message's arguments.
#ifndef ORVHOST_CATALOGUE_H
#define ORVHOST_CATALOGUE_H

#include <string>
#include <vector>

#include "orvbr.h"  // the message ids

namespace orvhost {

// Ids the library reports as errors, and those it sends as notices.
const std::vector<int>& ErrorIds();
const std::vector<int>& NoticeIds();

// The text of error `id`. `args` is the library's 16-slot argument array
// (or null); unused slots are null and every argument is checked.
std::string ErrorText(int id, char** args);
// The text of error `id` when an earlier report of the same library call
// left `earlier` in the record (empty: none). 6920's label outcomes carry
// no reason of their own; the failure beneath them (a write or read the
// system refused) was reported first, and is kept as their reason.
std::string ErrorTextAfter(int id, char** args, const std::string& earlier);
// The text of notice `id` (6920 reads differently as a notice).
std::string NoticeText(int id, char** args);

// True when `devname` names a tape drive rather than disk volume files.
bool IsTapeName(const std::string& devname);

// Writes `text` into a buffer of `size` bytes, cut to fit and
// NUL-terminated; returns the length written.
int CopyText(const std::string& text, char* out, int size);

}  // namespace orvhost

#endif
