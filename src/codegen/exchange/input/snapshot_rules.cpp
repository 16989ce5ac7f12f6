/*
 * Checks one transfer of an exchange schedule problem before lowering, one failure at a time.
 * Order matters: the source tile, word count, paired evenness, source addresses and then each
 * destination are checked in turn, and the first failure is returned. Most failures name the phase
 * and transfer index; span overflows and an oversized index give overflow_error instead. A valid
 * Paired64 transfer yields its source's paired logical tile from the shared standard topology; any
 * other valid transfer yields an empty optional.
 */
#include "codegen/exchange/input/snapshot_rules.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <string_view>

#include "codegen/exchange/input/memory_elements.h"
#include "exchange/topology.h"

namespace tarn_codegen::exchange {
namespace {

// Built once, on first call, and shared by every later call.
const tarn_exchange::Topology& standard_topology() {
  static const tarn_exchange::Topology topology = tarn_exchange::Topology::standard_1472();
  return topology;
}

// Whether address + 4 * words stays within the u32 range.
bool span_end_fits(std::uint32_t address, std::uint32_t words) {
  // Widening to 64 bits keeps the sum from wrapping: address 0xFFFFFFF0 with 4 words ends at
  // 0x100000000, which exceeds the u32 maximum, so this returns false.
  return static_cast<std::uint64_t>(address) + 4 * static_cast<std::uint64_t>(words) <=
         std::numeric_limits<std::uint32_t>::max();
}

// Paired64 addresses must be 8-byte aligned and all others 4-byte aligned; 0x14 passes mask 3 but
// fails mask 7.
std::uint32_t alignment_mask(ExchangeItemWidth width) { return width == ExchangeItemWidth::Paired64 ? 7 : 3; }

}  // namespace

std::expected<std::optional<std::uint16_t>, ExchangeLoweringError> check_snapshot_transfer(
    const ExchangeScheduleProblem& problem, std::size_t index, std::uint16_t tile_count) {
  const ExchangeScheduleTransfer& transfer = problem.transfers[index];
  const auto invalid = [&](std::string_view what) {
    return std::unexpected(invalid_snapshot(fmt::format("phase {} transfer {} has {}", problem.phase, index, what)));
  };

  if (transfer.source >= tile_count) {
    return invalid(fmt::format("source tile {} outside 0..{}", transfer.source, tile_count));
  }
  if (transfer.words == 0 || transfer.words > tarn_exchange::kMaximumExchangeCount) {
    return invalid(fmt::format("invalid word count {}", transfer.words));
  }
  if (transfer.width == ExchangeItemWidth::Paired64 && transfer.words % 2 != 0) {
    return invalid(fmt::format("invalid {}-word paired payload", transfer.words));
  }
  if (transfer.source_addresses.empty()) return invalid("no source addresses");
  const std::uint32_t mask = alignment_mask(transfer.width);
  for (const std::uint32_t address : transfer.source_addresses) {
    if ((address & mask) != 0) return invalid(fmt::format("unaligned source address {:#x}", address));
    if (!span_end_fits(address, transfer.words)) return std::unexpected(overflow_error());
  }
  if (transfer.destinations.empty()) return invalid("no destinations");

  absl::InlinedVector<std::uint16_t, 8> seen_tiles;
  for (const auto& destination : transfer.destinations) {
    // Out-of-range tiles, refused loopbacks and repeated tiles all produce the same message.
    bool valid = destination.tile < tile_count;
    if (valid && destination.tile == transfer.source) {
      // A loopback only as part of a multicast, and never into the memory it sends from.
      valid = transfer.destinations.size() >= 2 &&
              std::none_of(transfer.source_addresses.begin(), transfer.source_addresses.end(),
                           [&](std::uint32_t address) {
                             return spans_share_effective_memory_element(address, transfer.words,
                                                                         destination.address, transfer.words);
                           });
    }
    if (valid) {
      // The tile is recorded only when the earlier checks passed, and a repeat returns just below,
      // so seen_tiles never holds a tile twice.
      valid = std::find(seen_tiles.begin(), seen_tiles.end(), destination.tile) == seen_tiles.end();
      seen_tiles.push_back(destination.tile);
    }
    if (!valid) return invalid(fmt::format("invalid destination tile {}", destination.tile));
    if ((destination.address & mask) != 0) {
      return invalid(fmt::format("unaligned destination address {:#x}", destination.address));
    }
    if (!span_end_fits(destination.address, transfer.words)) return std::unexpected(overflow_error());
  }

  // Checked only after every shape check, so those messages take priority over this overflow.
  if (index > std::numeric_limits<BlockValueId>::max()) return std::unexpected(overflow_error());

  if (transfer.width != ExchangeItemWidth::Paired64) return std::optional<std::uint16_t>{};
  auto paired = standard_topology().paired_logical(transfer.source);
  // A topology lookup failure is wrapped as a lowering error.
  if (!paired) return std::unexpected(ExchangeLoweringError(paired.error()));
  return std::optional<std::uint16_t>(*paired);
}

}  // namespace tarn_codegen::exchange
