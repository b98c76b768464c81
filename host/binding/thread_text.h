// A text kept in thread-local state.
#ifndef ORVHOST_THREAD_TEXT_H
#define ORVHOST_THREAD_TEXT_H

#include <cstddef>
#include <cstring>
#include <functional>
#include <string>

namespace orvhost {

// Thread-local state must be trivially destructible: with mingw-w64 the
// storage of a thread_local can be freed at thread exit before its
// destructor runs, so a std::string there would free freed memory (seen
// as heap corruption when a stripe's thread ends). ThreadText holds the
// first kMax - 1 bytes of a text in place and tells a text again by its
// length, hash and kept bytes.
class ThreadText {
 public:
  static constexpr size_t kMax = 1024;

  void Set(const std::string& s) {
    kept_ = s.size() < kMax ? s.size() : kMax - 1;
    std::memcpy(buf_, s.data(), kept_);
    buf_[kept_] = '\0';
    size_ = s.size();
    hash_ = std::hash<std::string>()(s);
  }
  void Clear() { kept_ = size_ = hash_ = 0; buf_[0] = '\0'; }
  // The text, or its first kMax - 1 bytes.
  std::string Get() const { return std::string(buf_, kept_); }
  bool Is(const std::string& s) const {
    return s.size() == size_ && std::hash<std::string>()(s) == hash_ &&
           std::memcmp(s.data(), buf_, kept_) == 0;
  }

 private:
  char buf_[kMax] = {};
  size_t kept_ = 0;
  size_t size_ = 0;
  size_t hash_ = 0;
};

}  // namespace orvhost

#endif  // ORVHOST_THREAD_TEXT_H
