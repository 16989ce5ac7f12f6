// Expensive self-checks of the exchange library, compiled in with the CMake
// option TARN_EXPENSIVE_CHECKS (which defines TARN_EXPENSIVE_CHECKS=1).
//
// In that mode every cached or resumed tile encoding is compared with a
// fresh full encoding, and the builder's staged transfer with a fresh check
// of the same request; a mismatch aborts the program with a message on
// stderr. The checks guard the caches, whose faults would otherwise give a
// stale program with no error. Off by default: they cost a full encoding
// per lookup.
#pragma once

#include <string_view>

namespace tarn_exchange {

#if defined(TARN_EXPENSIVE_CHECKS) && TARN_EXPENSIVE_CHECKS
inline constexpr bool kExpensiveChecks = true;
#else
inline constexpr bool kExpensiveChecks = false;
#endif

// Writes "tarn expensive check failed: <what>" to stderr and aborts.
[[noreturn]] void expensive_check_failed(std::string_view what) noexcept;

}  // namespace tarn_exchange
