// Counts the allocations this test program makes through operator new, so
// that tests can check that a hot path allocates nothing once its buffers
// have grown. Every unaligned operator new of the program is counted, on
// every thread.
#pragma once

#include <cstddef>

namespace fabric_test {

// Allocations through operator new since the program started.
[[nodiscard]] std::size_t allocations_so_far() noexcept;

}  // namespace fabric_test
