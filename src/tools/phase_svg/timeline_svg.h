// A scheduled phase drawn as an SVG timeline, or two schedules of one phase
// drawn one above the other on the same axis.
//
// One row per chosen tile, time in cycles across. Each row has a send lane
// (the tile's Send activities, and the PartnerBusy cycles a paired send of
// its partner borrows from its sending side) above a receive lane (its
// Receive activities), so a full-duplex tile never hides one bar behind
// another. A bar runs from an activity's start to its bus end; its memory
// tail to its end is drawn lighter, under the bars that follow. The critical
// chain is one linked red path: each of its transfers a thick stroke of at
// least kChainMinimumWidth pixels over its bar on the tile where it waited
// and on the tile where the next link waits, thin lines joining them across
// rows and along the waits between them. The endpoint lower bound and the
// horizon are vertical lines; the cycle axis is labelled above and below the
// rows and repeated every kRowsPerAxis rows, so a tall picture stays
// readable. Every bar carries a tooltip naming its transfer, words, source,
// destinations and cycles.
//
// Structure for readers of the SVG: a panel is <g class="panel">; a row is
// <g class="tile" data-tile="N"> holding <g class="lane send"> and <g
// class="lane receive">; a bar is <g> of class "bar", its kind ("send",
// "receive", "partner-busy"), "critical" when the chain's path runs through
// it, and in a difference picture "moved" when its transfer's placement
// differs in the other schedule; its data-transfer attribute is the transfer
// index. All text is escaped for XML, and bytes that XML cannot hold
// (control characters, invalid UTF-8) are replaced, so the output is always
// well-formed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tools/phase_svg/scheduled_phase.h"

namespace tarn_phase_svg {

inline constexpr double kChainMinimumWidth = 3;  // pixels
inline constexpr std::size_t kRowsPerAxis = 20;

// One schedule to draw and what the picture says about it.
struct Panel {
  const PictureSchedule* schedule = nullptr;
  std::string label;  // how it was made, e.g. "priority combined", with its snapshot when two differ
};

// The rows a large phase is best read by, `rows` at the most, returned
// ascending: first the tiles on which the critical chain's links wait (its
// bottlenecks, where its path runs), then the busiest of the rest by bus
// cycles (ties to the lower tile). Idle tiles are never chosen.
[[nodiscard]] std::vector<std::uint16_t> default_tiles(const PictureSchedule& schedule, std::size_t rows);

// Per transfer index of either schedule: its activities (tiles, kinds and
// cycles) differ between the two, or it exists in one only.
[[nodiscard]] std::vector<bool> moved_transfers(const PictureSchedule& a, const PictureSchedule& b);

// The rows of a difference picture, `rows` at the most, ascending: the
// bottlenecks of both chains, then the tiles with the most activities of
// moved transfers, then default_tiles of each schedule in turn.
[[nodiscard]] std::vector<std::uint16_t> difference_tiles(const PictureSchedule& a, const PictureSchedule& b,
                                                          std::size_t rows);

// `tiles` are the rows, top to bottom, each below `tile_count`.
[[nodiscard]] std::string render_timeline_svg(std::string_view snapshot, std::uint16_t tile_count, const Panel& panel,
                                              std::span<const std::uint16_t> tiles);

// Schedule `a` above schedule `b`, the same rows in both, on one axis.
[[nodiscard]] std::string render_difference_svg(std::string_view snapshot, std::uint16_t tile_count, const Panel& a,
                                                const Panel& b, std::span<const std::uint16_t> tiles);

// `text` with &, <, >, " and ' as entities, and control characters and
// invalid UTF-8 as U+FFFD.
[[nodiscard]] std::string xml_escape(std::string_view text);

}  // namespace tarn_phase_svg
