#include "codegen/exchange/improvement/order/critical_neighborhood.h"

#include <algorithm>
#include <cmath>
#include <compare>
#include <functional>
#include <limits>
#include <numeric>
#include <string_view>
#include <tuple>
#include <utility>

#include "codegen/exchange/core/max_heap.h"
#include "codegen/exchange/improvement/order/critical_neighborhood_detail.h"
#include "runtime/logging.h"

namespace tarn_codegen::exchange::order {
namespace {

using detail::compare;
using detail::pack;
using detail::PackedReady;
using detail::RepairReady;

constexpr std::string_view kLogTarget = "tarn_codegen::exchange::order";
constexpr std::uint64_t kMinimumBudget = 65536;
constexpr std::uint64_t kNoAddress = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();

std::size_t integer_sqrt(std::size_t value) {
  auto root = static_cast<std::size_t>(std::sqrt(static_cast<double>(value)));
  while (root > 0 && root * root > value) --root;
  while ((root + 1) * (root + 1) <= value) ++root;
  return root;
}

std::vector<std::uint32_t> copy_of(std::span<const std::uint32_t> order) { return {order.begin(), order.end()}; }

// Flags the critical chain, then every transfer within floor(sqrt(m)) places
// of a chain member in the sequence of a tile's m occupants (current order).
// Growth looks at the chain's own flags only, so it never chains onwards.
std::vector<std::uint8_t> neighborhood_flags(const SchedulingProblem& problem,
                                             std::span<const std::uint32_t> current_order,
                                             std::span<const std::optional<TransferPlacement>> placements) {
  const std::size_t n = problem.transfers.size();
  std::vector<std::uint8_t> critical(n, 0);
  for (const std::uint32_t t : critical_chain(placements)) {
    if (t >= n) break;
    critical[t] = 1;
  }

  const std::size_t tiles = problem.tile_count;
  std::vector<std::size_t> offsets(tiles + 1, 0);
  for (const std::uint32_t t : current_order) {
    if (t < n) problem.transfers[t].for_each_endpoint([&](std::uint16_t tile, EndpointRole) { ++offsets[tile + 1]; });
  }
  std::partial_sum(offsets.begin(), offsets.end(), offsets.begin());
  std::vector<std::uint32_t> sequences(offsets[tiles]);
  std::vector<std::size_t> fill(offsets.begin(), offsets.end() - 1);
  for (const std::uint32_t t : current_order) {
    if (t < n) problem.transfers[t].for_each_endpoint([&](std::uint16_t tile, EndpointRole) { sequences[fill[tile]++] = t; });
  }

  // Within r of a chain member: one sweep each way, tracking the distance to
  // the nearest member behind, instead of marking 2r + 1 places per member.
  std::vector<std::uint8_t> member = critical;
  for (std::size_t tile = 0; tile < tiles; ++tile) {
    const std::span<const std::uint32_t> sequence(sequences.data() + offsets[tile], offsets[tile + 1] - offsets[tile]);
    const std::size_t radius = integer_sqrt(sequence.size());
    std::size_t distance = std::numeric_limits<std::size_t>::max();
    for (const std::uint32_t t : sequence) {
      distance = critical[t] ? 0 : distance == std::numeric_limits<std::size_t>::max() ? distance : distance + 1;
      if (distance <= radius) member[t] = 1;
    }
    distance = std::numeric_limits<std::size_t>::max();
    for (auto it = sequence.rbegin(); it != sequence.rend(); ++it) {
      distance = critical[*it] ? 0 : distance == std::numeric_limits<std::size_t>::max() ? distance : distance + 1;
      if (distance <= radius) member[*it] = 1;
    }
  }
  return member;
}

struct QueueEntry {
  PackedReady key;
  std::uint32_t group;
  std::uint64_t version;
};

// Ranking first, then the larger group, then the larger version. No two
// queued entries are equal (a group has one entry of its current version at
// a time), so the order of pops does not depend on how the heap is arranged.
struct EntryBelow {
  bool operator()(const QueueEntry& a, const QueueEntry& b) const {
    if (const int c = compare(a.key, b.key); c != 0) return c < 0;
    if (a.group != b.group) return a.group < b.group;
    return a.version < b.version;
  }
};
using RepairQueue = MaxHeap<QueueEntry, EntryBelow>;

// The list-scheduling simulation over one problem.
//
// A group's ready set is a min-heap of static ranks (window, neighbourhood
// first, position, index) in the group's own slice of one array; placed
// transfers leave it lazily when they reach the top.
//
// Stream continuations are looked up in buckets of (group, window, tile,
// address) that hold only ready transfers. A continuation must be ready, in
// its group and in the head's window, so these are exactly the transfers the
// head's destinations can continue; placed ones and those of other windows
// never cost a lookup again. A transfer found under several of the head's
// destinations is ranked once: equal keys do not replace each other, so the
// best of the set is the same however often a member is listed.
class Repair {
 public:
  Repair(const SchedulingProblem& problem, std::span<const std::uint32_t> current_order,
         std::vector<std::uint8_t> in_neighborhood, bool local)
      : problem_(problem),
        transfers_(problem.transfers),
        current_order_(current_order),
        n_(problem.transfers.size()),
        local_(local),
        in_neighborhood_(std::move(in_neighborhood)) {
    set_up_transfers();
    set_up_groups();
    set_up_buckets();
  }

