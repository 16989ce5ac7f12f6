// How many transfers this process has placed so far, for a progress display
// that another thread reads while a schedule is being built.
//
// Counting is one relaxed atomic add per placement, on a counter that only
// the scheduling thread writes: it orders nothing, waits for nothing and
// takes no lock, so a scheduling run costs the same whether anything reads
// the count or not (bench/progress_counter_bench measures it). The count only
// grows; a reader takes differences between two readings.
#pragma once

#include <atomic>
#include <cstdint>

namespace tarn_codegen::exchange {

namespace detail {
inline std::atomic<std::uint64_t> placements_made{0};
}  // namespace detail

// Called once for every transfer a schedule takes in.
inline void count_placement() noexcept { detail::placements_made.fetch_add(1, std::memory_order_relaxed); }

// Placements made by this process so far, from any thread.
[[nodiscard]] inline std::uint64_t placements_so_far() noexcept {
  return detail::placements_made.load(std::memory_order_relaxed);
}

}  // namespace tarn_codegen::exchange
