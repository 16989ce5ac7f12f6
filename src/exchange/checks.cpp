/*
 * Reports a failed expensive self-check on stderr, then aborts the program.
 */
#include "exchange/checks.h"

#include <cstdio>
#include <cstdlib>

namespace tarn_exchange {

void expensive_check_failed(std::string_view what) noexcept {
  // The view need not end in a null, so %.*s prints it by its length.
  std::fprintf(stderr, "tarn expensive check failed: %.*s\n", static_cast<int>(what.size()), what.data());
  std::fflush(stderr);
  std::abort();
}

}  // namespace tarn_exchange
