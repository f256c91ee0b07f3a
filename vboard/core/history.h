// A record of what a model or part did, in time order, that can be bounded.
//
// Unbounded (the default, what tests want) it keeps every entry. Bounded to a capacity it
// keeps the newest `capacity` entries and forgets the oldest ones, so that a run of any
// length holds the same memory; total() still counts every entry ever added, so a count
// costs the same however long the run has been. Whoever owns a bounded history and needs
// what the forgotten entries leave behind (a line's level before its first kept change)
// asks will_drop() before adding and takes it from front().
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>

namespace vb {

template <typename T>
class History {
 public:
  using const_iterator = typename std::deque<T>::const_iterator;

  // 0: keep everything. Shrinking drops the oldest entries at once.
  void bound(size_t capacity) {
    capacity_ = capacity;
    while (capacity_ && items_.size() > capacity_) items_.pop_front();
  }
  size_t capacity() const { return capacity_; }
  bool bounded() const { return capacity_ != 0; }

  // True when the next push() forgets front().
  bool will_drop() const { return capacity_ && items_.size() >= capacity_; }
  void push(const T& v) {
    if (will_drop()) items_.pop_front();
    items_.push_back(v);
    ++total_;
  }
  // Forgets every entry and the count.
  void clear() {
    items_.clear();
    total_ = 0;
  }

  // Entries ever pushed since the last clear(), kept or not.
  uint64_t total() const { return total_; }
  uint64_t dropped() const { return total_ - items_.size(); }

  size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  const T& operator[](size_t i) const { return items_[i]; }
  const T& front() const { return items_.front(); }
  const T& back() const { return items_.back(); }
  T& back() { return items_.back(); }
  const_iterator begin() const { return items_.begin(); }
  const_iterator end() const { return items_.end(); }

 private:
  std::deque<T> items_;
  size_t capacity_ = 0;
  uint64_t total_ = 0;
};

}  // namespace vb
