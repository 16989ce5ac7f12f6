// The figures of a phase's report line: duration percentiles and the program
// fingerprint.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <vector>

namespace tarn_tests {

// Nearest-rank percentile `percent` of `sorted` (ascending, not empty): the
// entry at rank ceil(n * percent / 100), counted from 1, limited to the last;
// rank 0 takes the first.
[[nodiscard]] std::chrono::nanoseconds nearest_rank(std::span<const std::chrono::nanoseconds> sorted,
                                                    std::uint64_t percent);

// SipHash-1-3 under the all-zero key over the number of programs (8 bytes
// little-endian), then per program its length (8 bytes) and its words (4
// bytes each), all little-endian: the same programs give the same value on
// every run and machine.
[[nodiscard]] std::uint64_t row_fingerprint(std::span<const std::vector<std::uint32_t>> programs);

}  // namespace tarn_tests
