/*
 * Computes the Mann–Whitney U of the first sample from average ranks over the merged, sorted
 * values. Small samples without ties then get an exact two-sided p-value by counting orderings
 * with u_counts. Other samples get the normal approximation. Also gives the smallest p-value two
 * sample sizes can reach and a lower median.
 */
#include "tools/report_diff/statistics.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <utility>
#include <vector>

namespace tarn_report_diff {
namespace {

constexpr std::size_t kExactLimit = 30;  // C(60, 30) orderings still count exactly in a double

// How many orderings of n and m values give each U, from 0 to n * m: the
// coefficients of the Gaussian binomial product of (1 - q^(m+k)) / (1 - q^k).
std::vector<double> u_counts(std::size_t n, std::size_t m) {
  // Each k first multiplies by (1 - q^(m+k)) from high to low, so it reads coefficients not yet
  // changed. It then divides by (1 - q^k) as a running sum from low to high, so it reads
  // coefficients already updated. For n = m = 1 this gives [1, 1]: U = 0 and U = 1 have one
  // ordering each.
  std::vector<double> counts(n * m + 1, 0);
  counts[0] = 1;
  for (std::size_t k = 1; k <= n; ++k) {
    for (std::size_t u = counts.size(); u-- > m + k;) counts[u] -= counts[u - (m + k)];
    for (std::size_t u = k; u < counts.size(); ++u) counts[u] += counts[u - k];
  }
  return counts;
}

double binomial(std::size_t n, std::size_t k) {
  double result = 1;
  // A multiplicative product of ratios, with no factorials, which keeps the intermediate values
  // small.
  for (std::size_t i = 1; i <= k; ++i) result = result * static_cast<double>(n - k + i) / static_cast<double>(i);
  return result;
}

}  // namespace

UTest mann_whitney_u(std::span<const double> a, std::span<const double> b) {
  const std::size_t n = a.size();
  const std::size_t m = b.size();
  std::vector<std::pair<double, bool>> all;  // value, from a
  for (const double x : a) all.emplace_back(x, true);
  for (const double x : b) all.emplace_back(x, false);
  std::ranges::sort(all);
  double rank_sum_a = 0;
  double tie_term = 0;  // sum of t^3 - t over groups of t equal values
  for (std::size_t i = 0; i < all.size();) {
    std::size_t j = i;
    while (j < all.size() && all[j].first == all[i].first) ++j;
    // Tied positions i..j-1 share ranks i+1..j, whose average is (i+1+j)/2. For the values [1, 2,
    // 2, 3], both 2s get rank 2.5.
    const double average_rank = (static_cast<double>(i + 1) + static_cast<double>(j)) / 2;
    for (std::size_t k = i; k < j; ++k) {
      if (all[k].second) rank_sum_a += average_rank;
    }
    const double t = static_cast<double>(j - i);
    tie_term += t * t * t - t;
    i = j;
  }
  UTest result;
  const double nd = static_cast<double>(n);
  const double md = static_cast<double>(m);
  result.u = rank_sum_a - nd * (nd + 1) / 2;
  const double mean = nd * md / 2;
  if (tie_term == 0 && n <= kExactLimit && m <= kExactLimit) {
    const auto counts = u_counts(n, m);
    // U is symmetric around n*m/2, so the nearer tail is summed up to min(U, nm - U) and then
    // doubled. For a = {2} and b = {1}: U = 1, the tail is counts[0] = 1, and p = min(1, 2/2) = 1.
    const auto tail_end = static_cast<std::size_t>(std::min(result.u, nd * md - result.u));
    double tail = 0;
    for (std::size_t u = 0; u <= tail_end; ++u) tail += counts[u];
    result.p_value = std::min(1.0, 2 * tail / binomial(n + m, n));
    return result;
  }
  const double total = nd + md;
  // The tie term lowers the variance, and 0.5 is taken off |U - mean| as a continuity correction,
  // with a floor at 0.
  const double variance = nd * md / 12 * ((total + 1) - tie_term / (total * (total - 1)));
  if (variance <= 0) return result;  // every value equal
  const double z = std::max(0.0, std::abs(result.u - mean) - 0.5) / std::sqrt(variance);
  // erfc(z/√2) is the two-sided standard normal tail for z.
  result.p_value = std::min(1.0, std::erfc(z / std::numbers::sqrt2));
  return result;
}

double smallest_p_value(std::size_t n, std::size_t m) {
  if (n == 0 || m == 0) return 1;
  // Each tail has exactly one most extreme ordering. For n = m = 3 this gives 2 / C(6, 3) = 0.1.
  return std::min(1.0, 2 / binomial(n + m, n));
}

double median(std::span<const double> values) {
  if (values.empty()) return 0;
  std::vector<double> sorted(values.begin(), values.end());
  // The index (size - 1) / 2 picks the lower middle: 1 for four values.
  const auto middle = sorted.begin() + static_cast<std::ptrdiff_t>((sorted.size() - 1) / 2);
  std::ranges::nth_element(sorted, middle);
  return *middle;
}

}  // namespace tarn_report_diff
