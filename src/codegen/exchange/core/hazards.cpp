/*
 * Keeps, for each memory element, the cycle windows recorded against it, sorted by start, with
 * each entry also storing the largest end among itself and every earlier entry. An overlap query
 * then needs one binary search per element, not a scan. record inserts windows and raises later
 * running maxima. conflict_end reads the latest end of any overlapping window.
 * memory_safe_transfer_offset turns that end into a delay, using the tile's send history.
 */
#include "codegen/exchange/core/hazards.h"

#include <algorithm>
#include <iterator>

#include "runtime/contract.h"

namespace tarn_codegen::exchange {

void MemoryHistory::record(std::span<const ExchangeMemoryElement> elements, std::uint32_t start, std::uint32_t end) {
  for (const ExchangeMemoryElement element : elements) {
    // elements_ stays sorted and lists_ runs parallel to it, so a new element gets an empty list
    // inserted at the same index to keep the two aligned.
    const auto at = std::ranges::lower_bound(elements_, element);
    const auto index = static_cast<std::size_t>(at - elements_.begin());
    if (at == elements_.end() || *at != element) {
      elements_.insert(at, element);
      lists_.emplace(lists_.begin() + static_cast<std::ptrdiff_t>(index));
    }
    std::vector<Interval>& list = lists_[index];
    // After every entry with the same start, so equal starts keep recording
    // order. Most windows come last: that is checked before bisecting.
    const auto position =
        list.empty() || list.back().start <= start
            ? list.end()
            : std::partition_point(list.begin(), list.end(), [start](const Interval& entry) { return entry.start <= start; });
    // Example: the list holds {2,9,max 9} and {5,7,max 9}, and we record start 4, end 12. The new
    // entry goes before start 5, inherits 9, and gets running 12; the later entry's max_end is
    // then raised from 9 to 12.
    const std::uint32_t before = position == list.begin() ? 0 : std::prev(position)->max_end;
    const std::uint32_t running = std::max(before, end);
    auto entry = list.insert(position, Interval{start, end, running});
    // Later entries only change while their own maximum is below the new end;
    // from the first one at or above it the running maximum is unchanged.
    for (++entry; entry != list.end() && entry->max_end < running; ++entry) {
      entry->max_end = running;
    }
  }
}

std::optional<std::uint32_t> MemoryHistory::conflict_end(std::span<const ExchangeMemoryElement> elements,
                                                         std::uint32_t start, std::uint32_t end) const {
  std::optional<std::uint32_t> result;
  if (elements.empty() || elements_.empty()) {
    return result;
  }
  for (const ExchangeMemoryElement element : elements) {
    const std::vector<Interval>* found = find(element);
    if (found == nullptr) {
      continue;
    }
    const std::vector<Interval>& list = *found;
    // The last entry starting before `end` carries the largest end of every
    // entry that could overlap the window.
    const auto after =
        list.back().start < end
            ? list.end()
            : std::partition_point(list.begin(), list.end(), [end](const Interval& entry) { return entry.start < end; });
    if (after == list.begin()) {
      continue;
    }
    const std::uint32_t candidate = std::prev(after)->max_end;
    // An entry that starts before `end` and whose running maximum exceeds `start` overlaps the
    // half-open window. Across elements, the latest such end is kept.
    if (candidate > start && (!result || candidate > *result)) {
      result = candidate;
    }
  }
  return result;
}

// Binary search over the sorted elements, returning null for an element never recorded.
const std::vector<Interval>* MemoryHistory::find(ExchangeMemoryElement element) const {
  const auto at = std::ranges::lower_bound(elements_, element);
  if (at == elements_.end() || *at != element) return nullptr;
  return &lists_[static_cast<std::size_t>(at - elements_.begin())];
}

std::span<const Interval> MemoryHistory::intervals(ExchangeMemoryElement element) const {
  const std::vector<Interval>* found = find(element);
  if (found == nullptr) {
    return {};
  }
  return *found;
}

std::optional<std::uint32_t> memory_safe_transfer_offset(std::span<const TileMemorySchedule> schedules,
                                                         std::uint16_t tile, std::uint32_t destination_address,
                                                         std::uint32_t words, std::uint32_t start, std::uint32_t end) {
  tarn_runtime::expect(tile < schedules.size(), "memory_safe_transfer_offset: tile outside the schedules");
  const SpanElements elements = span_elements(destination_address, words);
  const std::optional<std::uint32_t> conflict = schedules[tile].sends.conflict_end(elements, start, end);
  if (!conflict) {
    return std::nullopt;
  }
  // Example: an overlapping send window ending at cycle 20 and a start of 12 give an offset of 8,
  // so the moved window begins as that send ends.
  return *conflict > start ? *conflict - start : 0;
}

}  // namespace tarn_codegen::exchange