  std::optional<std::vector<std::uint32_t>> run(std::uint64_t budget) {
    RepairQueue queue(2 * std::size_t{group_count_} + 16);
    for (std::uint32_t g = 0; g < group_count_; ++g) {
      drop_placed(g);
      if (const auto candidate = best(g)) queue.push({pack(*candidate), g, 0});
    }

    std::vector<std::uint32_t> order;
    order.reserve(n_);
    std::uint64_t visits = 0;
    while (!queue.empty()) {
      const QueueEntry entry = queue.top();
      ++visits;
      if (!local_ && visits > budget) {
        TARN_DEBUG(kLogTarget, "broader exchange repair reached its queue-work budget", {"transfers", n_},
                   {"visits", visits});
        return std::nullopt;
      }
      std::optional<RepairReady> candidate;
      if (entry.version == version_[entry.group]) {
        drop_placed(entry.group);
        candidate = best(entry.group);
      }
      if (!candidate) {  // stale, or nothing ready
        queue.pop();
        continue;
      }
      const PackedReady key = pack(*candidate);
      if (key != entry.key) {
        // The tiles moved on since it was queued: rank it again later.
        queue.replace_top({key, entry.group, entry.version});
        continue;
      }
      queue.pop();
      if (!place(*candidate, entry.group, order)) return copy_of(current_order_);
      for (const std::uint32_t g : touched_) {
        ++version_[g];
        drop_placed(g);
        if (const auto next = best(g)) queue.push({pack(*next), g, version_[g]});
      }
    }
    TARN_DEBUG(kLogTarget, "finished exchange repair ordering", {"transfers", n_}, {"visits", visits},
               {"local", local_});
    if (order.size() != n_) return copy_of(current_order_);
    return order;
  }

 private:
  enum class State : std::uint8_t { Waiting, Ready, Placed };

  void set_up_transfers() {
    const std::size_t tiles = problem_.tile_count;
    position_.assign(n_, 0);
    for (std::size_t i = 0; i < current_order_.size(); ++i) {
      if (current_order_[i] < n_) position_[current_order_[i]] = static_cast<std::uint32_t>(i);
    }
    const std::size_t width = integer_sqrt(n_);
    window_.resize(n_);
    for (std::size_t t = 0; t < n_; ++t) window_[t] = static_cast<std::uint32_t>(position_[t] / width);
    remaining_.resize(n_);
    for (std::size_t t = 0; t < n_; ++t) remaining_[t] = static_cast<std::uint32_t>(problem_.predecessors[t].size());
    state_.assign(n_, State::Waiting);
    seen_.assign(n_, 0);
    tile_.resize(tiles);
    for (std::size_t tile = 0; tile < tiles; ++tile) tile_[tile].pressure = problem_.pressure[tile];

    // The static key, as a rank: the head of a ready set is its lowest rank.
    by_rank_.resize(n_);
    std::iota(by_rank_.begin(), by_rank_.end(), 0u);
    std::sort(by_rank_.begin(), by_rank_.end(), [&](std::uint32_t a, std::uint32_t b) {
      if (window_[a] != window_[b]) return window_[a] < window_[b];
      if (in_neighborhood_[a] != in_neighborhood_[b]) return in_neighborhood_[a] > in_neighborhood_[b];
      if (position_[a] != position_[b]) return position_[a] < position_[b];
      return a < b;
    });
    rank_.resize(n_);
    for (std::uint32_t r = 0; r < n_; ++r) rank_[by_rank_[r]] = r;
  }

