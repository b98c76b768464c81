// A disk set's folder holds generations: each backup to --to DIR writes a
// folder of its own, DIR/.ID.partial, with its volumes and a manifest, and
// commits it by one rename to DIR/ID. At every instant a generation is
// either committed under its name or a hidden leftover: a .ID.partial of
// a run that never committed, or a .ID.removing that retention had begun
// to empty. A set written before generations (volumes directly in DIR)
// reads as one generation of its own, the oldest. docs/generations.md
// describes the layout and what a crash at each step leaves.
#ifndef ORVHOST_GENERATIONS_H
#define ORVHOST_GENERATIONS_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace orvhost {

// The manifest's file name in a generation's folder, and the file that
// names the set a folder belongs to from the moment it is made.
extern const char kManifestFile[];
extern const char kOwnerFile[];
constexpr int kManifestVersion = 1;
// A manifest larger than this is refused unread (64 stripes of 9999
// volumes fit in it).
constexpr uint64_t kMaxManifestBytes = 32u << 20;

struct ManifestVolume {
  std::string file;  // NAMEi.N
  uint64_t size = 0;
};

// What a generation's manifest says of the backup it holds.
struct Manifest {
  int version = kManifestVersion;
  std::string id;
  uint64_t backup_id = 0;
  uint64_t created = 0;   // seconds since 1970, UTC
  uint64_t sequence = 0;  // 1 + the highest of the set's earlier generations
  std::string name;       // the volumes' base name
  uint32_t stripes = 0;
  // A set spread over several folders: how many, which one this manifest
  // is in, and so the stripes it holds (those whose number mod folders is
  // folder). Its volumes are then those of this folder only.
  uint32_t folders = 1;
  uint32_t folder = 0;
  uint32_t record_size = 0;
  bool input_size_known = false;
  uint64_t input_size = 0;
  uint64_t bytes = 0;    // of the stream
  uint64_t records = 0;  // data records of the stream
  std::string digest;    // the stream digest, 32 lowercase hex digits
  std::vector<ManifestVolume> volumes;
};

std::string EncodeManifest(const Manifest& m);
// The stripes a folder of the set holds, as the manifest spells them.
std::string HeldStripes(uint32_t stripes, uint32_t folders, uint32_t folder);
// Parses a manifest that anyone may have written; false with the reason
// in *why for anything short of a whole, consistent one.
bool ParseManifest(const std::string& text, Manifest* m, std::string* why);

// DIR/.ID.partial, where a backup writes generation ID.
std::string PartialFolderOf(const std::string& dir, const std::string& id);
// The id a set in today's layout goes by: "legacy-NAME".
std::string LegacyId(const std::string& name);

struct Generation {
  enum Kind { kCommitted, kLegacy, kPartial, kRemoving };
  Kind kind = kCommitted;
  std::string id;
  std::string folder;  // the folder holding its volumes
  std::string entry;   // its name in the set's folder ("" for a legacy set)
  std::string name;    // the set's base name, where it can be told
  bool complete = false;
  std::string problem;  // why it is not complete
  bool has_manifest = false;
  Manifest manifest;
  uint64_t created = 0;
  uint64_t size = 0;  // bytes of its volume files
  int volumes = 0;    // volume files
  int stripes = 0;
  std::string digest;
  uint64_t bytes = 0;  // of the stream, where known
  bool bytes_known = false;
  // A set over several folders: the generation's folder in each of them,
  // in the order they were given ("" where it is not committed).
  std::vector<std::string> folders;
};

const char* KindName(Generation::Kind k);

// Every generation and leftover in `dir`, committed ones (legacy first)
// from oldest to newest, then the leftovers. False with *why when the
// folder cannot be read.
bool ScanGenerations(const std::string& dir, std::vector<Generation>* out,
                     std::string* why);

// The one look at the set's folder a backup takes before it writes: the
// generations of `dir` (ScanGenerations), with the leftovers of this
// set's killed runs removed from the folder and from *scan
// (RemoveLeftovers). Prepare and the free-space check read the folder
// from it instead of listing it again. False with *why when the folder
// cannot be read.
bool ScanForBackup(const std::string& dir, const std::string& name,
                   std::vector<Generation>* scan, std::vector<std::string>* notes,
                   std::string* why);
// The generations of a set spread over `dirs` (one folder: as
// ScanGenerations). A generation is complete only when every folder holds
// it committed and complete, each manifest naming its own folder of as
// many as given; the leftovers of every folder follow.
bool ScanFolders(const std::vector<std::string>& dirs, std::vector<Generation>* out,
                 std::string* why);
// ScanForBackup over several folders: before the leftovers go, a
// generation of this set that a run left committed in some folders only
// (its .partial or .removing still in the others) is removed.
bool ScanForBackup(const std::vector<std::string>& dirs, const std::string& name,
                   std::vector<Generation>* scan, std::vector<std::string>* notes,
                   std::string* why);
// The size of the newest complete generation of the set `name` in a
// scan, 0 when there is none: what the next backup needs about as much of.
uint64_t NewestCompleteSize(const std::vector<Generation>& scan, const std::string& name);

// The generation a restore or verify reads from `dir`: the one named `id`,
// or else the newest complete one of the set `name` (any name, when there
// is only one). When none is complete the newest is taken, so that the
// read says what is wrong with it. *notes gets what the operator should be
// told (leftovers, newer generations passed over). False with *why.
bool ChooseGeneration(const std::string& dir, const std::string& name,
                      const std::string& id, Generation* out,
                      std::vector<std::string>* notes, std::string* why);
// The same over the folders of a set spread over several (ScanFolders).
bool ChooseGeneration(const std::vector<std::string>& dirs, const std::string& name,
                      const std::string& id, Generation* out,
                      std::vector<std::string>* notes, std::string* why);

