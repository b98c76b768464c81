// A test input read at offsets: Read() reads on from where the last read
// ended, through the subclass's ReadAt.
#ifndef ORVHOST_TESTS_POSITIONED_SOURCE_H
#define ORVHOST_TESTS_POSITIONED_SOURCE_H

#include <cstddef>
#include <cstdint>

#include "platform/platform.h"

namespace orvhost {

class PositionedSource : public DataSource {
 public:
  long long Read(void* buf, size_t n) override {
    long long got = ReadAt(buf, n, pos_);
    if (got > 0) pos_ += static_cast<uint64_t>(got);
    return got;
  }

 private:
  uint64_t pos_ = 0;
};

}  // namespace orvhost

#endif
