// One wave's maximum matching between source tiles and destination tiles.
//
// Hopcroft–Karp phases in a fixed order of exploration: which of the maximum
// matchings comes out decides the order of the matching waves, so sources and
// their candidates are always visited in the order the caller gives them.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace tarn_codegen::exchange::order {

class ReadyMatching {
 public:
  explicit ReadyMatching(std::size_t tile_count);

  // Matches each tile of `sources` (distinct, in the order every phase visits
  // them) to at most one of its `candidates[source]` (tried in list order),
  // no two with the same `destination[candidate]`, and returns the matched
  // candidates in no particular order. `destination_count` is at least the
  // number of distinct destinations among the candidates. The per-tile state
  // is left empty between calls, so tiles outside `sources` cost nothing. The
  // span is valid until the next call.
  std::span<const std::uint32_t> match(std::span<const std::uint16_t> sources,
                                       std::span<const std::vector<std::uint32_t>> candidates,
                                       std::span<const std::uint16_t> destination, std::size_t destination_count);

 private:
  static constexpr std::uint32_t kNone = UINT32_MAX;

  // Looks for an augmenting path from `source` along strictly increasing
  // layers; on failure the source is marked unreached for the rest of the phase.
  bool augment_ready_matching(std::uint16_t source);

  std::vector<std::uint32_t> matched_transfer_;  // per source tile: candidate, or kNone
  std::vector<std::uint32_t> matched_source_;    // per destination tile: source tile, or kNone
  std::vector<std::uint32_t> layer_;             // per source tile: distance, or kNone (unreached)
  std::vector<std::uint16_t> queue_;
  std::vector<std::uint16_t> matched_sources_;  // in the order they were first matched
  std::vector<std::uint32_t> matched_;
  std::span<const std::vector<std::uint32_t>> candidates_;
  std::span<const std::uint16_t> destination_;
};

}  // namespace tarn_codegen::exchange::order