  // Groups share an endpoint signature (destinations as a sorted set); they
  // are numbered by their first transfer.
  void set_up_groups() {
    std::vector<EndpointSignature> signatures;
    signatures.reserve(n_);
    for (std::size_t t = 0; t < n_; ++t) {
      signatures.push_back(EndpointSignature::of(transfers_[t], EndpointSignature::Destinations::Sorted));
    }
    const auto compare_keys = [&](std::uint32_t a, std::uint32_t b) { return signatures[a] <=> signatures[b]; };
    std::vector<std::uint32_t> by_key(n_);
    std::iota(by_key.begin(), by_key.end(), 0u);
    std::sort(by_key.begin(), by_key.end(), [&](std::uint32_t a, std::uint32_t b) {
      const auto c = compare_keys(a, b);
      return c != 0 ? c < 0 : a < b;
    });
    // Run of equal keys per transfer, then groups numbered in index order.
    std::vector<std::uint32_t> run(n_);
    std::uint32_t runs = 0;
    for (std::size_t i = 0; i < n_; ++i) {
      if (i > 0 && compare_keys(by_key[i - 1], by_key[i]) != 0) ++runs;
      run[by_key[i]] = runs;
    }
    std::vector<std::uint32_t> group_of_run(n_ == 0 ? 0 : runs + 1, kNone);
    group_of_.resize(n_);
    for (std::size_t t = 0; t < n_; ++t) {
      std::uint32_t& group = group_of_run[run[t]];
      if (group == kNone) group = group_count_++;
      group_of_[t] = group;
    }

    heap_begin_.assign(group_count_ + 1, 0);
    for (std::size_t t = 0; t < n_; ++t) ++heap_begin_[group_of_[t] + 1];
    std::partial_sum(heap_begin_.begin(), heap_begin_.end(), heap_begin_.begin());
    heap_size_.assign(group_count_, 0);
    heap_.resize(n_);
    version_.assign(group_count_, 0);
  }

  void set_up_buckets() {
    // Blocks: the transfers of one group in one window.
    std::vector<std::pair<std::uint64_t, std::uint32_t>> by_block(n_);
    for (std::uint32_t t = 0; t < n_; ++t) by_block[t] = {std::uint64_t{group_of_[t]} << 32 | window_[t], t};
    std::sort(by_block.begin(), by_block.end());
    block_of_.resize(n_);
    std::vector<std::uint32_t> block_size;
    for (std::size_t i = 0; i < n_; ++i) {
      if (i == 0 || by_block[i - 1].first != by_block[i].first) block_size.push_back(0);
      block_of_[by_block[i].second] = static_cast<std::uint32_t>(block_size.size() - 1);
      ++block_size.back();
    }
    block_ready_.assign(block_size.size(), 0);

    // Only in a block of two or more can a continuation compete with the
    // head, so only those transfers get bucket entries.
    entry_offset_.resize(n_ + 1);
    entry_offset_[0] = 0;
    for (std::uint32_t t = 0; t < n_; ++t) {
      const bool tracked = block_size[block_of_[t]] > 1;
      entry_offset_[t + 1] =
          entry_offset_[t] + (tracked ? static_cast<std::uint32_t>(transfers_[t].destinations.size()) : 0);
    }
    const std::uint32_t entries = entry_offset_[n_];
    entry_transfer_.resize(entries);
    // Sorted by block and then (tile, address): a bucket is a run of equal
    // keys, a tile run a run of equal keys but for the address.
    struct SortKey {
      std::uint64_t block;
      std::uint64_t place;  // tile, address
      std::uint32_t entry;
    };
    std::vector<SortKey> keys(entries);
    for (std::uint32_t t = 0; t < n_; ++t) {
      for (std::uint32_t e = entry_offset_[t]; e < entry_offset_[t + 1]; ++e) {
        const auto& destination = transfers_[t].destinations[e - entry_offset_[t]];
        entry_transfer_[e] = t;
        keys[e] = {block_of_[t], std::uint64_t{destination.tile} << 32 | destination.address, e};
      }
    }
    std::sort(keys.begin(), keys.end(), [](const SortKey& a, const SortKey& b) {
      return std::tie(a.block, a.place, a.entry) < std::tie(b.block, b.place, b.entry);
    });
    const auto same_tile_run = [&](std::uint32_t i, std::uint32_t j) {
      return keys[i].block == keys[j].block && keys[i].place >> 32 == keys[j].place >> 32;
    };

    members_.resize(entries);
    bucket_of_.resize(entries);
    slot_of_.resize(entries);
    run_first_.resize(entries);
    run_end_.resize(entries);
    bucket_begin_.reserve(entries + 1);
    bucket_address_.reserve(entries);
    std::uint32_t run_first = 0;
    for (std::uint32_t i = 0; i < entries; ++i) {
      const std::uint32_t e = keys[i].entry;
      const bool new_run = i == 0 || !same_tile_run(i - 1, i);
      if (new_run || keys[i - 1].place != keys[i].place) {
        bucket_begin_.push_back(i);
        bucket_address_.push_back(static_cast<std::uint32_t>(keys[i].place));
      }
      const auto bucket = static_cast<std::uint32_t>(bucket_begin_.size() - 1);
      if (new_run) run_first = bucket;
      members_[i] = e;
      bucket_of_[e] = bucket;
      slot_of_[e] = i;
      run_first_[e] = run_first;
    }
    bucket_begin_.push_back(entries);
    live_.assign(bucket_address_.size(), 0);
    std::uint32_t run_end = 0;
    for (std::uint32_t i = entries; i-- > 0;) {
      const std::uint32_t e = keys[i].entry;
      if (i + 1 == entries || !same_tile_run(i, i + 1)) run_end = bucket_of_[e] + 1;
      run_end_[e] = run_end;
    }

    for (std::uint32_t t = 0; t < n_; ++t) {
      if (remaining_[t] == 0) make_ready(t);
    }
  }

