/*
 * Compares two benchmark result sets, BASE and NEW, phase by phase, and renders the comparison as
 * a text report ending in a gate verdict. compare_runs builds a Comparer whose run() checks
 * run-level settings, collects per-snapshot failures, pairs each BASE snapshot with a NEW one
 * through partner(), and lets compare_snapshots match phases by id and judge horizon, time and
 * fingerprint. Everything accumulates in the Comparer's result_; flags set while judging time
 * decide which explanatory notes run() appends at the end. compare_settings must run before any
 * judge_time, because the concurrent_ flag it sets switches time judging off. render_comparison
 * lays the Comparison out as aligned tables, notes and a PASS, FAIL or REFUSED line.
 */
#include "tools/report_diff/comparison.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <string_view>

#include "tools/report_diff/statistics.h"

namespace tarn_report_diff {
namespace {

// Floor applied to both times in time_ratio, so a zero time still gives a finite, positive ratio:
// 0 ms against 0.002 ms gives 0.002 / 0.001 = 2.
constexpr double kResolutionMs = 0.001;
constexpr std::string_view kArrow = " → ";
constexpr std::string_view kNone = "—";
constexpr std::string_view kRed = "\x1b[31m";
constexpr std::string_view kGreen = "\x1b[32m";
constexpr std::string_view kYellow = "\x1b[33m";
constexpr std::string_view kReset = "\x1b[0m";

// With unicode off, each arrow becomes "->" and each dash "-". The next search starts just past
// the inserted text, so replacement text is never scanned again.
std::string plain(std::string text, const Style& style) {
  if (style.unicode) return text;
  for (const auto& [from, to] : {std::pair<std::string_view, std::string_view>{"→", "->"}, {"—", "-"}}) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
      text.replace(at, from.size(), to);
    }
  }
  return text;
}

// Colour codes are added only when the style allows colour and a colour is given; Unchanged rows
// pass an empty colour and stay plain.
std::string painted(std::string_view text, std::string_view colour, const Style& style) {
  return style.colour && !colour.empty() ? fmt::format("{}{}{}", colour, text, kReset) : std::string(text);
}

// Display width of UTF-8 text: one column per code point.
std::size_t columns(std::string_view text) {
  // Counts every byte that is not a UTF-8 continuation byte (10xxxxxx), so the three-byte arrow
  // counts as one column.
  return static_cast<std::size_t>(
      std::ranges::count_if(text, [](char c) { return (static_cast<unsigned char>(c) & 0xc0) != 0x80; }));
}

// A table line; only its last cell is coloured.
struct Row {
  std::vector<std::string> cells;
  std::string_view colour;  // of the last cell
};

