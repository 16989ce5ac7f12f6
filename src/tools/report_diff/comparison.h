// Two saved tarn-tests outputs compared phase by phase, as a CI gate reads
// them: a phase regressed when its horizon grew, when its median scheduling
// time grew beyond the tolerance, or (on request) when its programs changed;
// a phase of the base run missing from the new one fails the gate as well.
//
// Time ratios take each median as at least 0.001 ms, the resolution of the
// report, so a median printed as 0.000 never divides by zero. Phases whose
// medians are both below the time floor are not judged on time at all:
// timer noise there is larger than any change worth gating on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tools/report_diff/saved_report.h"

namespace tarn_report_diff {

struct GateOptions {
  double time_tolerance_percent = 10;  // a ratio above 1 + this / 100 regressed
  double time_floor_ms = 0;
  bool fingerprint_fails = false;
};

enum class Verdict : std::uint8_t { Better, Worse, Unchanged, OnlyInBase, OnlyInNew };

struct PhaseComparison {
  std::uint32_t phase = 0;
  const PhaseResult* base = nullptr;  // null for a phase only in the new run
  const PhaseResult* next = nullptr;  // null for a phase only in the base run
  double time_ratio = 1;              // new / base, when both are present
  Verdict verdict = Verdict::Unchanged;
  std::vector<std::string> reasons;  // what made it better or worse: "horizon", "time", "fingerprint"
};

struct Comparison {
  std::vector<PhaseComparison> phases;  // ascending phase id
  std::size_t better = 0;
  std::size_t worse = 0;
  std::size_t unchanged = 0;
  std::size_t only_in_base = 0;
  std::size_t only_in_new = 0;
  std::optional<double> time_geometric_mean;  // over the phases in both runs

  [[nodiscard]] bool failed() const { return worse > 0 || only_in_base > 0; }
};

// new_ms / base_ms, each taken as at least 0.001.
[[nodiscard]] double time_ratio(double base_ms, double new_ms);

// `base` and `next` must outlive the result, which points into them.
[[nodiscard]] Comparison compare_reports(const SavedReport& base, const SavedReport& next, const GateOptions& options);

// The runs, a table with one row per phase, notes on incomplete or
// mismatched runs, and the summary ending in PASS or FAIL.
[[nodiscard]] std::string render_comparison(const SavedReport& base, const SavedReport& next,
                                            const Comparison& comparison, const GateOptions& options);

}  // namespace tarn_report_diff
