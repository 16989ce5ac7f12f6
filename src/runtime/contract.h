// Checks of caller contracts that hold in every build.
//
// A broken contract is a bug in the calling code, never bad input: input is
// refused with an error value long before it could break one. expect()
// therefore does not return an error; it writes "tarn contract broken:
// <what>" to standard error and aborts the process, in release builds too,
// rather than let the program go on to write out of range or return a wrong
// result. Invariant errors remain what the schedule validator finds in a
// schedule; this is for what the code itself promised.
#pragma once

#include <string_view>

namespace tarn_runtime {

// Writes "tarn contract broken: <what>" to stderr and aborts.
[[noreturn]] void contract_broken(std::string_view what) noexcept;

// Aborts through contract_broken when `holds` is false.
inline void expect(bool holds, std::string_view what) noexcept {
  if (!holds) [[unlikely]] contract_broken(what);
}

}  // namespace tarn_runtime
