/*
 * Prints the broken contract's text to standard error, flushes it so the text survives the abort,
 * then aborts.
 */
#include "runtime/contract.h"

#include <cstdio>
#include <cstdlib>

namespace tarn_runtime {

void contract_broken(std::string_view what) noexcept {
  std::fprintf(stderr, "tarn contract broken: %.*s\n", static_cast<int>(what.size()), what.data());
  std::fflush(stderr);
  std::abort();
}

}  // namespace tarn_runtime