// Left-aligned columns two blanks apart, no trailing blanks.
std::string render_table(std::vector<Row> rows, const Style& style) {
  // Cells are made plain before they are measured, because plain text can be wider: "5 → 6" is 5
  // columns, "5 -> 6" is 6. widths grows to the longest row.
  std::vector<std::size_t> widths;
  for (auto& row : rows) {
    widths.resize(std::max(widths.size(), row.cells.size()), 0);
    for (std::size_t i = 0; i < row.cells.size(); ++i) {
      row.cells[i] = plain(row.cells[i], style);
      widths[i] = std::max(widths[i], columns(row.cells[i]));
    }
  }
  std::string out;
  for (const auto& row : rows) {
    std::string line;
    for (std::size_t i = 0; i < row.cells.size(); ++i) {
      if (i + 1 < row.cells.size()) {
        line += row.cells[i];
        // Pads each cell to its column's width plus the two separating blanks.
        line.append(widths[i] - columns(row.cells[i]) + 2, ' ');
      } else {
        while (!line.empty() && line.back() == ' ' && row.cells[i].empty()) line.pop_back();
        line += painted(row.cells[i], row.colour, style);
      }
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out += line + '\n';
  }
  return out;
}

// "a → b" when they differ, else "a".
std::string old_new(std::uint64_t a, std::uint64_t b) {
  return a == b ? fmt::format("{}", a) : fmt::format("{}{}{}", a, kArrow, b);
}

// Signed change of an unsigned count, with a percentage relative to a. The branch subtracts the
// smaller value from the larger to avoid unsigned wraparound. Example: 200 and 230 give "+30
// (+15.0%)"; when a is 0 only "+230" is returned, with no percentage.
std::string change(std::uint64_t a, std::uint64_t b) {
  if (a == b) return "0";
  const double delta = static_cast<double>(b) - static_cast<double>(a);
  const std::string absolute = b > a ? fmt::format("+{}", b - a) : fmt::format("-{}", a - b);
  if (a == 0) return absolute;
  return fmt::format("{} ({:+.1f}%)", absolute, 100.0 * delta / static_cast<double>(a));
}

// Better and Worse carry their reasons, for example "worse (horizon, time)"; the other verdicts
// have none.
std::string verdict_text(const PhaseComparison& row) {
  const auto with_reasons = [&](std::string_view word) {
    return row.reasons.empty() ? std::string(word) : fmt::format("{} ({})", word, fmt::join(row.reasons, ", "));
  };
  switch (row.verdict) {
    case Verdict::Better:
      return with_reasons("better");
    case Verdict::Worse:
      return with_reasons("worse");
    case Verdict::Unchanged:
      return "unchanged";
    case Verdict::OnlyInBase:
      return "missing from NEW";
    case Verdict::OnlyInNew:
      return "only in NEW";
  }
  return "";
}

// Unchanged maps to an empty colour, which painted() treats as no colour at all.
std::string_view verdict_colour(Verdict verdict) {
  switch (verdict) {
    case Verdict::Better:
      return kGreen;
    case Verdict::Worse:
    case Verdict::OnlyInBase:
      return kRed;
    case Verdict::OnlyInNew:
      return kYellow;
    case Verdict::Unchanged:
      break;
  }
  return {};
}

// Cells follow the header's order. When one side is missing only the horizon cell is filled, and
// blanks keep the verdict in the last column.
Row table_row(const PhaseComparison& row, bool with_snapshot, bool with_p) {
  std::vector<std::string> cells;
  if (with_snapshot) cells.push_back(row.snapshot);
  cells.push_back(fmt::format("{}", row.phase));
  const PhaseRecord* a = row.base;
  const PhaseRecord* b = row.next;
  if (a == nullptr || b == nullptr) {
    // One side is always present here: every row has at least one of base and next set.
    const PhaseRecord& present = a != nullptr ? *a : *b;
    cells.push_back(a != nullptr ? fmt::format("{}{}{}", present.horizon_cycles, kArrow, kNone)
                                 : fmt::format("{}{}{}", kNone, kArrow, present.horizon_cycles));
    // Seven blanks stand for the change through new/old columns, plus one more when the p column
    // is shown.
    cells.resize(cells.size() + (with_p ? 8 : 7));
  } else {
    cells.insert(cells.end(), {fmt::format("{}{}{}", a->horizon_cycles, kArrow, b->horizon_cycles),
                               change(a->horizon_cycles, b->horizon_cycles),
                               old_new(a->lower_bound_gap_cycles, b->lower_bound_gap_cycles),
                               old_new(a->row_words, b->row_words),
                               old_new(a->maximum_row_words, b->maximum_row_words),
                               a->row_fingerprint == b->row_fingerprint ? "same" : "changed",
                               fmt::format("{:.3f}{}{:.3f}", row.base_ms, kArrow, row.next_ms),
                               fmt::format("{:.3f}", row.time_ratio)});
    // Rows not judged by the U test leave the p cell empty so the columns stay aligned.
    if (with_p) cells.push_back(row.p_value ? fmt::format("{:.2g}", *row.p_value) : std::string());
  }
  cells.push_back(verdict_text(row));
  return {std::move(cells), verdict_colour(row.verdict)};
}

// Equal values, including both absent, print once; absent prints as the dash.
std::string optional_pair(const std::optional<std::uint64_t>& a, const std::optional<std::uint64_t>& b) {
  const auto text = [](const std::optional<std::uint64_t>& v) {
    return v ? fmt::format("{}", *v) : std::string(kNone);
  };
  return a == b ? text(a) : fmt::format("{}{}{}", text(a), kArrow, text(b));
}

std::string gate_description(const GateOptions& options) {
  std::string text = fmt::format("time tolerance {}%, significance {}", options.time_tolerance_percent,
                                 options.significance);
  if (options.time_floor_ms > 0) text += fmt::format(", medians under {} ms not judged on time", options.time_floor_ms);
  text += options.fingerprint_fails ? ", a changed fingerprint fails" : ", a changed fingerprint does not fail";
  return text;
}

// A saved single-process output has only its first snapshot's header to show. Otherwise the run
// context is summarised, with the commit cut to 12 characters and only the first entry of each
// load array.
std::string describe(const Results& run) {
  if (run.single_process) {
    return run.snapshots.empty() ? std::string() : run.snapshots.front().header;
  }
  const RunContext& c = run.context;
  return fmt::format("tarn-bench {} {}{}, {} snapshot(s) x {} repetitions, jobs {}, {} ({}, {} cores), load {:.2f} "
                     "then {:.2f}, {}",
                     c.tool_version, c.tool_commit.substr(0, 12), c.tool_dirty ? "+dirty" : "", run.snapshots.size(),
                     c.repetitions, c.jobs, c.host, c.cpu_model, c.cores, c.load_before[0], c.load_after[0],
                     c.started);
}

// Returns 0 for an empty list, which time_ratio then lifts to its resolution floor.
double smallest(const std::vector<double>& values) {
  return values.empty() ? 0 : *std::ranges::min_element(values);
}

double largest(const std::vector<double>& values) {
  return values.empty() ? 0 : *std::ranges::max_element(values);
}

// The snapshot of `next` that `a` is compared with: same path, else same
// content, else the only one when both runs hold one.
const SnapshotRecord* partner(const SnapshotRecord& a, const Results& base, const Results& next) {
  for (const SnapshotRecord& b : next.snapshots) {
    if (b.path == a.path) return &b;
  }
  if (!a.sha256.empty()) {
    for (const SnapshotRecord& b : next.snapshots) {
      if (b.sha256 == a.sha256) return &b;
    }
  }
  if (base.snapshots.size() == 1 && next.snapshots.size() == 1) return &next.snapshots.front();
  return nullptr;
}

std::string join_words(const std::vector<std::string>& words) { return fmt::format("{}", fmt::join(words, " ")); }

class Comparer {
 public:
  // by_minimum_ is fixed at construction: each process's minimum when neither run is a single
  // process, its median otherwise.
  Comparer(const Results& base, const Results& next, const GateOptions& options)
      : base_(base), next_(next), options_(options), by_minimum_(time_statistic(base, next) == "minMs") {}

  Comparison run();

 private:
  void compare_settings();
  void compare_snapshots(const SnapshotRecord& a, const SnapshotRecord& b);
  void judge_time(PhaseComparison& row, std::vector<std::string>& worse, std::vector<std::string>& better);
  // One entry per process: see time_statistic().
  [[nodiscard]] const std::vector<double>& times(const PhaseRecord& p) const {
    return by_minimum_ ? p.min_ms : p.median_ms;
  }
  // Every difference is reported; a difference that is not allowed also becomes a refusal, which
  // makes result() return Refused.
  void difference(std::string text, bool allowed) {
    if (!allowed) result_.refusals.push_back(text);
    result_.differences.push_back(std::move(text));
  }

  const Results& base_;
  const Results& next_;
  const GateOptions& options_;
  const bool by_minimum_;
  Comparison result_;
  // Set by compare_settings; when true, judge_time marks every phase NotJudged.
  bool concurrent_ = false;
  bool used_u_test_ = false;
  bool used_min_p95_ = false;
  // Process counts of the last repeated phase whose counts were too small for the U test to reach
  // significance; used in the closing note.
  std::optional<std::pair<std::size_t, std::size_t>> too_few_;
};

void Comparer::compare_settings() {
  const RunContext& a = base_.context;
  const RunContext& b = next_.context;
  // Options and environment are compared only when both runs carry a full context; a differing
  // repetition count is only a note.
  if (!base_.single_process && !next_.single_process) {
    if (a.options != b.options) {
      difference(fmt::format("the runs passed tarn-tests different options ('{}' and '{}')", join_words(a.options),
                             join_words(b.options)),
                 options_.allow_different_settings);
    }
    if (a.environment != b.environment) {
      difference("the runs had different logging variables (SPDLOG_LEVEL, TARN_LOG_FORMAT)",
                 options_.allow_different_settings);
    }
    if (a.repetitions != b.repetitions) {
      result_.notes.push_back(fmt::format("the runs made {} and {} repetitions", a.repetitions, b.repetitions));
    }
  } else if (base_.single_process != next_.single_process) {
    result_.notes.push_back(
        "one run is a saved output, which records only warmup, iterations and repeatAware of its settings");
  }
  // Two saved outputs can only be compared on whether each logged anything.
  if (base_.single_process && next_.single_process && (base_.log_lines > 0) != (next_.log_lines > 0)) {
    difference("only one of the runs had logging on", options_.allow_different_settings);
  }
  // Concurrent timings in either run switch time judging off for every phase.
  concurrent_ = a.concurrent_timings || b.concurrent_timings;
  if (concurrent_) {
    result_.notes.push_back(fmt::format(
        "{} timings come from snapshots run side by side (--jobs above 1): time is not judged",
        a.concurrent_timings && b.concurrent_timings ? "both runs'" : (a.concurrent_timings ? "BASE's" : "NEW's")));
  }
}

// Identity is checked in order: hash mismatch, then tile count, then path. A differing path with
// an equal hash is only a note. Phases are then merged by id in a std::map, so rows come out
// ascending by phase within a snapshot.
void Comparer::compare_snapshots(const SnapshotRecord& a, const SnapshotRecord& b) {
  const bool hashed = !a.sha256.empty() && !b.sha256.empty();
  if (hashed && a.sha256 != b.sha256) {
    difference(fmt::format("different snapshots: {} (SHA-256 {}) and {} (SHA-256 {})", a.path, a.sha256.substr(0, 16),
                           b.path, b.sha256.substr(0, 16)),
               options_.allow_different_snapshots);
  } else if (a.tiles != b.tiles) {
    difference(fmt::format("different snapshots: {} of {} tiles and {} of {}", a.path, a.tiles, b.path, b.tiles),
               options_.allow_different_snapshots);
  } else if (a.path != b.path) {
    if (hashed) {
      result_.notes.push_back(fmt::format("{} and {} are the same snapshot (same SHA-256)", a.path, b.path));
    } else {
      difference(fmt::format("different snapshot paths: {} and {}", a.path, b.path),
                 options_.allow_different_snapshots);
    }
  }
  if (a.warmup != b.warmup || a.iterations != b.iterations || a.repeat_aware != b.repeat_aware) {
    difference(fmt::format("{}: different settings (warmup {} and {}, iterations {} and {}, repeatAware {} and {})",
                           a.path, a.warmup, b.warmup, a.iterations, b.iterations, a.repeat_aware, b.repeat_aware),
               options_.allow_different_settings);
  }

  std::map<std::uint32_t, PhaseComparison> by_id;
  for (const PhaseRecord& r : a.phases) by_id[r.phase].base = &r;
  for (const PhaseRecord& r : b.phases) by_id[r.phase].next = &r;
  for (auto& [id, row] : by_id) {
    row.phase = id;
    row.snapshot = a.path;
    // Median over processes of the per-process statistic chosen by times().
    if (row.base != nullptr) row.base_ms = median(times(*row.base));
    if (row.next != nullptr) row.next_ms = median(times(*row.next));
    if (row.next == nullptr) {
      row.verdict = Verdict::OnlyInBase;
      ++result_.only_in_base;
    } else if (row.base == nullptr) {
      row.verdict = Verdict::OnlyInNew;
      ++result_.only_in_new;
    } else {
      const PhaseRecord& x = *row.base;
      const PhaseRecord& y = *row.next;
      row.time_ratio = time_ratio(row.base_ms, row.next_ms);
      std::vector<std::string> worse;
      std::vector<std::string> better;
      // Horizon is judged strictly on cycles: any increase is worse and any decrease better.
      if (y.horizon_cycles > x.horizon_cycles) worse.emplace_back("horizon");
      if (y.horizon_cycles < x.horizon_cycles) better.emplace_back("horizon");
      judge_time(row, worse, better);
      if (options_.fingerprint_fails && x.row_fingerprint != y.row_fingerprint) worse.emplace_back("fingerprint");
      // Worse wins over better: a phase with a shorter horizon but slower time is Worse, and only
      // its worse reasons are kept.
      if (!worse.empty()) {
        row.verdict = Verdict::Worse;
        row.reasons = std::move(worse);
        ++result_.worse;
      } else if (!better.empty()) {
        row.verdict = Verdict::Better;
        row.reasons = std::move(better);
        ++result_.better;
      } else {
        ++result_.unchanged;
      }
    }
    result_.phases.push_back(std::move(row));
  }
}

void Comparer::judge_time(PhaseComparison& row, std::vector<std::string>& worse, std::vector<std::string>& better) {
  const PhaseRecord& x = *row.base;
  const PhaseRecord& y = *row.next;
  // Tolerance as a ratio: 5 percent gives 1.05.
  const double slower_than = 1.0 + options_.time_tolerance_percent / 100.0;
  // Time is judged when either median reaches the floor; only both below it skips judging.
  if (concurrent_ || (row.base_ms < options_.time_floor_ms && row.next_ms < options_.time_floor_ms)) {
    row.judgement = TimeJudgement::NotJudged;
    return;
  }
  const std::size_t n = times(x).size();
  const std::size_t m = times(y).size();
  // The U test needs several processes on each side and full runs on both.
  const bool repeated = !base_.single_process && !next_.single_process && n > 1 && m > 1;
  // smallest_p_value gives the lowest p the sample sizes allow; if even that cannot beat the
  // significance level, the test could never decide, so the min against p95 check is used instead.
  if (repeated && smallest_p_value(n, m) < options_.significance) {
    row.judgement = TimeJudgement::UTest;
    used_u_test_ = true;
    row.p_value = mann_whitney_u(times(y), times(x)).p_value;
    if (*row.p_value < options_.significance) {
      if (row.time_ratio > slower_than) worse.emplace_back("time");
      // With 1.05, a ratio of 1.10 is slower, and a ratio below about 0.952 (ratio × 1.05 < 1) is
      // faster.
      if (row.time_ratio * slower_than < 1.0) better.emplace_back("time");
    }
    return;
  }
  if (repeated) too_few_ = {n, m};
  row.judgement = TimeJudgement::MinAgainstP95;
  used_min_p95_ = true;
  // Slower when NEW's smallest min exceeds BASE's largest p95 beyond tolerance: a p95 of 10 ms and
  // a min of 11 ms give 1.1 > 1.05. Faster is the mirror image.
  if (time_ratio(largest(x.p95_ms), smallest(y.min_ms)) > slower_than) worse.emplace_back("time");
  if (time_ratio(largest(y.p95_ms), smallest(x.min_ms)) > slower_than) better.emplace_back("time");
}

// Settings first, so concurrent_ is known before any phase is judged; then failures, pairing, the
// geometric mean and the closing notes.
Comparison Comparer::run() {
  compare_settings();
  for (const auto& [label, run, failures] :
       {std::tuple{"BASE", &base_, &result_.base_failures}, std::tuple{"NEW", &next_, &result_.new_failures}}) {
    for (const SnapshotRecord& s : run->snapshots) {
      if (s.outcome == Outcome::Failed) failures->push_back(fmt::format("{} {} ended early: {}", label, s.path, s.error));
      if (s.outcome == Outcome::Inconsistent) {
        failures->push_back(fmt::format("{} {}: repetitions disagree: {}", label, s.path, s.error));
      }
      // A complete snapshot with unscheduled phases but no report lines is a footprint-only run.
      if (s.outcome == Outcome::Complete && s.phases.empty() && !s.unscheduled.empty()) {
        result_.notes.push_back(fmt::format("{} {} is a --footprint-only run: it has no report lines", label, s.path));
      }
      if (s.verify && !s.verify->passed) {
        failures->push_back(fmt::format("{} {}: tarn-verify failed (exit status {})", label, s.path,
                                        s.verify->exit_status));
      }
    }
  }
  // NEW snapshots already matched, so the unmatched ones can be listed afterwards.
  std::vector<const SnapshotRecord*> paired;
  for (const SnapshotRecord& a : base_.snapshots) {
    const SnapshotRecord* b = partner(a, base_, next_);
    if (b == nullptr) {
      result_.notes.push_back(fmt::format("snapshot {} of BASE is missing from NEW", a.path));
      // Each phase of an unmatched BASE snapshot becomes OnlyInBase, which fails the gate; a
      // snapshot without phases is recorded as a NEW failure, so its absence still fails.
      for (const PhaseRecord& p : a.phases) {
        PhaseComparison& row = result_.phases.emplace_back();
        row.snapshot = a.path;
        row.phase = p.phase;
        row.base = &p;
        row.base_ms = median(times(p));
        row.verdict = Verdict::OnlyInBase;
        ++result_.only_in_base;
      }
      if (a.phases.empty()) result_.new_failures.push_back(fmt::format("NEW has no run of {}", a.path));
      continue;
    }
    paired.push_back(b);
    compare_snapshots(a, *b);
  }
  for (const SnapshotRecord& b : next_.snapshots) {
    if (std::ranges::find(paired, &b) == paired.end()) {
      result_.notes.push_back(fmt::format("snapshot {} is only in NEW", b.path));
    }
  }
  // Geometric mean of time ratios over phases present in both runs, taken as the exponent of the
  // mean log: ratios 2 and 0.5 give exp((ln 2 + ln 0.5) / 2) = 1. The resolution floor keeps every
  // ratio positive, so each log is finite.
  double log_sum = 0;
  std::size_t in_both = 0;
  for (const PhaseComparison& row : result_.phases) {
    if (row.base != nullptr && row.next != nullptr) {
      log_sum += std::log(row.time_ratio);
      ++in_both;
    }
  }
  if (in_both > 0) result_.time_geometric_mean = std::exp(log_sum / static_cast<double>(in_both));
  result_.nothing_compared = in_both == 0;
  if (used_u_test_) {
    result_.notes.push_back(fmt::format(
        "time judged over repetitions: Mann-Whitney U on each process's minimum, slower only when p < {} and the "
        "ratio of their medians is beyond the tolerance",
        options_.significance));
  }
  // The load note is added only when some phase is Worse for time and the runs were not made
  // together: either run is a saved output, or their start stamps differ.
  const bool slower = std::ranges::any_of(result_.phases, [](const PhaseComparison& row) {
    return std::ranges::find(row.reasons, "time") != row.reasons.end() && row.verdict == Verdict::Worse;
  });
  if (slower && (base_.single_process || next_.single_process || base_.context.started != next_.context.started)) {
    result_.notes.push_back(
        "the runs were made one after the other: a change of the machine's load between them looks like a change "
        "of time; tarn-bench --baseline runs both builds in turns");
  }
  if (used_min_p95_) {
    result_.notes.push_back(
        too_few_ ? fmt::format("with {} and {} repetitions p cannot fall below {}: time judged as for one process per "
                               "side, slower only when NEW's min exceeds BASE's p95 beyond the tolerance",
                               too_few_->first, too_few_->second, options_.significance)
                 : std::string("noise judged from one process per side: slower only when NEW's min exceeds BASE's p95 "
                               "beyond the tolerance"));
  }
  return std::move(result_);
}

}  // namespace

