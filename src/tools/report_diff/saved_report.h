// A saved standard output of tarn-tests, read back: its header, the report
// line of every scheduled phase, and the storage and total lines.
//
// Only the lines tarn-tests writes with a known first key are read: the
// header (snapshot=), footprint and report lines (phase=), the table line
// (estimatedMaximumTableBytes=) and the total (totalMs=). Tile dumps
// (phase=... logicalTile=..., and the decoded program text after them),
// log lines and blank lines are skipped. A line that is read must be whole:
// a missing or unparsable field, a repeated key, a second header or a phase
// reported twice is an error naming the file and the line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/error_chain.h"

namespace tarn_report_diff {

// The fields of a phase's report line that do not depend on timing: the
// same in every run of one build on one snapshot.
struct PhaseFigures {
  std::uint32_t phase = 0;
  std::uint64_t transfers = 0;
  std::uint64_t destinations = 0;
  std::uint64_t initial_horizon_cycles = 0;
  std::uint64_t horizon_cycles = 0;
  std::uint64_t endpoint_lower_bound_cycles = 0;
  std::uint64_t lower_bound_gap_cycles = 0;
  std::uint64_t neighborhood_improvements = 0;
  std::uint64_t row_words = 0;
  std::uint64_t maximum_row_words = 0;
  std::uint64_t row_fingerprint = 0;
  bool reused = false;
  std::string invariants;
};

// One phase's report line, every field.
struct PhaseResult : PhaseFigures {
  std::size_t line = 0;  // 1-based line of the report line
  double min_ms = 0;
  double median_ms = 0;
  double p95_ms = 0;
  double max_ms = 0;
  double validation_median_ms = 0;
};

// One phase's footprint line.
struct FootprintResult {
  std::uint32_t phase = 0;
  std::uint64_t estimated_maximum_row_bytes = 0;
  double ms = 0;
};

struct SavedReport {
  std::string path;
  std::string header;               // the header line as printed, empty when there was none
  std::string snapshot;             // the header's snapshot path
  std::vector<PhaseResult> phases;  // file order
  std::vector<FootprintResult> footprints;  // file order
  // Phases with a footprint line but no report line: a run that stopped
  // there, or a --footprint-only run.
  std::vector<std::uint32_t> unscheduled;
  std::optional<std::uint64_t> estimated_maximum_table_bytes;
  std::optional<std::uint64_t> unshared_maximum_table_bytes;
  std::optional<std::string> total_ms;  // absent when the run did not finish
  std::uint64_t tiles = 0;              // 0 when there was no header
  std::uint64_t selected_phases = 0;
  std::uint64_t warmup = 0;
  std::uint64_t iterations = 0;
  bool repeat_aware = true;
  std::size_t log_lines = 0;  // lines of the log formats: a run with logging on
};

// Reads `text`; `path` only names the file in messages.
[[nodiscard]] std::expected<SavedReport, tarn_runtime::ErrorChain> parse_saved_report(std::string path,
                                                                                      std::string_view text);

// The whole file at `path`, or "read {path}" over the system's error.
[[nodiscard]] std::expected<std::string, tarn_runtime::ErrorChain> read_file(const std::string& path);

// Reads the file at `path` ("read {path}" over the system's error when it
// cannot), then parses it.
[[nodiscard]] std::expected<SavedReport, tarn_runtime::ErrorChain> read_saved_report(const std::string& path);

}  // namespace tarn_report_diff
