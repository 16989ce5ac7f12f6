#include "codegen/exchange/core/greedy.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <map>
#include <optional>
#include <vector>

#include "codegen/exchange/core/max_heap.h"
#include "runtime/logging.h"

namespace tarn_codegen::exchange {
namespace {

constexpr std::string_view kLogTarget = "tarn_codegen::exchange";
// Below this queue size a stale head is always moved down on its own.
constexpr std::size_t kRebuildQueueSize = 128;

// One queue entry, as last refreshed.
struct ReadyTransfer {
  std::uint64_t key = 0;  // pressure score
  std::uint32_t transfer = 0;
  std::uint32_t ready = 0;  // estimated start cycle
  std::uint32_t items = 0;
  std::uint16_t receivers = 0;
  std::uint16_t source = 0;
};

// Whether `a` ranks below `b`: the queue takes the earliest start, then the
// largest score, the most receivers, the most items, the smallest source and
// the smallest index. The order is total, since indices are unique.
bool ranks_below(const ReadyTransfer& a, const ReadyTransfer& b) {
  if (a.ready != b.ready) return a.ready > b.ready;
  if (a.key != b.key) return a.key < b.key;
  if (a.receivers != b.receivers) return a.receivers < b.receivers;
  if (a.items != b.items) return a.items < b.items;
  if (a.source != b.source) return a.source > b.source;
  return a.transfer > b.transfer;
}

struct RanksBelow {
  bool operator()(const ReadyTransfer& a, const ReadyTransfer& b) const { return ranks_below(a, b); }
};
// Four children per entry: the queue of a large phase is deep, and a
// shallower heap misses the cache less on every pop.
using ReadyHeap = MaxHeap<ReadyTransfer, RanksBelow, 4>;

// The state of one greedy run.
class TransferScheduler {
 public:
  TransferScheduler(const PreparedPhase& phase, Priority priority) : phase_(phase), problem_(phase.problem()) {
    const std::span<const PendingTransfer> transfers = problem_.transfers;
    directional_ = priority != Priority::Combined;
    if (directional_) {
      const TileLoads& loads = phase.loads();
      pressure_.resize(2 * std::size_t{problem_.tile_count});
      for (std::size_t tile = 0; tile < problem_.tile_count; ++tile) {
        pressure_[2 * tile] = loads.send[tile];
        pressure_[2 * tile + 1] = loads.receive[tile];
      }
      refresh_keys_ = priority == Priority::RemainingDirectional;
    } else {
      pressure_ = problem_.pressure;
      refresh_keys_ = std::ranges::any_of(transfers, [](const PendingTransfer& t) { return t.destinations.size() > 1; });
    }
    destination_offsets_.reserve(transfers.size() + 1);
    destination_offsets_.push_back(0);
    for (const PendingTransfer& transfer : transfers) {
      for (const auto& destination : transfer.destinations) destination_tiles_.push_back(destination.tile);
      destination_offsets_.push_back(destination_tiles_.size());
    }
    remaining_predecessors_.resize(transfers.size());
    for (std::size_t t = 0; t < transfers.size(); ++t) remaining_predecessors_[t] = problem_.predecessors[t].size();
    ready_at_.assign(transfers.size(), 0);
    group_of_.assign(transfers.size(), std::nullopt);
  }

  std::expected<MaterializedSchedule, ExchangeLoweringError> run(bool incremental) {
    const std::span<const PendingTransfer> transfers = problem_.transfers;
    MaterializedSchedule schedule = MaterializedSchedule::create(phase_);
    queue_initial_transfers();
    std::vector<TileLastUse> last_use(problem_.tile_count);

    while (!ready_.empty()) {
      const std::uint32_t t = take_best(schedule);
      auto completion = schedule.append(phase_, t, ready_at_[t], incremental, last_use);
      if (!completion) return std::unexpected(std::move(completion.error()));

      if (refresh_keys_) {
        const std::uint64_t items = transfers[t].item_count();
        for_each_pressure_entry(t, [&](std::size_t entry) {
          pressure_[entry] = pressure_[entry] > items ? pressure_[entry] - items : 0;
        });
      }
      for (const std::uint32_t successor : problem_.successors[t]) {
        ready_at_[successor] = std::max(ready_at_[successor], *completion);
        if (--remaining_predecessors_[successor] == 0) {
          ready_.push(entry_for(successor, score(successor), ready_at_[successor]));
        }
      }
    }
    schedule.complete();
    return schedule;
  }

