// What tarn-tests does not print about a whole run: per snapshot the
// geometric mean of horizon over the endpoint lower bound (1 is optimal),
// the phases at the bound, and over the run the phases furthest from the
// bound and the slowest to schedule.
#pragma once

#include <cstddef>
#include <string>

#include "tools/report_diff/results.h"

namespace tarn_report_diff {

// `worst` phases are listed by gap and by time.
[[nodiscard]] std::string render_summary(const Results& results, std::size_t worst = 5);

}  // namespace tarn_report_diff