  void make_ready(std::uint32_t t) {
    state_[t] = State::Ready;
    const std::uint32_t g = group_of_[t];
    std::uint32_t* heap = heap_.data() + heap_begin_[g];
    heap[heap_size_[g]++] = rank_[t];
    std::push_heap(heap, heap + heap_size_[g], std::greater<>{});
    ++block_ready_[block_of_[t]];
    for (std::uint32_t e = entry_offset_[t]; e < entry_offset_[t + 1]; ++e) {
      move_member(e, bucket_begin_[bucket_of_[e]] + live_[bucket_of_[e]]);
      ++live_[bucket_of_[e]];
    }
  }

  void leave_buckets(std::uint32_t t) {
    --block_ready_[block_of_[t]];
    for (std::uint32_t e = entry_offset_[t]; e < entry_offset_[t + 1]; ++e) {
      --live_[bucket_of_[e]];
      move_member(e, bucket_begin_[bucket_of_[e]] + live_[bucket_of_[e]]);
    }
  }

  // Swaps entry e into member slot `slot` of its bucket.
  void move_member(std::uint32_t e, std::uint32_t slot) {
    const std::uint32_t other = members_[slot];
    std::swap(members_[slot], members_[slot_of_[e]]);
    slot_of_[other] = slot_of_[e];
    slot_of_[e] = slot;
  }

  RepairReady repair_ready(std::uint32_t t) const {
    RepairReady key;
    transfers_[t].for_each_endpoint([&](std::uint16_t tile, EndpointRole role) {
      const TileState& state = tile_[tile];
      key.pressure += state.pressure;
      if (on_send_side(role)) {
        key.start = std::max(key.start, state.send_free);
      } else {
        key.start = std::max(key.start, state.receive_free);
      }
    });
    for (const auto& destination : transfers_[t].destinations) {
      if (tile_[destination.tile].next_address == destination.address) ++key.continuations;
    }
    key.local_window = local_ ? window_[t] : 0;
    key.window = window_[t];
    key.position = position_[t];
    key.in_neighborhood = in_neighborhood_[t] != 0;
    key.transfer = t;
    return key;
  }

