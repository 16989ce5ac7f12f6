// The max-heap both transfer orders queue their candidates in.
//
// Entries sit in one array, the best at the front, each ranked at least as
// high as its kArity children under `Below` (a strict order: Below(a, b) when
// a ranks below b). Sifting moves a hole rather than swapping, and children
// are compared first to last, so the arrangement after any sequence of
// operations is fully determined by that sequence and the arity. Where
// entries can rank equal, that arrangement decides which one comes out
// first, so a caller's results may depend on it. Under a total order the top
// is the one best entry whatever the arrangement: the arity changes speed
// only (a wider heap is shallower, so a large one misses the cache less).
#pragma once

#include <algorithm>
#include <cstddef>
#include <span>
#include <utility>
#include <vector>

namespace tarn_codegen::exchange {

template <class T, class Below, std::size_t kArity = 2>
class MaxHeap {
  static_assert(kArity >= 2);

 public:
  MaxHeap() = default;
  explicit MaxHeap(std::size_t capacity) { items_.reserve(capacity); }

  [[nodiscard]] bool empty() const { return items_.empty(); }
  [[nodiscard]] std::size_t size() const { return items_.size(); }
  [[nodiscard]] const T& top() const { return items_.front(); }
  // Every entry, in heap order; after changing any, rebuild().
  [[nodiscard]] std::span<T> entries() { return items_; }

  void push(const T& entry) {
    std::size_t i = items_.size();
    items_.push_back(entry);
    while (i > 0) {
      const std::size_t parent = (i - 1) / kArity;
      if (!Below{}(items_[parent], entry)) break;
      items_[i] = std::move(items_[parent]);
      i = parent;
    }
    items_[i] = entry;
  }

  // Adds an entry without restoring the heap order; rebuild() before use.
  void push_unordered(const T& entry) { items_.push_back(entry); }

  void pop() {
    T last = std::move(items_.back());
    items_.pop_back();
    if (!items_.empty()) sift_down(0, std::move(last));
  }

  // Replaces the top entry. A re-ranked entry usually lands a level or two
  // down, where a pop and a push would each walk the whole height.
  void replace_top(T entry) { sift_down(0, std::move(entry)); }

  // Restores the heap order bottom-up after any entries have changed.
  void rebuild() {
    if (items_.size() < 2) return;
    // From the parent of the last entry up to the front.
    for (std::size_t i = (items_.size() - 2) / kArity + 1; i-- > 0;) sift_down(i, std::move(items_[i]));
  }

 private:
  // Moves `entry` into the hole at `i` and down to its place.
  void sift_down(std::size_t i, T entry) {
    const std::size_t size = items_.size();
    while (true) {
      const std::size_t first = kArity * i + 1;
      if (first >= size) break;
      std::size_t child = first;
      const std::size_t end = std::min(first + kArity, size);
      for (std::size_t other = first + 1; other < end; ++other) {
        if (Below{}(items_[child], items_[other])) child = other;
      }
      if (!Below{}(entry, items_[child])) break;
      items_[i] = std::move(items_[child]);
      i = child;
    }
    items_[i] = std::move(entry);
  }

  std::vector<T> items_;
};

}  // namespace tarn_codegen::exchange
