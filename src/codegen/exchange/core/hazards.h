// Memory hazards of the exchange: the per-tile history of timed accesses
// that keeps an outgoing send from reading a memory element of a tile while
// an incoming receive writes it.
//
// Cycles are u32 and never wrap. A history only answers "does anything
// recorded overlap this window, and until when"; which history to ask (sends
// against earlier receives of the same tile, and the reverse) is the
// scheduler's business.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "codegen/exchange/input/memory_elements.h"

namespace tarn_codegen::exchange {

// A recorded access window [start, end) in cycles. `max_end` is the largest
// `end` of this entry and every entry before it in its element's list; it is
// what lets a query stop at one bisection instead of scanning the list.
struct Interval {
  std::uint32_t start = 0;
  std::uint32_t end = 0;
  std::uint32_t max_end = 0;

  friend bool operator==(const Interval&, const Interval&) = default;
};

// Timed accesses per element. Each element's list is sorted by `start`, equal
// starts in recording order; an element never recorded has no list.
class MemoryHistory {
 public:
  // Records [start, end) on every given element (twice if an element is
  // given twice).
  void record(std::span<const ExchangeMemoryElement> elements, std::uint32_t start, std::uint32_t end);

  // The largest `end` among recorded intervals on any of `elements` that
  // overlap [start, end) (recorded start < end and recorded end > start);
  // absent when none does. Intervals that only touch the window do not count.
  [[nodiscard]] std::optional<std::uint32_t> conflict_end(std::span<const ExchangeMemoryElement> elements,
                                                          std::uint32_t start, std::uint32_t end) const;

  // The recorded list of one element; empty if it was never recorded.
  [[nodiscard]] std::span<const Interval> intervals(ExchangeMemoryElement element) const;

  [[nodiscard]] bool empty() const { return elements_.empty(); }

 private:
  // The list of `element`, or null.
  [[nodiscard]] const std::vector<Interval>* find(ExchangeMemoryElement element) const;

  // A tile's memory holds a few dozen elements, so sorted parallel arrays
  // beat a node-based map: one bisection over contiguous keys per lookup.
  std::vector<ExchangeMemoryElement> elements_;  // ascending
  std::vector<std::vector<Interval>> lists_;     // the list of elements_[i]
};

// One per logical tile, both histories empty at first.
struct TileMemorySchedule {
  MemoryHistory sends;     // windows in which sends from the tile read its memory
  MemoryHistory receives;  // windows in which receives into the tile write its memory
};

// How many cycles a receive of `words` words into `destination_address` on
// `tile`, in the window [start, end), must move later so that it no longer
// overlaps a recorded send from the same memory elements of that tile: the
// conflict end minus `start`. Absent when there is no conflict. `tile` must be
// below `schedules.size()`.
[[nodiscard]] std::optional<std::uint32_t> memory_safe_transfer_offset(
    std::span<const TileMemorySchedule> schedules, std::uint16_t tile, std::uint32_t destination_address,
    std::uint32_t words, std::uint32_t start, std::uint32_t end);

}  // namespace tarn_codegen::exchange
