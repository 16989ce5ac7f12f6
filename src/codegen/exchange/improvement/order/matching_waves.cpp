#include "codegen/exchange/improvement/order/matching_waves.h"

#include <algorithm>
#include <functional>

#include "codegen/exchange/improvement/order/ready_matching.h"
#include "runtime/contract.h"

namespace tarn_codegen::exchange::order {
namespace {

constexpr std::uint32_t kNone = UINT32_MAX;

// The ready, not yet ordered transfers, kept so that a wave costs only what
// changed since the last one. Transfers are named by their position in the
// current order throughout, which is also their sort key.
//
// Each (source, destination) pair holds a min-heap of ready positions; its
// top is the pair's candidate. Each source keeps its candidates sorted by
// position, and the sources with candidates are kept sorted by their first
// candidate. A change to one pair touches only its source's list; the
// sources whose first candidate moved are re-sorted into the source order
// once per wave.
class ReadySets {
 public:
  ReadySets(std::span<const PendingTransfer> transfers, std::span<const std::uint32_t> order,
            std::uint16_t tile_count)
      : source_at_(order.size()),
        destination_at_(order.size()),
        pair_at_(order.size()),
        candidates_(tile_count),
        candidates_to_(tile_count, 0),
        listed_(tile_count, kNone),
        moved_flag_(tile_count, false) {
    const std::size_t n = order.size();
    std::vector<std::uint64_t> keys(n);
    for (std::uint32_t p = 0; p < n; ++p) {
      const PendingTransfer& transfer = transfers[order[p]];
      tarn_runtime::expect(transfer.destinations.size() == 1, "matching waves: a transfer with one destination");
      source_at_[p] = transfer.source;
      destination_at_[p] = transfer.destinations.front().tile;
      keys[p] = (std::uint64_t{source_at_[p]} << 48) | (std::uint64_t{destination_at_[p]} << 32) | p;
    }
    // Heaps of one pair share a run of `heap_storage_` as long as the pair's transfer count.
    std::sort(keys.begin(), keys.end());
    heap_storage_.resize(n);
    for (std::uint32_t i = 0; i < n; ++i) {
      if (i == 0 || (keys[i] >> 32) != (keys[i - 1] >> 32)) {
        heap_offset_.push_back(i);
        heap_size_.push_back(0);
      }
      pair_at_[static_cast<std::uint32_t>(keys[i])] = static_cast<std::uint32_t>(heap_offset_.size() - 1);
    }
    source_order_.reserve(tile_count);
    merged_.reserve(tile_count);
    moved_.reserve(tile_count);
  }

  void insert(std::uint32_t position) {
    const std::uint32_t pair = pair_at_[position];
    std::uint32_t* heap = heap_storage_.data() + heap_offset_[pair];
    std::uint32_t& size = heap_size_[pair];
    const std::uint32_t old_top = size == 0 ? kNone : heap[0];
    heap[size++] = position;
    std::push_heap(heap, heap + size, std::greater<>{});
    if (heap[0] != old_top) replace_candidate(source_at_[position], old_top, position);
  }

  // Removes a transfer that is its pair's candidate.
  void take(std::uint32_t position) {
    const std::uint32_t pair = pair_at_[position];
    std::uint32_t* heap = heap_storage_.data() + heap_offset_[pair];
    std::uint32_t& size = heap_size_[pair];
    tarn_runtime::expect(size > 0 && heap[0] == position, "matching waves: the taken transfer is its pair's candidate");
    std::pop_heap(heap, heap + size, std::greater<>{});
    --size;
    replace_candidate(source_at_[position], position, size == 0 ? kNone : heap[0]);
  }

  // Source tiles with candidates, by their first candidate's position.
  [[nodiscard]] std::span<const std::uint16_t> sources() {
    settle_source_order();
    return source_order_;
  }
  // Per source tile: its pairs' candidates, ascending.
  [[nodiscard]] std::span<const std::vector<std::uint32_t>> candidates() const { return candidates_; }
  // Per position: the destination tile.
  [[nodiscard]] std::span<const std::uint16_t> destinations() const { return destination_at_; }
  // Distinct destination tiles among all candidates.
  [[nodiscard]] std::size_t destination_count() const { return destination_count_; }

 private:
  // Below this many moved sources, moving each one costs less than a merge
  // over the whole source order.
  static constexpr std::size_t kFewMoved = 16;

  [[nodiscard]] std::uint32_t first(std::uint16_t source) const {
    return candidates_[source].empty() ? kNone : candidates_[source].front();
  }

  void replace_candidate(std::uint16_t source, std::uint32_t removed, std::uint32_t added) {
    std::vector<std::uint32_t>& list = candidates_[source];
    const std::uint32_t old_first = first(source);
    if (removed != kNone) {
      list.erase(std::lower_bound(list.begin(), list.end(), removed));
      if (--candidates_to_[destination_at_[removed]] == 0) --destination_count_;
    }
    if (added != kNone) {
      list.insert(std::lower_bound(list.begin(), list.end(), added), added);
      if (candidates_to_[destination_at_[added]]++ == 0) ++destination_count_;
    }
    if (first(source) != old_first && !moved_flag_[source]) {
      moved_flag_[source] = true;
      moved_.push_back(source);
    }
  }

