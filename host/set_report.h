// orvhost inspect: examines disk volume files directly, without the
// library, and says for each stripe whether its volume set is whole.
#ifndef ORVHOST_SET_REPORT_H
#define ORVHOST_SET_REPORT_H

#include <string>
#include <vector>

namespace orvhost {

// `paths` are directories (every volume file in them) or volume files.
// Returns 0 when every stripe is complete and in order, 1 otherwise.
int RunInspect(const std::vector<std::string>& paths, bool json);

}  // namespace orvhost

#endif
