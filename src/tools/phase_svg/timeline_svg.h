// A scheduled phase drawn as an SVG timeline: one row per chosen tile, time
// in cycles across, every Send, Receive and PartnerBusy activity a bar from
// its start to its bus end with its memory tail to its end drawn lighter.
// The transfers of the critical chain are outlined, the endpoint lower bound
// and the horizon are vertical lines, and every bar carries a tooltip naming
// its transfer, words and destinations.
//
// Each bar is a <g> element whose class list holds "bar", its kind ("send",
// "receive", "partner-busy") and, for a transfer of the critical chain,
// "critical"; its data-transfer attribute is the transfer index. All text is
// escaped for XML, and bytes that XML cannot hold (control characters,
// invalid UTF-8) are replaced, so the output is always well-formed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "codegen/exchange/core/priority.h"
#include "codegen/exchange/input/snapshot.h"
#include "tools/phase_svg/scheduled_phase.h"

namespace tarn_phase_svg {

// The rows a large phase is best read by, `rows` at the most, returned
// ascending: first the tiles on which the critical chain's links wait (its
// bottlenecks), then the other tiles its transfers use, latest transfer
// first, then the busiest of the rest by bus cycles (ties to the lower
// tile). Idle tiles are never chosen.
[[nodiscard]] std::vector<std::uint16_t> default_tiles(const ScheduledPhase& scheduled,
                                                       std::span<const std::uint32_t> chain, std::size_t rows);

struct Drawing {
  std::string_view snapshot;  // named in the title
  tarn_codegen::exchange::Priority priority = tarn_codegen::exchange::Priority::Combined;
  std::uint64_t row_fingerprint = 0;  // as tarn-tests reports it, so a picture can be matched to its report
  std::uint16_t tile_count = 0;
};

// `tiles` are the rows, top to bottom, each below the phase's tile count;
// `chain` is critical_chain of the placements.
[[nodiscard]] std::string render_timeline_svg(const tarn_codegen::exchange::ExchangeScheduleProblem& problem,
                                              const ScheduledPhase& scheduled, std::span<const std::uint32_t> chain,
                                              std::span<const std::uint16_t> tiles, const Drawing& drawing);

// `text` with &, <, >, " and ' as entities, and control characters and
// invalid UTF-8 as U+FFFD.
[[nodiscard]] std::string xml_escape(std::string_view text);

}  // namespace tarn_phase_svg
