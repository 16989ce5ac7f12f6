/*
 * Builds, where the topology allows it, the Paired64 form of each ordinary transfer, and chooses
 * between scheduling the phase as captured or with every available pairing taken.
 * paired_alternative filters a single transfer and regroups its destinations by physical pair key.
 * paired_transfer_alternatives applies it across the list and stops at the first error.
 * select_transfer_widths prepares and optimizes both candidate lists independently and keeps the
 * one with the shorter horizon.
 */
#include "codegen/exchange/widths.h"

#include <absl/container/inlined_vector.h>

#include <map>
#include <utility>

#include "runtime/logging.h"

namespace tarn_codegen::exchange {
namespace {

using tarn_exchange::Topology;

constexpr std::string_view kLogTarget = "tarn_codegen::exchange";

// 8-byte alignment: address 16 passes, 12 fails.
bool aligned_to_pairs(std::uint32_t address) { return address % 8 == 0; }

// The paired form of one transfer, or none; an error only for a destination
// outside the table.
std::expected<std::optional<PendingTransfer>, ExchangeLoweringError> paired_alternative(
    const PendingTransfer& transfer, const Topology& topology, std::uint16_t tile_count) {
  if (transfer.width == ExchangeItemWidth::Paired64) return std::nullopt;
  // A 64-bit item carries two words, so zero or an odd count cannot split evenly; 6 words travel
  // as 3 paired items.
  if (transfer.words < 2 || transfer.words % 2 != 0) return std::nullopt;
  if (!std::ranges::all_of(transfer.source_addresses, aligned_to_pairs)) return std::nullopt;
  const auto partner = topology.paired_logical(transfer.source);
  // A partner at or beyond tile_count lies outside the phase.
  if (!partner || *partner >= tile_count) return std::nullopt;

  const std::span<const std::uint16_t> table = topology.tiles();
  std::map<std::uint16_t, absl::InlinedVector<ExchangeScheduleDestination, 2>> pairs;
  for (const auto& destination : transfer.destinations) {
    // This is the only error path; every other unsuitable case yields none.
    if (destination.tile >= table.size()) return std::unexpected(tarn_exchange::tile_error(destination.tile));
    // The key clears bit 1 of the physical id, so physical ids 4 and 6 share key 4 and fall into
    // one group.
    pairs[static_cast<std::uint16_t>(table[destination.tile] & ~2u)].push_back(destination);
  }
  DestinationList regrouped;
  absl::InlinedVector<std::uint16_t, 8> receivers;
  for (const auto& [key, members] : pairs) {
    // A group must hold exactly two destinations, and the second must be the first one's paired
    // tile in captured order; anything else leaves the transfer ordinary.
    if (members.size() != 2) return std::nullopt;
    const auto second = topology.paired_logical(members[0].tile);
    if (!second || *second != members[1].tile) return std::nullopt;
    if (!aligned_to_pairs(members[0].address) || !aligned_to_pairs(members[1].address)) return std::nullopt;
    for (const auto& member : members) {
      regrouped.push_back(member);
      receivers.push_back(member.tile);
    }
  }
  // A transfer with no destinations has nothing to pair.
  if (receivers.empty()) return std::nullopt;
  // Only whether the route can be assembled matters here.
  if (!topology.paired_multicast(transfer.source, receivers, transfer.words / 2)) return std::nullopt;

  // The copy keeps sources, word count and addresses; only the width, partner and destination
  // order change.
  PendingTransfer alternative = transfer;
  alternative.width = ExchangeItemWidth::Paired64;
  alternative.partner = *partner;
  alternative.destinations = std::move(regrouped);
  return alternative;
}

}  // namespace

std::expected<std::vector<std::optional<PendingTransfer>>, ExchangeLoweringError> paired_transfer_alternatives(
    std::span<const PendingTransfer> transfers, const Topology& topology, std::uint16_t tile_count) {
  // The result has one entry per transfer, in order, unless some transfer fails, which ends the
  // whole call.
  std::vector<std::optional<PendingTransfer>> alternatives;
  alternatives.reserve(transfers.size());
  for (const PendingTransfer& transfer : transfers) {
    auto alternative = paired_alternative(transfer, topology, tile_count);
    if (!alternative) return std::unexpected(std::move(alternative.error()));
    alternatives.push_back(std::move(*alternative));
  }
  return alternatives;
}

std::expected<ScheduledPending, ExchangeLoweringError> select_transfer_widths(std::uint32_t phase,
                                                                              ConvertedPhase converted) {
  const auto tile_count = static_cast<std::uint16_t>(converted.topology.tile_count());
  std::vector<PendingTransfer>& pending = converted.transfers;
  const auto optimize = [](tarn_exchange::Topology topology, std::vector<PendingTransfer> transfers)
      -> std::expected<ScheduledPending, ExchangeLoweringError> {
    auto prepared = PreparedPhase::create(std::move(topology), std::move(transfers));
    if (!prepared) return std::unexpected(std::move(prepared.error()));
    return optimize_owned_pending(std::move(*prepared));
  };

  auto alternatives = paired_transfer_alternatives(pending, converted.topology, tile_count);
  if (!alternatives) return std::unexpected(std::move(alternatives.error()));
  const auto candidates =
      static_cast<std::uint64_t>(std::ranges::count_if(*alternatives, [](const auto& a) { return a.has_value(); }));
  // With nothing to pair, the phase is optimized once as captured.
  if (candidates == 0) return optimize(std::move(converted.topology), std::move(pending));

  std::vector<PendingTransfer> paired;
  paired.reserve(pending.size());
  for (std::size_t i = 0; i < pending.size(); ++i) {
    // The paired list takes each alternative where one exists and a copy of the original
    // otherwise; it is built before pending is moved below.
    paired.push_back((*alternatives)[i] ? std::move(*(*alternatives)[i]) : pending[i]);
  }
  // The topology is copied for the ordinary candidate because the paired candidate consumes the
  // original.
  auto ordinary = optimize(converted.topology, std::move(pending));
  auto paired_candidate = optimize(std::move(converted.topology), std::move(paired));

  // If either candidate fails, the other is returned as it is; when both fail, the ordinary error
  // comes back.
  if (!paired_candidate) {
    TARN_DEBUG(kLogTarget, "paired exchange candidate is not encodable", {"phase", phase},
               {"error", paired_candidate.error().message()});
    return ordinary;
  }
  if (!ordinary) {
    TARN_DEBUG(kLogTarget, "ordinary exchange candidate is not encodable", {"phase", phase},
               {"error", ordinary.error().message()});
    return paired_candidate;
  }
  const std::uint32_t ordinary_horizon = ordinary->improved.schedule.horizon();
  const std::uint32_t paired_horizon = paired_candidate->improved.schedule.horizon();
  // The comparison is strict, so a tie keeps the captured widths: for example, horizons of 120 and
  // 120 keep the ordinary candidate.
  const bool use_paired = paired_horizon < ordinary_horizon;
  TARN_INFO(kLogTarget, "compared ordinary and paired exchange schedules", {"phase", phase},
            {"candidates", candidates}, {"ordinary_horizon", ordinary_horizon}, {"paired_horizon", paired_horizon},
            {"use_paired", use_paired});
  return use_paired ? std::move(paired_candidate) : std::move(ordinary);
}

}  // namespace tarn_codegen::exchange
