// Disk volume files built from the label records: header labels for a
// stripe and volume, the data, and an EOV or EOF trailer.
#ifndef ORV_TESTS_SUPPORT_VOLUMES_H
#define ORV_TESTS_SUPPORT_VOLUMES_H

#include <string>

namespace orvtest {

enum class Trailer { kEov, kEof, kNone };

std::string Header(int stripe, int volume);
std::string TrailerRecord(Trailer t);
std::string VolumeFile(int stripe, int volume, const std::string& data,
                       Trailer t);

}  // namespace orvtest

#endif
