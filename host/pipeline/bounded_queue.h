// A small blocking queue between the threads of a run: the reader of the
// data and the thread that drives one stripe, or back. Its slots are made
// once, so that pushing and popping allocate nothing.
#ifndef ORVHOST_BOUNDED_QUEUE_H
#define ORVHOST_BOUNDED_QUEUE_H

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <utility>
#include <vector>

namespace orvhost {

template <typename T>
class BoundedQueue {
 public:
  explicit BoundedQueue(size_t limit) : slots_(limit ? limit : 1) {}

  // Blocks while full; false once the queue is closed (the item is dropped).
  bool Push(T item) {
    std::unique_lock<std::mutex> lock(mu_);
    not_full_.wait(lock, [&] { return closed_ || count_ < slots_.size(); });
    if (closed_) return false;
    slots_[(head_ + count_) % slots_.size()] = std::move(item);
    ++count_;
    not_empty_.notify_one();
    return true;
  }

  // Blocks while empty; false when closed and drained.
  bool Pop(T* item) {
    std::unique_lock<std::mutex> lock(mu_);
    not_empty_.wait(lock, [&] { return closed_ || count_ > 0; });
    if (count_ == 0) return false;
    *item = std::move(slots_[head_]);
    head_ = (head_ + 1) % slots_.size();
    --count_;
    not_full_.notify_one();
    return true;
  }

  // Pop without waiting: false when nothing is queued.
  bool TryPop(T* item) {
    std::lock_guard<std::mutex> lock(mu_);
    if (count_ == 0) return false;
    *item = std::move(slots_[head_]);
    head_ = (head_ + 1) % slots_.size();
    --count_;
    not_full_.notify_one();
    return true;
  }

  // No more pushes; poppers drain what is left.
  void Close() {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    not_empty_.notify_all();
    not_full_.notify_all();
  }

  // Close and drop what is queued: the consumer gives up.
  void Abandon() {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    count_ = 0;
    not_empty_.notify_all();
    not_full_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable not_full_, not_empty_;
  std::vector<T> slots_;
  size_t head_ = 0, count_ = 0;
  bool closed_ = false;
};

}  // namespace orvhost

#endif
