// The pieces of the critical-neighbourhood repair that tests reach directly:
// the ranking and its packed form, the neighbourhood it concentrates on, and
// the broader repair's pop budget, which no small phase can use up.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "codegen/exchange/materialized_schedule.h"
#include "codegen/exchange/problem.h"

namespace tarn_codegen::exchange::order::detail {

// A candidate's rank. Greater is better: an earlier local window, an earlier
// start, an earlier window, more stream continuations, a neighbourhood
// member, busier tiles, an earlier position, a lower index, in that order.
struct RepairReady {
  std::size_t local_window = 0;
  std::uint32_t start = 0;
  std::size_t window = 0;
  std::size_t continuations = 0;
  bool in_neighborhood = false;
  std::uint64_t pressure = 0;
  std::size_t position = 0;
  std::size_t transfer = 0;

  friend std::strong_ordering operator<=>(const RepairReady& a, const RepairReady& b) {
    if (const auto c = b.local_window <=> a.local_window; c != 0) return c;
    if (const auto c = b.start <=> a.start; c != 0) return c;
    if (const auto c = b.window <=> a.window; c != 0) return c;
    if (const auto c = a.continuations <=> b.continuations; c != 0) return c;
    if (const auto c = a.in_neighborhood <=> b.in_neighborhood; c != 0) return c;
    if (const auto c = a.pressure <=> b.pressure; c != 0) return c;
    if (const auto c = b.position <=> a.position; c != 0) return c;
    return b.transfer <=> a.transfer;
  }
  friend bool operator==(const RepairReady&, const RepairReady&) = default;
};

// The same ranking packed into four words that compare as plain unsigned
// numbers, greater being better: fields where smaller is better are
// complemented. Every field fits (indices and windows are below 2^32,
// continuations below 2^16), so compare(pack(a), pack(b)) orders a and b as
// a <=> b does, and two keys are equal exactly when their RepairReady are.
// Queue entries stay small, and the queue is where the repair spends most of
// its time.
struct PackedReady {
  std::uint64_t words[4];

  friend bool operator==(const PackedReady&, const PackedReady&) = default;
};

// Below zero when a ranks lower than b, zero when equal.
[[nodiscard]] inline int compare(const PackedReady& a, const PackedReady& b) {
  for (int i = 0; i < 4; ++i) {
    if (a.words[i] != b.words[i]) return a.words[i] < b.words[i] ? -1 : 1;
  }
  return 0;
}

[[nodiscard]] inline PackedReady pack(const RepairReady& key) {
  const auto complement = [](std::size_t value) { return std::uint64_t{~static_cast<std::uint32_t>(value)}; };
  return {{complement(key.local_window) << 32 | complement(key.start),
           complement(key.window) << 32 | std::uint64_t{key.continuations} << 1 | std::uint64_t{key.in_neighborhood},
           key.pressure, complement(key.position) << 32 | complement(key.transfer)}};
}

// Queue pops the broader repair may spend on `transfers` transfers: max(65536, 8n).
[[nodiscard]] std::uint64_t repair_queue_budget(std::size_t transfers);

// The neighbourhood members, ascending: the critical chain and, on every tile,
// the transfers within floor(sqrt(m)) places of a chain member in that tile's
// sequence of m occupants (current order).
[[nodiscard]] std::vector<std::uint32_t> repair_neighborhood(
    const SchedulingProblem& problem, std::span<const std::uint32_t> current_order,
    std::span<const std::optional<TransferPlacement>> placements);

// critical_neighborhood_order with the broader repair's budget given.
[[nodiscard]] std::optional<std::vector<std::uint32_t>> critical_neighborhood_order(
    const SchedulingProblem& problem, std::span<const std::uint32_t> current_order,
    std::span<const std::optional<TransferPlacement>> placements, bool local, std::uint64_t budget);

}  // namespace tarn_codegen::exchange::order::detail
