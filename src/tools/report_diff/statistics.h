// The two-sided Mann–Whitney U test, which asks whether one set of timings
// tends to be larger than another without assuming any distribution: a
// loaded machine's timings have long right tails that a t-test misreads.
//
// Small samples without ties get the exact p-value (the count of orderings
// at least as extreme); larger ones or ties the normal approximation with
// tie and continuity corrections.
#pragma once

#include <cstddef>
#include <span>

namespace tarn_report_diff {

struct UTest {
  double u = 0;  // U of the first sample: pairs (a, b) with a > b, ties counting one half
  double p_value = 1;
};

// Both samples must be non-empty.
[[nodiscard]] UTest mann_whitney_u(std::span<const double> a, std::span<const double> b);

// The smallest two-sided p-value samples of these sizes can reach: no
// difference is ever significant below it.
[[nodiscard]] double smallest_p_value(std::size_t n, std::size_t m);

// Nearest-rank median (the lower middle for an even count); 0 when empty.
[[nodiscard]] double median(std::span<const double> values);

}  // namespace tarn_report_diff