 private:
  // The pressure entries a transfer's score reads: its tiles, or with
  // `directional` the sending side of its source and partner and the
  // receiving side of each destination. Destinations come from one flat
  // array: scores are read again and again for wide multicasts.
  template <class Visit>
  void for_each_pressure_entry(std::uint32_t t, Visit&& visit) const {
    const PendingTransfer& transfer = problem_.transfers[t];
    const std::size_t sides = directional_ ? 2 : 1;
    visit(sides * transfer.source);
    if (transfer.partner) visit(sides * *transfer.partner);
    const std::size_t receiving = directional_ ? 1 : 0;
    for (const std::uint16_t tile : destinations_of(t)) visit(sides * tile + receiving);
  }

  [[nodiscard]] std::span<const std::uint16_t> destinations_of(std::uint32_t t) const {
    return std::span(destination_tiles_).subspan(destination_offsets_[t],
                                                  destination_offsets_[t + 1] - destination_offsets_[t]);
  }

  [[nodiscard]] std::uint64_t score(std::uint32_t t) const {
    std::uint64_t sum = 0;
    for_each_pressure_entry(t, [&](std::size_t entry) { sum += pressure_[entry]; });
    return sum;
  }

  [[nodiscard]] ReadyTransfer entry_for(std::uint32_t t, std::uint64_t key, std::uint32_t ready) const {
    const PendingTransfer& transfer = problem_.transfers[t];
    return ReadyTransfer{key,
                         t,
                         ready,
                         transfer.item_count(),
                         static_cast<std::uint16_t>(transfer.destinations.size()),
                         transfer.source};
  }

  // The earliest start the transfer's endpoints and predecessors allow now.
  // Stale heads and queue rebuilds evaluate this for wide multicasts again and
  // again, so the destinations come from one flat array.
  [[nodiscard]] std::uint32_t current_ready(const MaterializedSchedule& schedule, std::uint32_t t) const {
    const PendingTransfer& transfer = problem_.transfers[t];
    const std::span<const TileReady> tiles = schedule.tile_ready();
    std::uint32_t ready = std::max(ready_at_[t], tiles[transfer.source].send);
    if (transfer.partner) ready = std::max(ready, tiles[*transfer.partner].send);
    for (const std::uint16_t tile : destinations_of(t)) ready = std::max(ready, tiles[tile].receive);
    return ready;
  }

  // Transfers ready at the start, grouped by endpoint signature (destinations
  // as listed): entries of a group keep identical scores and readiness, so
  // only its best is queued.
  void queue_initial_transfers() {
    std::map<EndpointSignature, std::size_t> group_index;
    const std::span<const PendingTransfer> transfers = problem_.transfers;
    for (std::size_t t = 0; t < transfers.size(); ++t) {
      if (!problem_.predecessors[t].empty()) continue;
      const auto [found, inserted] = group_index.try_emplace(
          EndpointSignature::of(transfers[t], EndpointSignature::Destinations::Listed), groups_.size());
      if (inserted) groups_.emplace_back();
      const auto index = static_cast<std::uint32_t>(t);
      groups_[found->second].push(entry_for(index, score(index), 0));
      group_of_[t] = found->second;
    }
    for (ReadyHeap& group : groups_) ready_.push_unordered(group.top());
    ready_.rebuild();
  }

