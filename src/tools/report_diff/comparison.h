// Two runs compared phase by phase, as a CI gate reads them. A phase
// regressed when its horizon grew (whatever the timings say), when its
// scheduling time grew beyond the tolerance and beyond noise, or (on request)
// when its programs changed; a phase of the base run missing from the new one
// fails the gate as well, and so do a run that ended early and a comparison
// in which nothing was compared.
//
// Noise is judged from what the runs hold:
// - Repetitions (results files of several processes): the per-process
//   minimum times of both sides go through the Mann–Whitney U test; time
//   regressed only when p is below the significance level and the ratio of
//   their medians is beyond the tolerance. A process's minimum is the run
//   least disturbed by other work on the machine, so it varies far less
//   between processes on a loaded machine than the process's median does.
// - One process per side (saved outputs), or too few repetitions for the test
//   ever to reach the significance level: a phase is slower only when NEW's
//   smallest min exceeds BASE's largest p95 by more than the tolerance, and
//   faster the other way round.
// - Timings from a run with several snapshots side by side are not judged.
//
// Times are taken as at least 0.001 ms, the report's resolution, so a 0.000
// never divides by zero; phases whose medians are below the time floor in
// both runs are not judged on time at all.
//
// Runs of different snapshots (by path as given or by SHA-256) or made with
// different settings are refused unless the options allow them; either way
// every difference is listed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tools/report_diff/results.h"

namespace tarn_report_diff {

struct GateOptions {
  double time_tolerance_percent = 10;  // a ratio above 1 + this / 100 regressed
  double time_floor_ms = 0;
  double significance = 0.01;
  bool fingerprint_fails = false;
  bool allow_different_snapshots = false;
  bool allow_different_settings = false;
};

enum class Verdict : std::uint8_t { Better, Worse, Unchanged, OnlyInBase, OnlyInNew };

enum class TimeJudgement : std::uint8_t {
  UTest,          // Mann–Whitney U over repetitions
  MinAgainstP95,  // one process per side, or too few repetitions
  NotJudged,      // concurrent timings, or under the floor
};

struct PhaseComparison {
  std::string snapshot;  // BASE's path
  std::uint32_t phase = 0;
  const PhaseRecord* base = nullptr;  // null for a phase only in the new run
  const PhaseRecord* next = nullptr;  // null for a phase only in the base run
  double base_ms = 0;  // the time compared: see time_statistic()
  double next_ms = 0;
  double time_ratio = 1;  // new / base, when both are present
  std::optional<double> p_value;
  TimeJudgement judgement = TimeJudgement::NotJudged;
  Verdict verdict = Verdict::Unchanged;
  std::vector<std::string> reasons;  // what made it better or worse: "horizon", "time", "fingerprint"
};

enum class GateResult : std::uint8_t {
  Pass,
  Fail,         // a regression, or NEW ended early or failed
  Unjudgeable,  // nothing compared, or BASE ended early or failed
  Refused,      // different snapshots or settings not allowed
};

struct Comparison {
  std::vector<PhaseComparison> phases;  // by snapshot, then ascending phase id
  std::size_t better = 0;
  std::size_t worse = 0;
  std::size_t unchanged = 0;
  std::size_t only_in_base = 0;
  std::size_t only_in_new = 0;
  std::optional<double> time_geometric_mean;  // over the phases in both runs
  std::vector<std::string> notes;             // shown before the summary
  std::vector<std::string> differences;       // of snapshots or settings, each refused unless allowed
  std::vector<std::string> refusals;          // the differences not allowed
  std::vector<std::string> base_failures;    // "BASE examples/a.json: ..." per snapshot that did not finish
  std::vector<std::string> new_failures;     // the same for NEW, and failed verifications
  bool nothing_compared = false;

  [[nodiscard]] GateResult result() const;
};

// What a row's times are: "minMs" (the median over processes of each
// process's minimum) when both runs are results files, else "medianMs"
// (the median run of the one process, as tarn-tests reports it).
[[nodiscard]] std::string_view time_statistic(const Results& base, const Results& next);

// new_ms / base_ms, each taken as at least 0.001.
[[nodiscard]] double time_ratio(double base_ms, double new_ms);

// `base` and `next` must outlive the result, which points into them.
[[nodiscard]] Comparison compare_runs(const Results& base, const Results& next, const GateOptions& options);

struct Style {
  bool colour = false;   // ANSI colours for verdicts
  bool unicode = true;   // arrows and dashes; plain ASCII otherwise
};

// The runs, a table with one row per phase, the notes, and the summary
// ending in PASS, FAIL or CANNOT JUDGE.
[[nodiscard]] std::string render_comparison(const Results& base, const Results& next, const Comparison& comparison,
                                            const GateOptions& options, const Style& style);

}  // namespace tarn_report_diff
