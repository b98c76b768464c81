/*
 * Builds the JSON document that closes a run and writes it to standard output. JsonReport takes
 * that output when constructed and holds it in out_ until Finish, which gathers the console's
 * failures and warnings, has SummaryJson format them with the figures, and writes the text. Finish
 * also settles the exit status, since a document that could not be written counts as a failure.
 */
#include "run/run_summary.h"

#include <cstdio>

#include "binding/job.h"
#include "console/console.h"
#include "console/escape.h"
#include "platform/platform.h"

namespace orvhost {
namespace {

std::string JsonList(const std::vector<std::string>& lines) {
  std::string text = "[";
  for (size_t i = 0; i < lines.size(); ++i)
    text += (i ? ", " : "") + JsonString(lines[i]);
  return text + "]";
}

std::string OrNull(const std::string& s) { return s.empty() ? "null" : JsonString(s); }

const char* StatusName(int status) {
  switch (status) {
    case kExitOk: return "done";
    case kExitDiffers: return "damaged";
    default: return "failed";
  }
}

}  // namespace

std::string SummaryJson(const RunSummary& s, double seconds, int status,
                        const std::vector<std::string>& failures,
                        const std::vector<std::string>& warnings) {
  char duration[32];
  // A negative duration is written as 0.000; 1.5 seconds becomes 1.500.
  std::snprintf(duration, sizeof duration, "%.3f", seconds < 0 ? 0.0 : seconds);
  // When the stream was not handled whole, the figures become null, so a reader can tell an
  // unknown count from a real 0.
  const bool f = s.figures;
  std::string doc = "{\n  \"version\": 1,\n";
  doc += "  \"command\": " + OrNull(s.command) + ",\n";
  doc += "  \"status\": " + JsonString(StatusName(status)) + ",\n";
  doc += "  \"exit_status\": " + std::to_string(status) + ",\n";
  doc += "  \"usage_error\": " + std::string(s.usage_error ? "true" : "false") + ",\n";
  doc += "  \"bytes\": " + (f ? std::to_string(s.bytes) : "null") + ",\n";
  doc += "  \"stripes\": " + (f ? std::to_string(s.stripes) : "null") + ",\n";
  doc += "  \"volumes\": " + (f ? std::to_string(s.volumes) : "null") + ",\n";
  doc += "  \"digest\": " + (f ? OrNull(s.digest) : "null") + ",\n";
  doc += "  \"generation\": " + OrNull(s.generation) + ",\n";
  doc += "  \"set\": " + OrNull(s.set) + ",\n";
  if (s.command == "restore") doc += "  \"output\": " + OrNull(s.output) + ",\n";
  doc += "  \"trace\": " + OrNull(s.trace) + ",\n";
  doc += "  \"duration_seconds\": " + std::string(duration) + ",\n";
  // The failure text: the first line that said why, then the others.
  doc += "  \"failure\": " +
         (status == kExitOk || failures.empty() ? std::string("null")
                                                : JsonString(failures.front())) +
         ",\n";
  // A run that ended with kExitOk reports an empty list and a null failure, even if failure lines
  // were collected.
  doc += "  \"failures\": " + JsonList(status == kExitOk ? std::vector<std::string>() : failures) +
         ",\n";
  doc += "  \"warnings\": " + JsonList(warnings) + "\n}\n";
  return doc;
}

JsonReport::JsonReport(bool wanted) {
  if (wanted) out_ = TakeStdoutForData();
}

int JsonReport::Finish(const RunSummary& s, double seconds, int status) {
  // out_ is null when no document was wanted, and the status passes through unchanged.
  if (!out_) return status;
  const std::string doc =
      SummaryJson(s, seconds, status, ConsoleFailures(), ConsoleWarnings());
  // Close is checked too, as an error may show only there.
  if (!out_->Write(doc.data(), doc.size()) || !out_->Close()) {
    ConsoleLine("writing the --json document to standard output failed: " + LastErrorText());
    // Only a successful status is replaced; an earlier failure keeps its own code.
    return status == kExitOk ? kExitFatal : status;
  }
  return status;
}

}  // namespace orvhost
