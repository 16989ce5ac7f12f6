#include "tools/phase_svg/scheduled_phase.h"


namespace tarn_phase_svg {

namespace ex = tarn_codegen::exchange;

std::vector<std::uint32_t> critical_chain(std::span<const std::optional<ex::TransferPlacement>> placements) {
  std::optional<std::uint32_t> latest;
  for (std::uint32_t t = 0; t < placements.size(); ++t) {
    if (placements[t] && (!latest || placements[t]->end >= placements[*latest]->end)) latest = t;
  }
  std::vector<std::uint32_t> chain;
  std::vector<bool> seen(placements.size(), false);
  // Links point to earlier placements; the check only keeps a broken link from looping.
  for (std::optional<std::uint32_t> t = latest; t && *t < placements.size() && placements[*t] && !seen[*t];
       t = placements[*t]->critical_predecessor) {
    seen[*t] = true;
    chain.push_back(*t);
  }
  return chain;
}

}  // namespace tarn_phase_svg
