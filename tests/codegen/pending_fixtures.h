// Pending transfers written out in one call, for the tests of the scheduling
// problem and of what is computed from it.
#pragma once

#include <cstdint>
#include <vector>

#include "codegen/exchange/core/problem.h"

namespace problem_test {

// A Paired64 transfer gets the partner tile source ^ 1, as on the standard board.
inline tarn_codegen::exchange::PendingTransfer pending(
    std::uint16_t source, std::vector<std::uint32_t> sources,
    std::vector<tarn_codegen::exchange::ExchangeScheduleDestination> destinations, std::uint32_t words,
    tarn_codegen::exchange::ExchangeItemWidth width = tarn_codegen::exchange::ExchangeItemWidth::Word32) {
  tarn_codegen::exchange::PendingTransfer t;
  t.source = source;
  t.source_addresses.assign(sources.begin(), sources.end());
  t.destinations.assign(destinations.begin(), destinations.end());
  t.words = words;
  t.width = width;
  if (width == tarn_codegen::exchange::ExchangeItemWidth::Paired64) t.partner = static_cast<std::uint16_t>(source ^ 1);
  t.refresh_source_elements();
  return t;
}

}  // namespace problem_test
