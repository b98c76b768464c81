// Test tool: rewrites one value of the stream header on a volume file and
// seals the header again, as someone forging a volume would, so that only
// the bounds checks stand between the value and whatever reads it.
//
//   orvhost_forge FILE FIELD VALUE
//
// FIELD is version, stripes, stripe, record_size, capacity or blocksize.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "binding/devices.h"
#include "format/stream_format.h"

int main(int argc, char** argv) {
  using namespace orvhost;
  if (argc != 4) {
    std::fprintf(stderr, "usage: orvhost_forge FILE FIELD VALUE\n");
    return 2;
  }
  std::fstream f(argv[1], std::ios::in | std::ios::out | std::ios::binary);
  uint8_t head[kHeaderSize];
  f.seekg(kDiskLabelBytes);
  f.read(reinterpret_cast<char*>(head), kHeaderSize);
  StreamHeader h;
  std::string why;
  if (!f || !DecodeHeader(head, &h, &why)) {
    std::fprintf(stderr, "%s: no stream header to forge: %s\n", argv[1], why.c_str());
    return 1;
  }
  const std::string field = argv[2];
  const unsigned long long value = std::strtoull(argv[3], nullptr, 10);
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
  return f ? 0 : 1;
}
