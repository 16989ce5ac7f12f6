// Width selection: ordinary or paired transfers.
//
// A Word32 transfer of an even word count whose addresses are all 8-byte
// aligned, whose source has a partner tile in the phase and whose
// destinations form complete physical tile pairs can travel as Paired64: the
// source sends together with its partner, one 64-bit item per fabric cycle,
// so the payload takes half the cycles but occupies the partner's sending
// side too. paired_transfer_alternatives builds those alternatives (proving
// only that the paired route can be assembled); select_transfer_widths
// optimizes the phase as captured and with every alternative taken, and keeps
// the shorter schedule (ties keep the captured widths).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "codegen/exchange/error.h"
#include "codegen/exchange/improvement.h"
#include "codegen/exchange/prepared_phase.h"
#include "codegen/exchange/problem.h"
#include "exchange/topology.h"

namespace tarn_codegen::exchange {

// One entry per transfer, in order: the paired alternative, or none when the
// transfer keeps its width. The alternative keeps everything but the width,
// the partner and the order of the destinations, which are regrouped by
// physical pair: pairs by ascending pair key (physical id with bit 1
// cleared), a pair's two destinations in their captured order. A source
// whose partner lookup fails (only the last tile of an odd tile count, whose
// partner lies outside the phase) gets no alternative either. Fails only for
// a destination tile outside the topology's table: Exchange(Tile(tile)).
[[nodiscard]] std::expected<std::vector<std::optional<PendingTransfer>>, ExchangeLoweringError>
paired_transfer_alternatives(std::span<const PendingTransfer> transfers, const tarn_exchange::Topology& topology,
                             std::uint16_t tile_count);

// The better of the ordinary and the paired candidate of the converted phase,
// each prepared and optimized on its own. `phase` only labels the log events
// (target "tarn_codegen::exchange"): the info event comparing both horizons,
// or a debug event for a candidate that cannot be scheduled. Both failing
// returns the ordinary candidate's error.
[[nodiscard]] std::expected<ScheduledPending, ExchangeLoweringError> select_transfer_widths(std::uint32_t phase,
                                                                                          ConvertedPhase converted);

}  // namespace tarn_codegen::exchange
