// tarn-report-diff run as a real process on pairs of saved outputs made from
// the golden outputs of the bundled examples (durations filled in), each
// pair differing in one way: the verdict, the exit status and the message.
// Then pairs of results files and saved outputs made on a loaded machine
// (tests/tools/data), as they are and with planted changes.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "process.h"
#include "tools/report_diff/comparison.h"
#include "tools/report_diff/results.h"

namespace {

using tarn_test_support::run_process;
using tarn_test_support::temp_path;
using tarn_test_support::slurp;

// Runs the tarn-report-diff binary as a child process and checks its exit status, its standard
// error and fragments of its standard output. Inputs are built in memory. Golden outputs are read,
// their masked durations filled in, edited with the string helpers below and written to temporary
// files. Results files are read with read_results, changed as Results structs and written back
// with results_json. A few checks call compare_runs directly to look at one phase's judgement and
// p-value. Each table of cases feeds one TEST_P, and each case is shown and named by its name
// field.
const std::string kProgram = TARN_REPORT_DIFF_BINARY;
const std::string kExpected = std::string(TARN_SOURCE_DIR) + "/tests/tools/expected/";

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  // The next search starts at at + to.size(), just past the inserted text, so a replacement that
  // itself contains `from` is not found again. For example, replacing "=2.000" with "=2.300"
  // advances past each new value.
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// A golden output with every masked duration set to `ms`.
std::string saved(const std::string& name, const std::string& ms = "2.000") {
  // Golden files hold "#" where a duration was masked. Filling every one with the same value
  // leaves the planted edit as the only difference between the two runs.
  return replace_all(slurp(kExpected + name + ".out"), "#", ms);
}

// `text` with the first occurrence of `from` replaced, which must exist.
std::string edit(std::string text, const std::string& from, const std::string& to) {
  const std::size_t at = text.find(from);
  // EXPECT_NE records a failure but lets the test go on. The guard below keeps replace from being
  // called at npos, which would throw std::out_of_range.
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// `text` without its lines that start with `prefix`.
std::string drop_lines(const std::string& text, const std::string& prefix) {
  std::string out;
  // Each line is copied together with its newline. A last line without a newline runs to the end
  // of the text.
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find('\n', at);
    end = end == std::string::npos ? text.size() : end + 1;
    // compare reads at most prefix.size() characters, so a line shorter than the prefix never
    // matches. A prefix of "\n" drops the empty lines, because an empty line starts with its own
    // newline.
    if (text.compare(at, prefix.size(), prefix) != 0) out.append(text, at, end - at);
    at = end;
  }
  return out;
}

std::string write_temp(const std::string& name, const std::string& text) {
  const std::string path = temp_path("report-diff-" + name);
  // Binary mode writes the newlines untranslated. The temporary stream is destroyed, and so
  // flushed and closed, at the end of this statement, before the child process reads the file.
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

// Name of the golden output that most cases start from.
const std::string kMix = "schedule-mix-128x5";
const std::string kPhase1 = "phase=1 transfers=150";
// Phase 3's timing fields exactly as they read after saved() fills in 2.000. An edit that searches
// for them fails the test if the golden text drifts.
const std::string kPhase3Times =
    "scheduleCodegenMinMs=2.000 scheduleCodegenMedianMs=2.000 scheduleCodegenP95Ms=2.000 scheduleCodegenMaxMs=2.000 "
    "validationMedianMs=2.000 reused=false rowFingerprint=9b834fc59c0557ca";
// A UTF-8 locale and no NO_COLOR, whatever the environment of the test run.
const std::vector<std::string> kUtf8{"LC_ALL=C.UTF-8", "NO_COLOR"};

// One run of the binary on two generated saved outputs, with the expected exit status and output
// fragments.
struct DiffCase {
  std::string name;
  // Functions rather than strings, so that reading and editing the files, and any EXPECT failure
  // raised inside edit, happen inside the running test rather than at static initialisation.
  std::function<std::string()> base;
  std::function<std::string()> next;
  // Passed ahead of the BASE and NEW paths.
  std::vector<std::string> options;
  int status;
  std::vector<std::string> out;  // each a part of standard output
};

// Makes gtest show only the case name, since the struct holds std::function members it cannot
// print.
void PrintTo(const DiffCase& c, std::ostream* os) { *os << c.name; }

class Diff : public testing::TestWithParam<DiffCase> {};

TEST_P(Diff, VerdictAndExitStatus) {
  const auto& c = GetParam();
  std::vector<std::string> args = c.options;
  // The case name goes into the temporary file names, so cases do not overwrite each other's
  // inputs.
  args.push_back(write_temp(c.name + "-base.out", c.base()));
  args.push_back(write_temp(c.name + "-new.out", c.next()));
  const auto result = run_process(kProgram, args, kUtf8);
  EXPECT_EQ(result.status, c.status) << result.out << result.err;
  // Only statuses 0 and 1 require an empty standard error; the error output of statuses 2 and 125
  // is left unchecked.
  if (c.status < 2) {  // refusals say so on standard error
    EXPECT_EQ(result.err, "");
  }
  // Each part is a substring search, so several parts may match anywhere in the output and in any
  // order.
  for (const std::string& part : c.out)
    EXPECT_NE(result.out.find(part), std::string::npos) << part << "\n" << result.out;
}

const auto mix = [] { return saved(kMix); };
// Phase 3's every time from 2.000 to 2.300 ms: 15% slower, its min above the old p95.
const auto phase3_slower = [] { return edit(saved(kMix), kPhase3Times, replace_all(kPhase3Times, "=2.000", "=2.300")); };
// Only the median: the new min is not above the old p95, so one process per side cannot tell.
const auto phase3_median_slower = [] {
  // "MedianMs=2.000" matches both scheduleCodegenMedianMs and validationMedianMs, so both medians
  // become 2.300 while min, p95 and max stay at 2.000.
  return edit(saved(kMix), kPhase3Times, replace_all(kPhase3Times, "MedianMs=2.000", "MedianMs=2.300"));
};
const auto header_only = [] {
  const std::string text = saved(kMix);
  // Keeps the first line with its newline. If the text had no newline, npos + 1 wraps to 0 and the
  // result is empty.
  return text.substr(0, text.find('\n') + 1);
};

// Exit statuses in these cases are 0 for pass, 1 for fail and 2 for refused, and with --bisect 125
// when BASE is broken or the runs are refused. Worked ratios: 2.300 / 2.000 = 1.150 for phase 3
// alone, whose fifth root gives the geometric mean 1.028 over five phases. All times halved give
// 0.500. A 0.000 median counts as 0.001, so 0.004 gives 4.000. A 15% slowdown passes under
// --time-tolerance 20, and also under --time-floor 2.5 because both medians lie below it.
INSTANTIATE_TEST_SUITE_P(
    SavedOutputs, Diff,
    testing::Values(
        DiffCase{"unchanged",
                 mix,
                 mix,
                 {},
                 0,
                 {"0      14357 → 14357  0", "5 in both (0 better, 0 worse, 5 unchanged)", "geometric mean 1.000",
                  "\nPASS ("}},
        DiffCase{"worse_horizon",
                 mix,
                 [] { return edit(saved(kMix), "horizonCycles=941", "horizonCycles=950"); },
                 {},
                 1,
                 {"941 → 950      +9 (+1.0%)", "worse (horizon)", "(0 better, 1 worse, 4 unchanged)", "\nFAIL ("}},
        DiffCase{"better_horizon_other_programs",
                 mix,
                 [] {
                   // The horizon shrinks from 941 to 900, so -41 / 941 = -4.4%, and a fingerprint
                   // changes. Without --fail-on-fingerprint the fingerprint counts only as
                   // "changed", so the better horizon carries the pass.
                   return edit(edit(saved(kMix), "horizonCycles=941", "horizonCycles=900"), "43df848eb75c8fcf",
                               "43df848eb75c8fce");
                 },
                 {},
                 0,
                 {"941 → 900", "-41 (-4.4%)", "changed", "better (horizon)", "\nPASS ("}},
        DiffCase{"fingerprint_gated",
                 mix,
                 [] { return edit(saved(kMix), "43df848eb75c8fcf", "43df848eb75c8fce"); },
                 {"--fail-on-fingerprint"},
                 1,
                 {"worse (fingerprint)", "a changed fingerprint fails"}},
        DiffCase{
            "slower", mix, phase3_slower, {}, 1, {"2.000 → 2.300", "1.150", "worse (time)", "geometric mean 1.028"}},
        DiffCase{"median_slower_within_noise",
                 mix,
                 phase3_median_slower,
                 {},
                 0,
                 {"1.150", "(0 better, 0 worse, 5 unchanged)", "noise judged from one process per side"}},
        DiffCase{"slower_within_tolerance",
                 mix,
                 phase3_slower,
                 {"--time-tolerance", "20"},
                 0,
                 {"1.150", "(0 better, 0 worse, 5 unchanged)"}},
        DiffCase{"slower_under_the_floor",
                 mix,
                 phase3_slower,
                 {"--time-floor", "2.5"},
                 0,
                 {"1.150", "(0 better, 0 worse, 5 unchanged)"}},
        DiffCase{"faster",
                 mix,
                 [] { return saved(kMix, "1.000"); },
                 {},
                 0,
                 {"0.500", "better (time)", "(5 better, 0 worse, 0 unchanged)", "geometric mean 0.500"}},
        // Medians printed as 0.000 count as the report's resolution, 0.001 ms.
        DiffCase{"zero_medians",
                 [] { return saved(kMix, "0.000"); },
                 [] { return saved(kMix, "0.000"); },
                 {},
                 0,
                 {"0.000 → 0.000  1.000", "\nPASS ("}},
        DiffCase{"from_zero_median",
                 [] { return saved(kMix, "0.000"); },
                 [] { return saved(kMix, "0.004"); },
                 {},
                 1,
                 {"0.000 → 0.004  4.000", "worse (time)"}},
        DiffCase{"missing_from_new",
                 mix,
                 [] { return drop_lines(saved(kMix), "phase=4 transfers"); },
                 {},
                 1,
                 {"4      1038 → —", "missing from NEW", "note: NEW phase 4 has a footprint line but no report line",
                  "4 in both", "1 missing from NEW"}},
        DiffCase{"only_in_new",
                 [] { return drop_lines(saved(kMix), "phase=4 transfers"); },
                 mix,
                 {},
                 0,
                 {"4      — → 1038", "only in NEW", "1 only in NEW", "\nPASS ("}},
        DiffCase{"run_stopped",
                 mix,
                 [] {
                   // Cuts NEW just before phase 2's report line. Phases 0 and 1 survive, so phases
                   // 2, 3 and 4 count as the 3 missing from NEW.
                   const std::string text = saved(kMix);
                   // The cut text also loses the totalMs line, which is what marks the run as
                   // ended early.
                   return text.substr(0, text.find("phase=2 transfers"));
                 },
                 {},
                 1,
                 {"ended: NEW examples/mix-128x5.json ended early: no totalMs line: the run ended early, in phase 2",
                  "3 missing from NEW", "\nFAIL ("}},
        // Nothing compared is never a pass: a run that died before its first
        // phase, or in it, and footprint-only runs.
        DiffCase{"base_header_only",
                 header_only,
                 mix,
                 {},
                 1,
                 {"ended: BASE examples/mix-128x5.json ended early: no totalMs line: the run ended early, after 0 of 5",
                  "5 only in NEW", "FAIL: nothing compared"}},
        DiffCase{"base_header_only_bisect", header_only, mix, {"--bisect"}, 125, {"FAIL: nothing compared"}},
        DiffCase{"new_header_only_bisect", mix, header_only, {"--bisect"}, 1, {"5 missing from NEW", "FAIL: nothing"}},
        DiffCase{"both_header_only", header_only, header_only, {}, 1, {"0 in both", "FAIL: nothing compared"}},
        DiffCase{"died_in_first_phase",
                 mix,
                 [] {
                   // Cuts before phase 0's report line, so NEW reports no phase at all and the run
                   // ended "in phase 0".
                   const std::string text = saved(kMix);
                   return text.substr(0, text.find("phase=0 transfers"));
                 },
                 {},
                 1,
                 {"NEW examples/mix-128x5.json ended early: no totalMs line: the run ended early, in phase 0"}},
        DiffCase{"footprint_only",
                 [] { return saved("mix-128x5"); },
                 [] { return saved("mix-128x5"); },
                 {},
                 1,
                 {"note: NEW examples/mix-128x5.json is a --footprint-only run", "FAIL: nothing compared"}},
        // Different snapshots of the same tile count, different settings:
        // refused, unless allowed, and reported either way.
        DiffCase{"different_snapshots",
                 [] { return saved("schedule-halo-4x4"); },
                 [] { return saved("schedule-hazard-16x2"); },
                 {},
                 2,
                 {"refused: different snapshot paths: examples/halo-4x4.json and examples/hazard-16x2.json",
                  "REFUSED"}},
        DiffCase{"different_snapshots_bisect",
                 [] { return saved("schedule-halo-4x4"); },
                 [] { return saved("schedule-hazard-16x2"); },
                 {"--bisect"},
                 125,
                 {"REFUSED"}},
        DiffCase{"different_snapshots_allowed",
                 [] { return saved("schedule-halo-4x4"); },
                 [] { return saved("schedule-hazard-16x2"); },
                 {"--allow-different-snapshots", "--allow-different-settings"},
                 1,
                 {"allowed: different snapshot paths", "allowed: examples/halo-4x4.json: different settings (warmup 0 and 1",
                  "missing from NEW", "worse (horizon)"}},
        DiffCase{"different_iterations",
                 mix,
                 [] { return edit(saved(kMix), "iterations=1", "iterations=5"); },
                 {},
                 2,
                 {"refused: examples/mix-128x5.json: different settings (warmup 0 and 0, iterations 1 and 5"}},
        DiffCase{"different_iterations_allowed",
                 mix,
                 [] { return edit(saved(kMix), "iterations=1", "iterations=5"); },
                 {"--allow-different-settings"},
                 0,
                 {"allowed: examples/mix-128x5.json: different settings", "\nPASS ("}},
        DiffCase{"logging_in_one_run",
                 mix,
                 [] {
                   // Inserts one log line into NEW only. Logging on one side alone is refused with
                   // status 2 unless settings differences are allowed, as the next case shows.
                   return edit(saved(kMix), "phase=1 transfers",
                               "2026-12-11T09:13:44.123456Z DEBUG tarn_codegen::exchange: wave\nphase=1 transfers");
                 },
                 {},
                 2,
                 {"refused: only one of the runs had logging on"}},
        // Tile dumps and log lines in between change nothing.
        DiffCase{"dumps_and_logs_skipped",
                 [] { return saved("schedule-halo-4x4-dump-tile-5"); },
                 [] {
                   // From NEW, drops phase 7's tile dump lines, the "word+" lines and the empty
                   // lines, then inserts a plain-text log line and a JSON log line before phase
                   // 7's report line. Under --allow-different-settings the logging mismatch is
                   // only noted, and the one phase still compares unchanged.
                   return edit(
                       drop_lines(drop_lines(drop_lines(saved("schedule-halo-4x4-dump-tile-5"), "phase=7 logicalTile"),
                                             "word+"),
                                  "\n"),
                       "phase=7 transfers",
                       "2026-12-11T09:13:44.123456Z  INFO tarn_codegen::exchange: retry phase=7\n"
                       "{\"timestamp\":\"2026-12-11T09:13:44.123456Z\",\"level\":\"INFO\"}\nphase=7 transfers");
                 },
                 {"--allow-different-settings"},
                 0,
                 {"1 in both (0 better, 0 worse, 1 unchanged)", "allowed: only one of the runs had logging on"}}),
    [](const testing::TestParamInfo<DiffCase>& param_info) { return param_info.param.name; });

// A malformed NEW input, set against an unchanged BASE, and the exact error text it must produce.
struct InputErrorCase {
  std::string name;
  std::function<std::string()> text;  // of NEW
  // Appended directly after the path, so it starts with ":line:" when a line is named and with ":
  // " otherwise.
  std::string message;                // after "Error: {path}"
};

void PrintTo(const InputErrorCase& c, std::ostream* os) { *os << c.name; }

class DiffInputError : public testing::TestWithParam<InputErrorCase> {};

TEST_P(DiffInputError, ExitTwoNamingFileAndLine) {
  const auto& c = GetParam();
  const std::string base = write_temp(c.name + "-base.out", saved(kMix));
  const std::string next = write_temp(c.name + "-new.out", c.text());
  // No environment is passed here, because the error text holds no locale-dependent characters.
  const auto result = run_process(kProgram, {base, next});
  EXPECT_EQ(result.status, 2) << result.out;
  EXPECT_EQ(result.out, "");
  // The whole of standard error must be this single line, with nothing on standard output.
  EXPECT_EQ(result.err, "Error: " + next + c.message + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    SavedOutputs, DiffInputError,
    testing::Values(
        InputErrorCase{"bad_number", [] { return edit(saved(kMix), "horizonCycles=941", "horizonCycles=94x1"); },
                       ":5: horizonCycles=94x1 is not an unsigned decimal integer"},
        InputErrorCase{"missing_field", [] { return edit(saved(kMix), " rowWords=903", ""); }, ":5: no rowWords"},
        InputErrorCase{"masked_duration", [] { return slurp(kExpected + kMix + ".out"); },
                       ":2: footprintMs=# is not a duration in milliseconds"},
        InputErrorCase{"repeated_key", [] { return edit(saved(kMix), kPhase1, kPhase1 + " transfers=150"); },
                       ":5: transfers appears twice"},
        InputErrorCase{"phase_reported_twice",
                       [] {
                         const std::string text = saved(kMix);
                         const std::size_t at = text.find(kPhase1);
                         // Length from the start of phase 1's report line through its newline, so
                         // a whole copy of that line is appended at the end.
                         return text + text.substr(at, text.find('\n', at) + 1 - at);
                       },
                       ":14: phase 1 has a second report line (the first is on line 5)"},
        InputErrorCase{"two_headers", [] { return saved(kMix) + saved(kMix); },
                       ":14: a second header line (the first is on line 1)"},
        InputErrorCase{"truncated_report_line",
                       [] { return edit(saved(kMix), kPhase1, kPhase1 + " destinations=151\nphase=1 transfers=150"); },
                       ":5: a phase line that is neither a footprint line nor a report line"},
        InputErrorCase{"not_a_report", [] { return slurp(std::string(TARN_SOURCE_DIR) + "/examples/halo-4x4.json"); },
                       ": not a results file of tarn-bench (no \"format\" field)"},
        InputErrorCase{"no_header", [] { return drop_lines(saved(kMix), "snapshot="); },
                       ": no header line (snapshot=...): neither a results file nor a saved output of tarn-tests"}),
    [](const testing::TestParamInfo<InputErrorCase>& param_info) { return param_info.param.name; });

TEST(DiffInputError, UnreadableFileAndUsage) {
  const std::string base = write_temp("usage-base.out", saved(kMix));
  // A path that cannot be read gives status 2 and an error followed by its cause chain, as the
  // exact text below requires.
  auto result = run_process(kProgram, {base, "/nonexistent/new.out"});
  EXPECT_EQ(result.status, 2);
  EXPECT_EQ(result.err, "Error: read /nonexistent/new.out\n\nCaused by:\n    No such file or directory (os error 2)\n");
  // Each argument list must be rejected with the usage text: only one path, a negative tolerance,
  // a tolerance in exponent form, and an empty floor.
  for (const std::vector<std::string>& args : {std::vector<std::string>{base},
                                               {"--time-tolerance", "-5", base, base},
                                               {"--time-tolerance", "1e3", base, base},
                                               {"--time-floor", "", base, base}}) {
    result = run_process(kProgram, args);
    // args.size() tells which argument list failed.
    EXPECT_EQ(result.status, 2) << args.size();
    EXPECT_NE(result.err.find("Usage: tarn-report-diff [OPTIONS] BASE NEW"), std::string::npos) << result.err;
  }
}

// ---- results files of tarn-bench: ten repetitions of mix-128x5 per side, made on a loaded 2-core machine ----

using tarn_report_diff::Results;

const std::string kData = std::string(TARN_SOURCE_DIR) + "/tests/tools/data/";

// Loads a results file from the data directory. On a read error it records the rendered error and
// returns an empty Results, so the calling test can go on.
Results fixture(const std::string& name) {
  auto results = tarn_report_diff::read_results(kData + name);
  EXPECT_TRUE(results.has_value()) << (results ? "" : results.error().render());
  return results ? *results : Results{};
}

std::string write_results(const std::string& name, const Results& results) {
  // Serialises the changed struct, so the binary reads it as an ordinary results file.
  return write_temp(name, tarn_report_diff::results_json(results));
}

// Looks only in the first snapshot. If the phase is absent, it records a failure and returns the
// first phase, so callers still get a reference to change.
tarn_report_diff::PhaseRecord& phase_of(Results& results, std::uint32_t id) {
  for (auto& p : results.snapshots.front().phases) {
    if (p.phase == id) return p;
  }
  ADD_FAILURE() << "no phase " << id;
  return results.snapshots.front().phases.front();
}

void scale_times(tarn_report_diff::PhaseRecord& p, double factor) {
  // Scales every repetition's min, median, p95 and max. Validation and footprint times are left as
  // they are.
  for (auto* list : {&p.min_ms, &p.median_ms, &p.p95_ms, &p.max_ms}) {
    for (double& ms : *list) ms *= factor;
  }
}

// The phase must be in the comparison, because the iterator from find_if is dereferenced without a
// check.
const tarn_report_diff::PhaseComparison& row_of(const tarn_report_diff::Comparison& c, std::uint32_t id) {
  return *std::ranges::find_if(c.phases, [&](const auto& row) { return row.phase == id; });
}

TEST(DiffResults, IdenticalBuildsPassAndAPlantedSlowdownFailsWithASmallP) {
  const Results base = fixture("mix-128x5-base.json");
  const Results same = fixture("mix-128x5-new.json");
  // Two fixtures recorded from the same build on a loaded machine must pass under the rank test
  // despite their noise.
  auto result = run_process(kProgram, {kData + "mix-128x5-base.json", kData + "mix-128x5-new.json"}, kUtf8);
  EXPECT_EQ(result.status, 0) << result.out;
  EXPECT_NE(result.out.find("Mann-Whitney U"), std::string::npos) << result.out;

  Results slower = same;
  // A 30% slowdown of every timing of phase 3 in all ten repetitions of NEW.
  scale_times(phase_of(slower, 3), 1.3);
  // With default options, the library itself judges phase 3 by Mann-Whitney U. Its p-value falls
  // below 0.001, and that phase is the only one counted worse.
  const auto comparison = tarn_report_diff::compare_runs(base, slower, {});
  const auto& row = row_of(comparison, 3);
  EXPECT_EQ(row.judgement, tarn_report_diff::TimeJudgement::UTest);
  ASSERT_TRUE(row.p_value.has_value());
  EXPECT_LT(*row.p_value, 0.001);
  EXPECT_EQ(row.verdict, tarn_report_diff::Verdict::Worse);
  EXPECT_EQ(comparison.worse, 1U);

  result = run_process(kProgram, {kData + "mix-128x5-base.json", write_results("slower.json", slower)}, kUtf8);
  EXPECT_EQ(result.status, 1) << result.out;
  EXPECT_NE(result.out.find("worse (time)"), std::string::npos) << result.out;
  // The same slowdown within a 40% tolerance is significant but not a regression.
  result = run_process(kProgram,
                       {"--time-tolerance", "40", kData + "mix-128x5-base.json", write_results("slower.json", slower)},
                       kUtf8);
  // A 30% slowdown stays inside a 40% tolerance, so it exits 0 even though p is small.
  EXPECT_EQ(result.status, 0) << result.out;
}

TEST(DiffResults, AGrownHorizonFailsWhateverTheTimes) {
  const Results base = fixture("mix-128x5-base.json");
  Results next = fixture("mix-128x5-new.json");
  // The horizon grows by 5, from 941 to 946, while the times are halved. The horizon verdict must
  // still fail the run.
  phase_of(next, 1).horizon_cycles += 5;
  scale_times(phase_of(next, 1), 0.5);
  const auto result = run_process(kProgram, {kData + "mix-128x5-base.json", write_results("horizon.json", next)}, kUtf8);
  EXPECT_EQ(result.status, 1) << result.out;
  EXPECT_NE(result.out.find("941 → 946"), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("worse (horizon)"), std::string::npos) << result.out;
}

// One change applied to the NEW results fixture, compared against the unchanged BASE fixture.
struct ResultsCase {
  std::string name;
  // Mutates the loaded struct before it is written back out.
  std::function<void(Results&)> change;  // of NEW
  std::vector<std::string> options;
  int status;
  std::vector<std::string> out;
};

void PrintTo(const ResultsCase& c, std::ostream* os) { *os << c.name; }

class DiffResultsCase : public testing::TestWithParam<ResultsCase> {};

TEST_P(DiffResultsCase, VerdictAndExitStatus) {
  const auto& c = GetParam();
  // Each case starts from a fresh load, so the changes of one case never leak into another.
  Results next = fixture("mix-128x5-new.json");
  c.change(next);
  std::vector<std::string> args = c.options;
  args.push_back(kData + "mix-128x5-base.json");
  args.push_back(write_results(c.name + ".json", next));
  const auto result = run_process(kProgram, args, kUtf8);
  EXPECT_EQ(result.status, c.status) << result.out << result.err;
  for (const std::string& part : c.out)
    EXPECT_NE(result.out.find(part), std::string::npos) << part << "\n" << result.out;
}

// other_snapshot toggles the first SHA-256 character between 'a' and 'b', so it differs from the
// loaded one whatever it was. A snapshot that keeps its hash under another path is accepted as the
// same snapshot.
INSTANTIATE_TEST_SUITE_P(
    ResultsFiles, DiffResultsCase,
    testing::Values(
        ResultsCase{"other_snapshot",
                    [](Results& r) { r.snapshots.front().sha256[0] = r.snapshots.front().sha256[0] == 'a' ? 'b' : 'a'; },
                    {},
                    2,
                    {"refused: different snapshots: examples/mix-128x5.json (SHA-256", "REFUSED"}},
        ResultsCase{"other_options",
                    [](Results& r) { r.context.options.push_back("--select-widths"); },
                    {},
                    2,
                    {"refused: the runs passed tarn-tests different options ('--iterations 5' and '--iterations 5 "
                     "--select-widths')"}},
        ResultsCase{"other_options_allowed",
                    [](Results& r) { r.context.options.push_back("--select-widths"); },
                    {"--allow-different-settings"},
                    0,
                    {"allowed: the runs passed tarn-tests different options", "\nPASS ("}},
        ResultsCase{"concurrent_timings_not_judged",
                    [](Results& r) {
                      // With concurrent timings flagged, even a doubled phase 3 is not judged on
                      // time, so the run passes.
                      r.context.concurrent_timings = true;
                      scale_times(phase_of(r, 3), 2);
                    },
                    {},
                    0,
                    {"NEW's timings come from snapshots run side by side (--jobs above 1): time is not judged"}},
        ResultsCase{"ended_early",
                    [](Results& r) {
                      // A failed outcome in NEW ends the run early. Even under --bisect this gives
                      // status 1, not 125, because the fault lies on the NEW side.
                      r.snapshots.front().outcome = tarn_report_diff::Outcome::Failed;
                      r.snapshots.front().error = "repetition 4 failed with killed by signal 11";
                    },
                    {"--bisect"},
                    1,
                    {"ended: NEW examples/mix-128x5.json ended early: repetition 4 failed", "\nFAIL ("}},
        ResultsCase{"same_content_other_path",
                    [](Results& r) { r.snapshots.front().path = "examples/other.json"; },
                    {},
                    0,
                    {"examples/mix-128x5.json and examples/other.json are the same snapshot (same SHA-256)"}},
        ResultsCase{"few_repetitions",
                    [](Results& r) {
                      // Every per-repetition list is cut to its first two values, and the
                      // repetition counts are set to match, so NEW stays consistent.
                      for (auto& p : r.snapshots.front().phases) {
                        for (auto* list : {&p.min_ms, &p.median_ms, &p.p95_ms, &p.max_ms, &p.validation_median_ms,
                                           &p.footprint_ms}) {
                          list->resize(2);
                        }
                      }
                      r.snapshots.front().repetitions = 2;
                      r.snapshots.front().total_ms.resize(2);
                      // With ten and two values there are only C(12, 2) = 66 ways to place NEW's
                      // ranks, so an exact rank test's smallest one-sided p is 1/66, about 0.015.
                      // The output must say that 0.01 cannot be reached.
                      r.context.repetitions = 2;
                    },
                    {},
                    0,
                    {"with 10 and 2 repetitions p cannot fall below 0.01"}}),
    [](const testing::TestParamInfo<ResultsCase>& param_info) { return param_info.param.name; });

TEST(DiffResults, SavedOutputsOfIdenticalRunsPassAndPlainAsciiWithoutUtf8) {
  const std::string a = kData + "mix-128x5-iterations-5-a.out";
  const std::string b = kData + "mix-128x5-iterations-5-b.out";
  // Two saved outputs of identical five-iteration runs give one process per side, so noise is
  // judged from that alone.
  auto result = run_process(kProgram, {a, b}, kUtf8);
  EXPECT_EQ(result.status, 0) << result.out;
  EXPECT_NE(result.out.find("noise judged from one process per side"), std::string::npos) << result.out;
  // Either a non-UTF-8 locale or a set NO_COLOR must switch the output to plain ASCII, with "->"
  // in place of the arrow.
  for (const std::vector<std::string>& env : {std::vector<std::string>{"LC_ALL=C", "NO_COLOR"},
                                              std::vector<std::string>{"LC_ALL=C.UTF-8", "NO_COLOR=1"}}) {
    result = run_process(kProgram, {a, b}, env);
    EXPECT_EQ(result.status, 0);
    EXPECT_NE(result.out.find("14357 -> 14357"), std::string::npos) << result.out;
    // Every byte below 0x80 means the output holds no UTF-8 arrow, dash or colour escape.
    EXPECT_TRUE(std::ranges::all_of(result.out, [](char ch) { return static_cast<unsigned char>(ch) < 0x80; }));
  }
  // A results file against a saved output: one process on one side.
  result = run_process(kProgram, {kData + "mix-128x5-base.json", a}, kUtf8);
  EXPECT_EQ(result.status, 0) << result.out;
  EXPECT_NE(result.out.find("one run is a saved output"), std::string::npos) << result.out;
}

}  // namespace