  // Takes placed transfers off the top of the group's ready set.
  void drop_placed(std::uint32_t g) {
    std::uint32_t* heap = heap_.data() + heap_begin_[g];
    while (heap_size_[g] > 0 && state_[by_rank_[heap[0]]] == State::Placed) {
      std::pop_heap(heap, heap + heap_size_[g], std::greater<>{});
      --heap_size_[g];
    }
  }

  // The group's head, or a ready transfer of the head's window that
  // continues the last receive stream on one of the head's destinations.
  // The group's placed transfers must have been dropped.
  std::optional<RepairReady> best(std::uint32_t g) const {
    const std::uint32_t* heap = heap_.data() + heap_begin_[g];
    if (heap_size_[g] == 0) return std::nullopt;
    const std::uint32_t head = by_rank_[heap[0]];
    RepairReady candidate = repair_ready(head);
    // Alone in its block, the head has no continuation to compete with.
    if (block_ready_[block_of_[head]] < 2) return candidate;
    seen_[head] = ++stamp_;
    const PendingTransfer& transfer = transfers_[head];
    for (std::uint32_t k = 0; k < transfer.destinations.size(); ++k) {
      const std::uint64_t address = tile_[transfer.destinations[k].tile].next_address;
      if (address == kNoAddress) continue;
      const std::uint32_t e = entry_offset_[head] + k;
      const auto first = bucket_address_.begin() + run_first_[e];
      const auto last = bucket_address_.begin() + run_end_[e];
      const auto found = std::lower_bound(first, last, address);
      if (found == last || *found != address) continue;
      const auto bucket = static_cast<std::uint32_t>(found - bucket_address_.begin());
      for (std::uint32_t slot = bucket_begin_[bucket]; slot < bucket_begin_[bucket] + live_[bucket]; ++slot) {
        const std::uint32_t c = entry_transfer_[members_[slot]];
        if (seen_[c] == stamp_) continue;
        seen_[c] = stamp_;
        const RepairReady continuation = repair_ready(c);
        if (continuation >= candidate) candidate = continuation;
      }
    }
    return candidate;
  }

  // Places the candidate and collects the groups it touches in touched_.
  // False when its end cycle or byte length leaves the u32 range.
  bool place(const RepairReady& candidate, std::uint32_t group, std::vector<std::uint32_t>& order) {
    const auto t = static_cast<std::uint32_t>(candidate.transfer);
    const PendingTransfer& transfer = transfers_[t];
    state_[t] = State::Placed;
    leave_buckets(t);
    const std::uint32_t items = transfer.item_count();
    const std::uint64_t end = std::uint64_t{candidate.start} + items;
    if (end > kU32Max) return false;
    tile_[transfer.source].send_free = static_cast<std::uint32_t>(end);
    if (transfer.partner) tile_[*transfer.partner].send_free = static_cast<std::uint32_t>(end);
    const std::uint64_t bytes = 4 * std::uint64_t{transfer.words};
    if (bytes > kU32Max) return false;
    for (const auto& destination : transfer.destinations) {
      tile_[destination.tile].receive_free = static_cast<std::uint32_t>(end);
      const std::uint64_t next = destination.address + bytes;
      tile_[destination.tile].next_address = next <= kU32Max ? next : kNoAddress;
    }
    transfer.for_each_endpoint([&](std::uint16_t tile, EndpointRole) {
      std::uint64_t& pressure = tile_[tile].pressure;
      pressure -= std::min<std::uint64_t>(pressure, items);
    });
    order.push_back(t);

    touched_.clear();
    touched_.push_back(group);
    for (const std::uint32_t successor : problem_.successors[t]) {
      if (--remaining_[successor] == 0) {
        make_ready(successor);
        touched_.push_back(group_of_[successor]);
      }
    }
    std::sort(touched_.begin(), touched_.end());
    touched_.erase(std::unique(touched_.begin(), touched_.end()), touched_.end());
    return true;
  }

  const SchedulingProblem& problem_;
  std::span<const PendingTransfer> transfers_;
  std::span<const std::uint32_t> current_order_;
  std::size_t n_;
  bool local_;

