#include "codegen/exchange/improvement/order/ready_matching.h"

#include <algorithm>

namespace tarn_codegen::exchange::order {

ReadyMatching::ReadyMatching(std::size_t tile_count)
    : matched_transfer_(tile_count, kNone), matched_source_(tile_count, kNone), layer_(tile_count, kNone) {
  queue_.reserve(tile_count);
  matched_sources_.reserve(tile_count);
  matched_.reserve(tile_count);
}

std::span<const std::uint32_t> ReadyMatching::match(std::span<const std::uint16_t> sources,
                                                    std::span<const std::vector<std::uint32_t>> candidates,
                                                    std::span<const std::uint16_t> destination,
                                                    std::size_t destination_count) {
  candidates_ = candidates;
  destination_ = destination;
  matched_sources_.clear();
  // With every source or every destination matched, no augmenting path is
  // left: the next layering would find no free destination, and every
  // further augmentation of this phase would fail without changing the
  // matching. Stopping there gives the same matching and spares a pass over
  // all sources when a single tile sends or receives.
  const std::size_t most = std::min(sources.size(), destination_count);

  // The first phase needs no layering: with nothing matched every source is
  // at layer 0 and every destination free, so the only augmenting paths are
  // single candidates to a free destination, taken greedily in order.
  for (const std::uint16_t s : sources) {
    if (matched_sources_.size() == most) break;
    for (const std::uint32_t candidate : candidates[s]) {
      const std::uint16_t d = destination[candidate];
      if (matched_source_[d] == kNone) {
        matched_transfer_[s] = candidate;
        matched_source_[d] = s;
        matched_sources_.push_back(s);
        break;
      }
    }
  }

  // Later phases, until no augmenting path is left (none was ever found when
  // the first phase matched nothing: there are no candidates).
  while (!matched_sources_.empty()) {
    if (matched_sources_.size() == most) break;
    // Layering: free sources at distance 0, a matched source one further than
    // the first source that reaches its destination. The search runs to the
    // end even after a free destination is seen, so deeper sources get layers
    // too and longer augmenting paths stay open.
    queue_.clear();
    for (const std::uint16_t s : sources) {
      if (matched_transfer_[s] != kNone) {
        layer_[s] = kNone;
      } else {
        layer_[s] = 0;
        queue_.push_back(s);
      }
    }
    bool free_destination = false;
    for (std::size_t head = 0; head < queue_.size(); ++head) {
      const std::uint16_t s = queue_[head];
      for (const std::uint32_t candidate : candidates[s]) {
        const std::uint32_t s2 = matched_source_[destination[candidate]];
        if (s2 == kNone) {
          free_destination = true;
        } else if (layer_[s2] == kNone) {
          layer_[s2] = layer_[s] + 1;
          queue_.push_back(static_cast<std::uint16_t>(s2));
        }
      }
    }
    if (!free_destination) break;

    const std::size_t before = matched_sources_.size();
    for (const std::uint16_t s : sources) {
      if (matched_sources_.size() == most) break;
      if (matched_transfer_[s] == kNone && augment_ready_matching(s)) matched_sources_.push_back(s);
    }
    if (matched_sources_.size() == before) break;
  }

  // Hand out the matching and leave the per-tile state empty for the next call.
  matched_.clear();
  for (const std::uint16_t s : matched_sources_) {
    const std::uint32_t candidate = matched_transfer_[s];
    matched_.push_back(candidate);
    matched_transfer_[s] = kNone;
    matched_source_[destination[candidate]] = kNone;
  }
  return matched_;
}

bool ReadyMatching::augment_ready_matching(std::uint16_t source) {
  for (const std::uint32_t candidate : candidates_[source]) {
    const std::uint16_t d = destination_[candidate];
    const std::uint32_t s2 = matched_source_[d];
    // A source is only entered at a finite layer, so layer_[source] + 1 never wraps.
    if (s2 == kNone ||
        (layer_[s2] == layer_[source] + 1 && augment_ready_matching(static_cast<std::uint16_t>(s2)))) {
      matched_transfer_[source] = candidate;
      matched_source_[d] = source;
      return true;
    }
  }
  layer_[source] = kNone;
  return false;
}

}  // namespace tarn_codegen::exchange::order
