// A benchmark's results: the run context and, per snapshot, every
// repetition's timings beside the fields that must not vary between them.
//
// This is what tarn-bench writes as one JSON file (format
// "tarn-bench-results", version kResultsVersion; docs/bench-results.md
// documents it field by field) and what tarn-report-diff and the summary
// read. A saved standard output of tarn-tests reads into the same model as
// one snapshot with one repetition, marked `single_process`, so that every
// consumer handles both. Reading refuses another format, a newer version and
// any missing or mistyped field, naming the file and the field.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/error_chain.h"
#include "tools/report_diff/saved_report.h"

namespace tarn_report_diff {

inline constexpr std::string_view kResultsFormat = "tarn-bench-results";
inline constexpr std::uint64_t kResultsVersion = 1;

// One phase: its deterministic fields (the same in every repetition) and one
// entry per repetition in each timing list.
struct PhaseRecord : PhaseFigures {
  std::uint64_t estimated_maximum_row_bytes = 0;
  std::vector<double> min_ms;
  std::vector<double> median_ms;
  std::vector<double> p95_ms;
  std::vector<double> max_ms;
  std::vector<double> validation_median_ms;
  std::vector<double> footprint_ms;
};

struct VerifyRecord {
  bool passed = false;
  int exit_status = 0;      // -1 when it did not exit normally
  std::string diagnostics;  // the start of its standard error
};

enum class Outcome : std::uint8_t {
  Complete,      // every repetition finished, every deterministic field alike
  Failed,        // a repetition failed or ended early; `error` says how
  Inconsistent,  // repetitions disagree on a deterministic field; `error` says where
};

struct SnapshotRecord {
  std::string path;  // as given
  std::uint64_t bytes = 0;
  std::string sha256;  // empty when unknown (a saved output)
  std::string header;  // tarn-tests' header line
  std::uint64_t tiles = 0;
  std::uint64_t warmup = 0;
  std::uint64_t iterations = 0;
  bool repeat_aware = true;
  Outcome outcome = Outcome::Complete;
  std::string error;
  std::size_t repetitions = 0;  // finished repetitions, the length of every timing list
  std::vector<PhaseRecord> phases;             // in the order tarn-tests reported them
  std::vector<std::uint32_t> unscheduled;      // footprint line without report line
  std::optional<std::uint64_t> estimated_maximum_table_bytes;
  std::optional<std::uint64_t> unshared_maximum_table_bytes;
  std::vector<double> total_ms;
  std::optional<VerifyRecord> verify;
};

struct RunContext {
  std::string tool_version;
  std::string tool_commit;
  bool tool_dirty = false;
  std::string tarn_tests_path;
  std::string tarn_tests_sha256;
  std::string host;
  std::string cpu_model;
  std::uint64_t cores = 0;
  std::array<double, 3> load_before{};
  std::array<double, 3> load_after{};
  std::string started;  // UTC, ISO 8601
  double wall_seconds = 0;
  std::vector<std::string> options;                                // passed to tarn-tests
  std::vector<std::pair<std::string, std::string>> environment;    // the variables that change its output
  std::uint64_t repetitions = 0;
  std::uint64_t jobs = 1;
  bool concurrent_timings = false;  // snapshots ran side by side
  bool verify = false;
  std::uint64_t shard_count = 1;
  std::vector<std::uint64_t> shards{1};  // the shards held, from 1
  std::uint64_t corpus_snapshots = 0;    // before sharding
  std::string corpus_sha256;
};

struct Results {
  std::string path;  // the file read, for messages
  bool single_process = false;  // read from a saved standard output
  std::size_t log_lines = 0;    // a saved output's log lines
  RunContext context;
  std::vector<SnapshotRecord> snapshots;
};

[[nodiscard]] std::string_view outcome_name(Outcome outcome);

// The snapshot record of one repetition's saved output; a run that ended
// early is Failed.
[[nodiscard]] SnapshotRecord snapshot_record(const SavedReport& report);

// Appends repetition `from`'s timings to `into`, or says which deterministic
// field differs ("phase 7 horizonCycles 137 then 140").
[[nodiscard]] std::expected<void, std::string> add_repetition(SnapshotRecord& into, const SnapshotRecord& from);

[[nodiscard]] std::string results_json(const Results& results);

[[nodiscard]] std::expected<Results, tarn_runtime::ErrorChain> parse_results(std::string path, std::string_view text);

// Reads a results file, or a saved standard output of tarn-tests (anything
// not starting with '{'), into the same model.
[[nodiscard]] std::expected<Results, tarn_runtime::ErrorChain> read_results(const std::string& path);

// Writes `text` to `path` through a temporary file beside it, so a reader
// never sees half a file and a failed write leaves any old file whole.
[[nodiscard]] std::expected<void, tarn_runtime::ErrorChain> write_file_atomically(const std::string& path,
                                                                                  std::string_view text);
}  // namespace tarn_report_diff