  // The source order is sorted by `listed_`, each source's first candidate
  // when it was last placed; moved sources are taken out and put back under
  // their first candidate now. Keys are distinct positions, so the order
  // does not depend on how it was reached.
  void settle_source_order() {
    if (moved_.empty()) return;
    const auto by_listed = [this](std::uint16_t a, std::uint16_t b) { return listed_[a] < listed_[b]; };
    if (moved_.size() <= kFewMoved) {
      for (const std::uint16_t s : moved_) {
        if (listed_[s] != kNone) {
          source_order_.erase(std::lower_bound(source_order_.begin(), source_order_.end(), s, by_listed));
        }
      }
      for (const std::uint16_t s : moved_) {
        moved_flag_[s] = false;
        listed_[s] = first(s);
        if (listed_[s] != kNone) {
          source_order_.insert(std::lower_bound(source_order_.begin(), source_order_.end(), s, by_listed), s);
        }
      }
    } else {
      std::erase_if(source_order_, [this](std::uint16_t s) { return moved_flag_[s]; });
      for (const std::uint16_t s : moved_) {
        moved_flag_[s] = false;
        listed_[s] = first(s);
      }
      std::erase_if(moved_, [this](std::uint16_t s) { return listed_[s] == kNone; });
      std::sort(moved_.begin(), moved_.end(), by_listed);
      merged_.resize(source_order_.size() + moved_.size());
      std::merge(source_order_.begin(), source_order_.end(), moved_.begin(), moved_.end(), merged_.begin(), by_listed);
      source_order_.swap(merged_);
    }
    moved_.clear();
  }

  std::vector<std::uint16_t> source_at_;       // per position
  std::vector<std::uint16_t> destination_at_;  // per position
  std::vector<std::uint32_t> pair_at_;         // per position
  std::vector<std::uint32_t> heap_storage_;
  std::vector<std::uint32_t> heap_offset_;  // per pair
  std::vector<std::uint32_t> heap_size_;    // per pair
  std::vector<std::vector<std::uint32_t>> candidates_;
  std::vector<std::uint32_t> candidates_to_;  // per destination tile
  std::size_t destination_count_ = 0;         // tiles with candidates_to_ above 0
  std::vector<std::uint16_t> source_order_;   // sources with candidates, ascending `listed_`
  std::vector<std::uint32_t> listed_;         // per source tile: its key in source_order_, or kNone
  std::vector<std::uint16_t> moved_;          // sources whose first candidate changed
  std::vector<bool> moved_flag_;              // per source tile
  std::vector<std::uint16_t> merged_;
};

}  // namespace

std::optional<std::vector<std::uint32_t>> point_to_point_matching_wave_order(
    const SchedulingProblem& problem, std::span<const std::uint32_t> current_order) {
  const std::span<const PendingTransfer> transfers = problem.transfers;
  const std::size_t n = transfers.size();
  tarn_runtime::expect(current_order.size() == n, "matching waves: the current order holds every transfer");
  for (const PendingTransfer& transfer : transfers) {
    if (transfer.words == 0 || (transfer.width == ExchangeItemWidth::Paired64 && transfer.words % 2 != 0)) {
      return std::nullopt;
    }
  }

  std::vector<std::uint32_t> position(n);
  for (std::uint32_t p = 0; p < n; ++p) position[current_order[p]] = p;
  std::vector<std::uint32_t> remaining(n);
  ReadySets ready(transfers, current_order, problem.tile_count);
  for (std::uint32_t t = 0; t < n; ++t) {
    remaining[t] = static_cast<std::uint32_t>(problem.predecessors[t].size());
    if (remaining[t] == 0) ready.insert(position[t]);
  }

  ReadyMatching matching(problem.tile_count);
  std::vector<std::uint32_t> output;
  output.reserve(n);
  std::vector<std::uint32_t> wave;
  while (output.size() < n) {
    const std::span<const std::uint32_t> matched =
        matching.match(ready.sources(), ready.candidates(), ready.destinations(), ready.destination_count());
    if (matched.empty()) return std::nullopt;
    wave.assign(matched.begin(), matched.end());
    std::sort(wave.begin(), wave.end());
    // Every member leaves the ready sets before any successor enters them:
    // a released successor may share a member's pair and come earlier in the
    // current order, and the member must still be its pair's candidate then.
    for (const std::uint32_t p : wave) {
      ready.take(p);
      output.push_back(current_order[p]);
    }
    for (const std::uint32_t p : wave) {
      for (const std::uint32_t successor : problem.successors[current_order[p]]) {
        if (--remaining[successor] == 0) ready.insert(position[successor]);
      }
    }
  }
  return output;
}

}  // namespace tarn_codegen::exchange::order
