// Test tool: rewrites one value of the stream header on a volume file and
// seals the header again, as someone forging a volume would, so that only
// the bounds checks stand between the value and whatever reads it.
//
//   orvhost_forge FIELD VALUE FILE...
//
// FIELD is version, stripes, stripe, record_size, capacity or blocksize.
// Every FILE gets the same value, in one run (a run under an emulator
// costs far more than the forging).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "binding/devices.h"
#include "format/stream_format.h"

namespace {

// Rewrites FIELD of the stream header on volume file `path`; the exit
// status for it.
int Forge(const char* path, const std::string& field, unsigned long long value) {
  using namespace orvhost;
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  uint8_t head[kHeaderSize];
  f.seekg(kDiskLabelBytes);
  f.read(reinterpret_cast<char*>(head), kHeaderSize);
  StreamHeader h;
  std::string why;
  if (!f || !DecodeHeader(head, &h, &why)) {
    std::fprintf(stderr, "%s: no stream header to forge: %s\n", path, why.c_str());
    return 1;
  }
  if (field == "version") h.version = static_cast<uint32_t>(value);
  else if (field == "stripes") h.stripes = static_cast<uint32_t>(value);
  else if (field == "stripe") h.stripe = static_cast<uint32_t>(value);
  else if (field == "record_size") h.record_size = static_cast<uint32_t>(value);
  else if (field == "capacity") h.capacity = value;
  else if (field == "blocksize") h.blocksize = static_cast<uint32_t>(value);
  else {
    std::fprintf(stderr, "unknown field %s\n", field.c_str());
    return 2;
  }
  EncodeHeader(h, head);
  f.seekp(kDiskLabelBytes);
  f.write(reinterpret_cast<const char*>(head), kHeaderSize);
  f.close();
  if (f) return 0;
  std::fprintf(stderr, "%s: the forged header was not written\n", path);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: orvhost_forge FIELD VALUE FILE...\n");
    return 2;
  }
  const std::string field = argv[1];
  const unsigned long long value = std::strtoull(argv[2], nullptr, 10);
  int status = 0;
  for (int k = 3; k < argc && status == 0; ++k) status = Forge(argv[k], field, value);
  return status;
}
