// The greedy scheduler's queue priority: how a ready transfer's pressure score
// is computed. The value is the number the scheduler is handed.
#pragma once

#include <cstdint>
#include <string_view>

namespace tarn_codegen::exchange {

enum class Priority : std::uint8_t {
  // Total items on every tile the transfer occupies, fixed at the start
  // (refreshed as transfers are placed when some transfer has two or more
  // destinations).
  Combined = 0,
  // Items on the sides the transfer uses: the senders' sending sides and the
  // destinations' receiving sides, fixed at the start.
  Directional = 1,
  // As Directional, refreshed as transfers are placed.
  RemainingDirectional = 2,
};

[[nodiscard]] constexpr std::string_view to_string(Priority priority) {
  switch (priority) {
    case Priority::Combined: return "combined";
    case Priority::Directional: return "directional";
    case Priority::RemainingDirectional: return "remaining-directional";
  }
  return "combined";
}

}  // namespace tarn_codegen::exchange
