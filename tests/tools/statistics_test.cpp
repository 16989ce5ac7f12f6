// The Mann–Whitney U test against a model that counts every ordering, and
// SHA-256 against the standard's examples.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "tools/bench/sha256.h"
#include "tools/report_diff/statistics.h"

namespace {

using tarn_report_diff::mann_whitney_u;
using tarn_report_diff::smallest_p_value;

// Two-sided exact p by enumerating which of the n + m ranks fall to the first sample.
double enumerated_p(const std::vector<double>& a, const std::vector<double>& b) {
  // Both samples are merged and sorted, so bit i of a mask below says whether the i-th smallest
  // value belongs to the first sample.
  std::vector<double> all(a);
  all.insert(all.end(), b.begin(), b.end());
  std::ranges::sort(all);
  const std::size_t n = a.size();
  const std::size_t total = all.size();
  // Counts the pairs in which a value marked in the mask is strictly greater than an unmarked one,
  // so ties add nothing, matching how the observed U is counted.
  const auto u_of = [&](unsigned mask) {
    double u = 0;
    for (std::size_t i = 0; i < total; ++i) {
      if ((mask >> i & 1U) == 0) continue;
      for (std::size_t j = 0; j < total; ++j) {
        if ((mask >> j & 1U) == 0 && all[i] > all[j]) u += 1;
      }
    }
    return u;
  };
  double observed = 0;
  // The observed U is the number of (a, b) pairs with the a value strictly greater; for example, a
  // = {3, 5} and b = {4} give 1.
  for (const double x : a) observed += static_cast<double>(std::ranges::count_if(b, [&](double y) { return x > y; }));
  // The mean of U under no difference is n·m/2; for n = 2 and m = 3 that is 3.
  const double mean = static_cast<double>(n * b.size()) / 2;
  const double distance = std::abs(observed - mean);
  double extreme = 0;
  double orderings = 0;
  // Every subset of size n is one equally likely ordering, so `orderings` ends at C(total, n); for
  // total = 5 and n = 2 that is 10.
  for (unsigned mask = 0; mask < (1U << total); ++mask) {
    if (static_cast<std::size_t>(__builtin_popcount(mask)) != n) continue;
    ++orderings;
    // Both tails count because the distance from the mean is compared, and the 1e-9 slack keeps
    // exactly equal distances from being lost to rounding.
    if (std::abs(u_of(mask) - mean) >= distance - 1e-9) ++extreme;
  }
  return std::min(1.0, extreme / orderings);
}

TEST(MannWhitneyU, ExactPValueMatchesCountingEveryOrdering) {
  std::mt19937 random(7);
  for (int round = 0; round < 200; ++round) {
    // Each sample size is 1 to 6, so total stays at most 12 and the enumeration has at most 4096
    // masks.
    const std::size_t n = 1 + random() % 6;
    const std::size_t m = 1 + random() % 6;
    std::vector<double> a;
    std::vector<double> b;
    // Distinct values (no ties), b shifted by a random amount.
    std::vector<int> values(n + m);
    std::iota(values.begin(), values.end(), 0);
    std::ranges::shuffle(values, random);
    // The integer parts are distinct and the offsets are 0, 0.25 or 0.5 for a and 0.1 for b, so no
    // two values tie and the integers alone fix the order.
    for (std::size_t i = 0; i < n; ++i) a.push_back(values[i] + (random() % 3) * 0.25);
    for (std::size_t i = n; i < n + m; ++i) b.push_back(values[i] + 0.1);
    const auto test = mann_whitney_u(a, b);
    EXPECT_NEAR(test.p_value, enumerated_p(a, b), 1e-12) << n << " " << m;
  }
}

TEST(MannWhitneyU, SeparatedSamplesAndTies) {
  const std::vector<double> fast{1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  const std::vector<double> slow{11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
  // Every slow value exceeds every fast one, so all 10 × 10 = 100 pairs count.
  EXPECT_EQ(mann_whitney_u(slow, fast).u, 100);
  EXPECT_NEAR(mann_whitney_u(slow, fast).p_value, smallest_p_value(10, 10), 1e-15);
  // C(20, 10) = 184756 orderings, of which only the two most extreme, one per tail, reach this
  // distance.
  EXPECT_NEAR(smallest_p_value(10, 10), 2.0 / 184756, 1e-15);
  // C(6, 3) = 20, and 2 / 20 = 0.1.
  EXPECT_EQ(smallest_p_value(3, 3), 0.1);
  // Identical samples: every value tied, nothing to tell apart.
  EXPECT_EQ(mann_whitney_u(fast, fast).p_value, 1);
  const std::vector<double> constant(5, 2.0);
  EXPECT_EQ(mann_whitney_u(constant, constant).p_value, 1);
  // Ties take the normal approximation; still small for separated samples.
  const std::vector<double> tied_fast{1, 1, 2, 2, 3, 3, 4, 4, 5, 5};
  const std::vector<double> tied_slow{6, 6, 7, 7, 8, 8, 9, 9, 10, 10};
  EXPECT_LT(mann_whitney_u(tied_slow, tied_fast).p_value, 0.001);
}

TEST(Sha256, StandardExamples) {
  EXPECT_EQ(tarn_bench::sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(tarn_bench::sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(tarn_bench::sha256_hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  EXPECT_EQ(tarn_bench::sha256_hex(std::string(1000000, 'a')),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

}  // namespace
