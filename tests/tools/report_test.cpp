// The report line's statistics and fingerprint.
#include "tools/tarn_tests/report.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <numeric>
#include <vector>

#include "runtime/siphash.h"

namespace {

using std::chrono::nanoseconds;
using tarn_tests::nearest_rank;

// Builds the sorted sample 1 ns, 2 ns, …, n ns, so each value equals its rank: for n = 4 the
// vector holds 1, 2, 3, 4.
std::vector<nanoseconds> one_to(std::size_t n) {
  std::vector<nanoseconds> sorted(n);
  for (std::size_t i = 0; i < n; ++i) sorted[i] = nanoseconds(i + 1);
  return sorted;
}

TEST(NearestRank, MedianAndNinetyFifthPercentile) {
  struct Case {
    std::size_t n;
    std::int64_t median;  // the k-th smallest
    std::int64_t p95;
  };
  // Each case matches the rank ceil(p·n/100). For n = 20 and p = 95 that is ceil(19) = 19. For n =
  // 101 and p = 50 it is ceil(50.5) = 51, which rounds up rather than down. For n = 10 and p = 95
  // it is ceil(9.5) = 10.
  for (const Case c : {Case{1, 1, 1}, Case{2, 1, 2}, Case{10, 5, 10}, Case{20, 10, 19}, Case{3, 2, 3},
                       Case{100, 50, 95}, Case{101, 51, 96}}) {
    const auto sorted = one_to(c.n);
    EXPECT_EQ(nearest_rank(sorted, 50).count(), c.median) << c.n;
    EXPECT_EQ(nearest_rank(sorted, 95).count(), c.p95) << c.n;
    EXPECT_EQ(nearest_rank(sorted, 0).count(), 1) << c.n;  // rank 0 takes the first
    // Percentile 100 always picks the last, largest sample, which is n.
    EXPECT_EQ(nearest_rank(sorted, 100).count(), static_cast<std::int64_t>(c.n)) << c.n;
  }
}

TEST(RowFingerprint, HashesCountsAndWordsLittleEndian) {
  const std::vector<std::vector<std::uint32_t>> programs = {{0x43a00000}, {0x40a00009, 0x43a00000}};
  // The bytes the fingerprint must hash: a little-endian 64-bit program count, then for each
  // program a 64-bit word count followed by its words, each as four little-endian bytes.
  const std::vector<std::uint8_t> bytes = {
      2, 0, 0, 0, 0, 0, 0, 0,                              // two programs
      1, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x00, 0xa0, 0x43,      // one word
      2, 0, 0, 0, 0, 0, 0, 0, 0x09, 0x00, 0xa0, 0x40, 0x00, 0x00, 0xa0, 0x43,
  };
  const auto expected = tarn_runtime::siphash13(std::as_bytes(std::span(bytes)));
  EXPECT_EQ(tarn_tests::row_fingerprint(programs), expected);
  // Moving a word from one program to the next changes the value.
  const std::vector<std::vector<std::uint32_t>> moved = {{0x43a00000, 0x40a00009}, {0x43a00000}};
  EXPECT_NE(tarn_tests::row_fingerprint(moved), expected);
  // With no programs the hashed stream is only the count, eight zero bytes.
  const std::uint8_t none[8] = {};
  EXPECT_EQ(tarn_tests::row_fingerprint({}), tarn_runtime::siphash13(std::as_bytes(std::span(none))));
}

}  // namespace
