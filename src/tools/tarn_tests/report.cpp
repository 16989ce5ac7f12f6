/*
 * Computes the report's duration percentiles by nearest rank over an ascending list, and folds a
 * phase's row programs into one 64-bit fingerprint.
 */
#include "tools/tarn_tests/report.h"

#include <algorithm>

#include "runtime/siphash.h"

namespace tarn_tests {

std::chrono::nanoseconds nearest_rank(std::span<const std::chrono::nanoseconds> sorted, std::uint64_t percent) {
  const std::uint64_t n = sorted.size();
  // ceil(n * percent / 100) without overflowing n * percent.
  const std::uint64_t rank = n / 100 * percent + (n % 100 * percent + 99) / 100;
  // For n = 20 and percent 95, rank = 0 + (1900 + 99) / 100 = 19, so index 18; percent 0 gives
  // rank 0 and so the first entry.
  const std::uint64_t index = rank == 0 ? 0 : std::min(rank - 1, n - 1);
  return sorted[index];
}

std::uint64_t row_fingerprint(std::span<const std::vector<std::uint32_t>> programs) {
  tarn_runtime::SipHasher13 hasher;
  // Each count goes in before its items, so programs {1,2},{3} and {1},{2,3} hash differently.
  hasher.write_u64(programs.size());
  for (const auto& program : programs) {
    hasher.write_u64(program.size());
    for (const std::uint32_t word : program) hasher.write_u32(word);
  }
  return hasher.finish();
}

}  // namespace tarn_tests
