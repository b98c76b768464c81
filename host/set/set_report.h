// orvhost inspect: examines disk volume files directly, without the
// library, and says for each volume set whether it is complete: every
// stripe present, each with all its volumes in order, the last one ending
// in EOF, and the stream ending in its end record as the header says.
#ifndef ORVHOST_SET_REPORT_H
#define ORVHOST_SET_REPORT_H

#include <string>
#include <vector>

namespace orvhost {

struct InspectOptions {
  bool json = false;     // one JSON document instead of text
  bool volumes = false;  // every volume file on a line of its own
  bool deep = false;     // read and check every record of a complete set
  // --from: a set's folder, or the comma-separated folders of one set
  // spread over several (stripe i in folder i mod N), read as one set.
  std::string from;
  std::string key_file;  // with deep: an encrypted set's records are opened
};

// `paths` are directories (every volume file NAMEi.N in them) or files.
// Prints the report on standard output, as text or as one JSON document
// (also when nothing could be looked at). "Complete" is structural: every
// volume, label, trailer, header and end record in place; only `deep`
// reads the records between them. Returns 0 when every set found is
// complete (stale files past a stripe's end and leftovers of runs that
// did not finish are warned of), 1 when one is incomplete or damaged (or
// a file is no volume), 2 when a path could not be looked at.
int RunInspect(const std::vector<std::string>& paths, const InspectOptions& opt);
inline int RunInspect(const std::vector<std::string>& paths, bool json) {
  InspectOptions opt;
  opt.json = json;
  return RunInspect(paths, opt);
}

// What inspect finds of the set `name` whose volumes lie directly in
// `dir` (a set in the layout from before generations).
struct FolderVerdict {
  bool complete = false;
  std::string reason;  // why not
  uint64_t created = 0;
  int stripes = 0;
  int volumes = 0;
  uint64_t size = 0;  // bytes of its volume files
  bool has_digest = false;
  std::string digest;  // from its end records
  uint64_t bytes = 0;
};
void InspectSetFolder(const std::string& dir, const std::string& name,
                      FolderVerdict* out);


}  // namespace orvhost

#endif