  // Refreshes stale heads until the head is current, takes it out of the
  // queue (queueing the next member of its group in its place) and returns
  // its transfer.
  std::uint32_t take_best(const MaterializedSchedule& schedule) {
    std::uint64_t revisits = 0;
    while (true) {
      const ReadyTransfer& head = ready_.top();
      const std::uint32_t ready = current_ready(schedule, head.transfer);
      const std::uint64_t key = refresh_keys_ ? score(head.transfer) : head.key;
      if (key == head.key && ready == head.ready) break;
      ++revisits;
      const std::size_t n = ready_.size();
      if (n < kRebuildQueueSize || revisits * floor_log2(n) * 4 < n) {
        ReadyTransfer refreshed = head;
        refreshed.key = key;
        refreshed.ready = ready;
        ready_.replace_top(refreshed);
      } else {
        for (ReadyTransfer& entry : ready_.entries()) {
          entry.ready = current_ready(schedule, entry.transfer);
          if (refresh_keys_) entry.key = score(entry.transfer);
        }
        ready_.rebuild();
      }
    }

    const ReadyTransfer selected = ready_.top();
    const std::optional<std::size_t> group = group_of_[selected.transfer];
    if (!group) {
      ready_.pop();
      return selected.transfer;
    }
    ReadyHeap& members = groups_[*group];
    members.pop();  // a group's queued entry is its best member
    if (members.empty()) {
      ready_.pop();
      return selected.transfer;
    }
    ReadyTransfer next = members.top();
    next.ready = selected.ready;
    ready_.replace_top(next);
    return selected.transfer;
  }

  static std::uint64_t floor_log2(std::size_t n) { return static_cast<std::uint64_t>(std::bit_width(n)) - 1; }

  const PreparedPhase& phase_;
  const SchedulingProblem& problem_;
  std::vector<std::size_t> destination_offsets_;  // per transfer, into destination_tiles_
  std::vector<std::uint16_t> destination_tiles_;   // every transfer's destination tiles, in order
  std::vector<std::uint64_t> pressure_;
  std::vector<std::uint64_t> remaining_predecessors_;
  std::vector<std::uint32_t> ready_at_;
  ReadyHeap ready_;
  std::vector<ReadyHeap> groups_;
  std::vector<std::optional<std::size_t>> group_of_;
  bool refresh_keys_ = false;
  bool directional_ = false;
};

}  // namespace

std::expected<MaterializedSchedule, ExchangeLoweringError> materialize_greedy_schedule_impl(const PreparedPhase& phase,
                                                                                            bool incremental,
                                                                                            Priority priority) {
  TransferScheduler scheduler(phase, priority);
  return scheduler.run(incremental);
}

std::expected<MaterializedSchedule, ExchangeLoweringError> materialize_greedy_schedule_with_priority(
    const PreparedPhase& phase, Priority priority) {
  {
    auto schedule = materialize_greedy_schedule_impl(phase, false, priority);
    if (!schedule) return schedule;
    const auto finished = schedule->builder().finish();
    if (finished) return schedule;
    if (!finished.error().is_schedule(tarn_exchange::ScheduleFailure::SendpicpInstructionAlignment)) {
      return std::unexpected(finished.error());
    }
  }  // the first schedule is dropped before the retry

  // The fast path placed a SENDPICP where no split of the words before it
  // reaches an even index; proving every placement as it is made avoids that.
  const std::size_t transfers = phase.transfers().size();
  TARN_INFO(kLogTarget, "retrying exchange schedule with incremental instruction-alignment validation",
            {"transfers", transfers});
  const auto start = std::chrono::steady_clock::now();
  auto retried = materialize_greedy_schedule_impl(phase, true, priority);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  TARN_INFO(kLogTarget, "finished incremental instruction-alignment validation", {"transfers", transfers},
            {"elapsed_ms", static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count())},
            {"success", retried.has_value()});
  return retried;
}

}  // namespace tarn_codegen::exchange