  // Per transfer.
  std::vector<std::uint8_t> in_neighborhood_;
  std::vector<std::uint32_t> position_;
  std::vector<std::uint32_t> window_;
  std::vector<std::uint32_t> remaining_;  // predecessors not placed yet
  std::vector<State> state_;
  std::vector<std::uint32_t> rank_;     // static key order
  std::vector<std::uint32_t> by_rank_;  // rank -> transfer
  std::vector<std::uint32_t> group_of_;
  // Scratch of best(): the stamp of the last call that ranked each transfer,
  // so that one listed under several destinations is ranked once. Holds
  // nothing of meaning between calls.
  mutable std::vector<std::uint64_t> seen_;
  mutable std::uint64_t stamp_ = 0;

  // Per tile, together: ranking a transfer reads all of them for each of its tiles.
  struct TileState {
    std::uint32_t send_free = 0;
    std::uint32_t receive_free = 0;
    std::uint64_t next_address = kNoAddress;  // where the last receive stream would continue
    std::uint64_t pressure = 0;               // remaining
  };
  std::vector<TileState> tile_;

  // Per group.
  std::uint32_t group_count_ = 0;
  std::vector<std::uint32_t> heap_begin_;  // group slices of heap_
  std::vector<std::uint32_t> heap_size_;
  std::vector<std::uint32_t> heap_;  // ranks
  std::vector<std::uint64_t> version_;

  // Per block, (group, window), and how many of its transfers are ready.
  std::vector<std::uint32_t> block_of_;  // per transfer
  std::vector<std::uint32_t> block_ready_;

  // Per destination entry of a transfer in a block of two or more: transfer
  // t's k-th destination is entry entry_offset_[t] + k.
  std::vector<std::uint32_t> entry_offset_;
  std::vector<std::uint32_t> entry_transfer_;
  std::vector<std::uint32_t> bucket_of_;
  std::vector<std::uint32_t> slot_of_;    // its place in members_
  std::vector<std::uint32_t> run_first_;  // buckets of its (group, window, tile): [run_first_, run_end_)
  std::vector<std::uint32_t> run_end_;

  // Per bucket: members_[bucket_begin_[b] .. bucket_begin_[b + 1]) are its
  // entries, the first live_[b] of them ready.
  std::vector<std::uint32_t> members_;
  std::vector<std::uint32_t> bucket_begin_;
  std::vector<std::uint32_t> bucket_address_;  // ascending within a tile run
  std::vector<std::uint32_t> live_;

  std::vector<std::uint32_t> touched_;
};

}  // namespace

namespace detail {

std::uint64_t repair_queue_budget(std::size_t transfers) {
  return std::max<std::uint64_t>(kMinimumBudget, 8 * std::uint64_t{transfers});
}

std::vector<std::uint32_t> repair_neighborhood(const SchedulingProblem& problem,
                                               std::span<const std::uint32_t> current_order,
                                               std::span<const std::optional<TransferPlacement>> placements) {
  const std::vector<std::uint8_t> flags = neighborhood_flags(problem, current_order, placements);
  std::vector<std::uint32_t> members;
  for (std::uint32_t t = 0; t < flags.size(); ++t) {
    if (flags[t]) members.push_back(t);
  }
  return members;
}

std::optional<std::vector<std::uint32_t>> critical_neighborhood_order(
    const SchedulingProblem& problem, std::span<const std::uint32_t> current_order,
    std::span<const std::optional<TransferPlacement>> placements, bool local, std::uint64_t budget) {
  if (problem.transfers.size() < 2) return copy_of(current_order);
  std::vector<std::uint8_t> in_neighborhood = neighborhood_flags(problem, current_order, placements);
  if (std::count(in_neighborhood.begin(), in_neighborhood.end(), 1) <= 1) return copy_of(current_order);
  return Repair(problem, current_order, std::move(in_neighborhood), local).run(budget);
}

}  // namespace detail

std::optional<std::vector<std::uint32_t>> critical_neighborhood_order(
    const SchedulingProblem& problem, std::span<const std::uint32_t> current_order,
    std::span<const std::optional<TransferPlacement>> placements, bool local) {
  return detail::critical_neighborhood_order(problem, current_order, placements, local,
                                             detail::repair_queue_budget(problem.transfers.size()));
}

std::optional<std::vector<std::uint32_t>> critical_neighborhood_order(const SchedulingProblem& problem,
                                                                       const MaterializedSchedule& schedule,
                                                                       bool local) {
  return critical_neighborhood_order(problem, schedule.order(), schedule.placements(), local);
}

}  // namespace tarn_codegen::exchange::order