// A volume the backup wrote, with the size it must have.
struct WrittenVolume {
  std::string file;
  uint64_t size = 0;
};

// Runs step(k, &why) for each of n folders, every one at once on a thread
// of its own (one folder: on this thread), since on a network file system
// each step waits for its server and the folders' waits need not add up.
// True when every step is; else false with the reason of the first folder,
// in folder order, that failed. A thread that cannot be had runs its step
// here after the others.
bool EachFolder(size_t n, const std::function<bool(size_t, std::string*)>& step,
                std::string* why);

// Writes a new generation of the set `name` in `dir` (or in each of
// `dirs`, stripe i in folder i mod N), whose locks the run holds: Prepare
// removes what killed runs of this set left and makes the generation's
// folders, Commit checks what is in them, writes and syncs the manifests
// (the folders at once, through EachFolder), then renames them one after
// another and syncs the set folders. Until committed the destructor
// removes the folders.
class GenerationWriter {
 public:
  GenerationWriter(std::string dir, std::string name);
  GenerationWriter(std::vector<std::string> dirs, std::string name);
  ~GenerationWriter();
  GenerationWriter(const GenerationWriter&) = delete;
  GenerationWriter& operator=(const GenerationWriter&) = delete;

  // Chooses the id (the backup's and the time) and makes .ID.partial
  // with its owner file in each folder, after the folders were read with
  // ScanForBackup into `scan`. False with *why.
  bool Prepare(const std::vector<Generation>& scan, uint64_t backup_id,
               uint64_t created, std::string* why);
  // The same, reading the folders first; *notes gets what was cleaned up.
  bool Prepare(uint64_t backup_id, uint64_t created,
               std::vector<std::string>* notes, std::string* why);
  const std::string& folder() const { return partials_[0]; }
  const std::vector<std::string>& folders() const { return partials_; }
  const std::string& id() const { return id_; }
  uint64_t sequence() const { return sequence_; }
  // The generations of this set committed before this run.
  int earlier() const { return earlier_; }

  // Holds each folder's listing against its share of `wrote` (names and
  // sizes), writes its manifest (m, with that folder's volumes), syncs it
  // and the folder; then renames the folders into place one by one and
  // syncs the set's folders. A rename that fails takes the ones before it
  // back. False with *why; nothing is committed then, unless the message
  // says that the generation is in place.
  bool Commit(const Manifest& m, const std::vector<WrittenVolume>& wrote,
              std::string* why);
  // Removes the uncommitted folders.
  void Abandon();

 private:
  // Holds the listing of folder k against `wrote`.
  bool CheckListing(size_t k, const std::vector<WrittenVolume>& wrote,
                    std::string* why) const;
  // Writes and syncs folder k's manifest, after its listing is checked.
  bool StageFolder(size_t k, const Manifest& m, const std::vector<WrittenVolume>& wrote,
                   std::string* why);
  // Renames every staged folder into place.
  bool RenameAll(std::string* why);

  std::vector<std::string> dirs_;
  std::string name_, id_;
  std::vector<std::string> partials_;
  uint64_t sequence_ = 1;
  int earlier_ = 0;
  bool prepared_ = false;
  bool committed_ = false;
};

// What retention keeps of a set: its `keep` newest generations (0: no
// limit by count) and those made less than `within` seconds before `now`
// (0: no limit by age). A generation goes only when every limit given
// lets it go; with none given, nothing goes.
struct Retention {
  int keep = 0;
  uint64_t within = 0;
  uint64_t now = 0;
};

// Of a set's generations, oldest first, the indexes of those retention
// removes: never the newest, never one of unknown age by the age limit,
// and never the last complete one.
std::vector<size_t> ChooseRemovals(const std::vector<const Generation*>& oldest_first,
                                   const Retention& r);

// "3 days", "1 hour", "45 seconds": a span of time for people, in its
// largest unit that holds it at least twice (one unit below a minute).
std::string DurationText(uint64_t seconds);

// Removes the set's generations that retention lets go (ChooseRemovals),
// the oldest first, each renamed to .ID.removing and synced before it is
// emptied. A generation whose manifest cannot be read has no known place
// in the order and is left alone, uncounted. *notes gets each removal.
// False with *why at the first that cannot be removed.
bool RemoveOldGenerations(const std::string& dir, const std::string& name,
                          const Retention& r, std::vector<std::string>* notes,
                          std::string* why);
// The same with only a limit by count.
bool RemoveOldGenerations(const std::string& dir, const std::string& name,
                          int keep, std::vector<std::string>* notes,
                          std::string* why);
// The same over a set spread over `dirs`: a generation is renamed to
// .ID.removing in every folder before any is emptied, and nothing goes
// unless a complete generation is among those kept.
bool RemoveOldGenerations(const std::vector<std::string>& dirs, const std::string& name,
                          const Retention& r, std::vector<std::string>* notes,
                          std::string* why);
bool RemoveOldGenerations(const std::vector<std::string>& dirs, const std::string& name,
                          int keep, std::vector<std::string>* notes,
                          std::string* why);

// Removes the leftovers of this set's killed runs: .partial folders and
// half-removed .removing ones that are ours (a real folder of the running
// user, named as orvhost names them, owned by this set). Nothing committed
// is touched. *notes gets what was removed.
void RemoveLeftovers(const std::string& dir, const std::string& name,
                     std::vector<std::string>* notes);
// The same over a scan of `dir` already taken; what was removed leaves
// *scan too.
void RemoveLeftovers(const std::string& dir, const std::string& name,
                     std::vector<Generation>* scan, std::vector<std::string>* notes);

// Prints the generations of `dir` (orvhost list); returns the exit status.
int RunList(const std::string& dir, bool json);

}  // namespace orvhost

#endif