// Precedence: refusals, then NEW failures, then BASE failures or nothing compared, then worse or
// missing phases. Phases only in NEW never fail the gate.
GateResult Comparison::result() const {
  if (!refusals.empty()) return GateResult::Refused;
  if (!new_failures.empty()) return GateResult::Fail;
  if (!base_failures.empty() || nothing_compared) return GateResult::Unjudgeable;
  if (worse > 0 || only_in_base > 0) return GateResult::Fail;
  return GateResult::Pass;
}

// Minimums need repeated processes on both sides; when either run is a saved single-process
// output, medians are compared instead.
std::string_view time_statistic(const Results& base, const Results& next) {
  return base.single_process || next.single_process ? "medianMs" : "minMs";
}

double time_ratio(double base_ms, double new_ms) {
  return std::max(new_ms, kResolutionMs) / std::max(base_ms, kResolutionMs);
}

Comparison compare_runs(const Results& base, const Results& next, const GateOptions& options) {
  return Comparer(base, next, options).run();
}

// Builds the report in order: run headers, the phase table, failures, differences and notes, the
// totals, then the gate line.
std::string render_comparison(const Results& base, const Results& next, const Comparison& comparison,
                              const GateOptions& options, const Style& style) {
  std::string out = render_table({{.cells = {"BASE", base.path, describe(base)}, .colour = {}},
                                  {.cells = {"NEW", next.path, describe(next)}, .colour = {}}},
                                 style);
  out += '\n';

  // A snapshot column is added only when either run holds more than one snapshot.
  const bool with_snapshot = base.snapshots.size() > 1 || next.snapshots.size() > 1;
  const bool with_p = std::ranges::any_of(comparison.phases, [](const PhaseComparison& row) { return row.p_value.has_value(); });
  std::vector<std::string> header{"phase", "horizonCycles", "change", "gapCycles", "rowWords",
                                  "maxRowWords", "fingerprint", std::string(time_statistic(base, next)),
                                  "new/old"};
  if (with_snapshot) header.insert(header.begin(), "snapshot");
  if (with_p) header.emplace_back("p");
  header.emplace_back("verdict");
  std::vector<Row> rows{{.cells = header, .colour = {}}};
  for (const PhaseComparison& row : comparison.phases) rows.push_back(table_row(row, with_snapshot, with_p));
  out += render_table(std::move(rows), style);

  std::string notes;
  for (const auto& [label, run] : {std::pair<std::string_view, const Results*>{"BASE", &base},
                                   std::pair<std::string_view, const Results*>{"NEW", &next}}) {
    for (const SnapshotRecord& s : run->snapshots) {
      // Footprint-only snapshots were already noted by run(), so their unscheduled phases are not
      // listed again.
      if (s.outcome == Outcome::Complete && s.phases.empty()) continue;  // --footprint-only, noted as such
      for (const std::uint32_t phase : s.unscheduled) {
        notes += fmt::format("note: {} phase {} has a footprint line but no report line\n", label, phase);
      }
    }
  }
  for (const auto& line : comparison.base_failures) notes += painted("ended: " + line, kRed, style) + '\n';
  for (const auto& line : comparison.new_failures) notes += painted("ended: " + line, kRed, style) + '\n';
  for (const auto& line : comparison.differences) {
    // A difference is shown as refused when it also appears among the refusals, and as allowed
    // otherwise.
    const bool refused = std::ranges::find(comparison.refusals, line) != comparison.refusals.end();
    notes += plain(fmt::format("{}: {}{}\n", refused ? "refused" : "allowed", line,
                               refused ? "" : " (compared as asked)"),
                   style);
  }
  for (const auto& line : comparison.notes) notes += plain("note: " + line + '\n', style);
  if (!notes.empty()) out += '\n' + notes;

  out += '\n';
  out += fmt::format("phases: {} in both ({} better, {} worse, {} unchanged), {} missing from NEW, {} only in NEW\n",
                     comparison.better + comparison.worse + comparison.unchanged, comparison.better, comparison.worse,
                     comparison.unchanged, comparison.only_in_base, comparison.only_in_new);
  if (comparison.time_geometric_mean) {
    out += fmt::format("{} new/old: geometric mean {:.3f}\n", time_statistic(base, next), *comparison.time_geometric_mean);
  }
  // Table sizes and total time are shown only for a single pair of snapshots, where they belong to
  // one comparison.
  if (base.snapshots.size() == 1 && next.snapshots.size() == 1) {
    const SnapshotRecord& a = base.snapshots.front();
    const SnapshotRecord& b = next.snapshots.front();
    const auto total = [](const SnapshotRecord& s) {
      return s.total_ms.empty() ? std::string(kNone) : fmt::format("{:.3f}", median(s.total_ms));
    };
    out += plain(fmt::format("estimatedMaximumTableBytes {}, unsharedMaximumTableBytes {}, totalMs {}{}{}\n",
                             optional_pair(a.estimated_maximum_table_bytes, b.estimated_maximum_table_bytes),
                             optional_pair(a.unshared_maximum_table_bytes, b.unshared_maximum_table_bytes), total(a),
                             kArrow, total(b)),
                 style);
  }
  switch (comparison.result()) {
    case GateResult::Pass:
      out += painted("PASS", kGreen, style);
      break;
    case GateResult::Fail:
      // NEW failures outrank nothing compared in result(), so a Fail can also mean that nothing
      // was compared.
      out += painted(comparison.nothing_compared ? "FAIL: nothing compared" : "FAIL", kRed, style);
      break;
    case GateResult::Unjudgeable:
      out += painted(comparison.nothing_compared ? "FAIL: nothing compared" : "FAIL: BASE cannot be judged against",
                     kRed, style);
      break;
    case GateResult::Refused:
      out += painted("REFUSED: the runs are not comparable", kRed, style);
      break;
  }
  // The gate line ends with the thresholds it was judged by.
  out += fmt::format(" ({})\n", gate_description(options));
  return out;
}

}  // namespace tarn_report_diff
