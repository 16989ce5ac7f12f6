// tarn-report-diff run as a real process on pairs of saved outputs made from
// the golden outputs of the bundled examples (durations filled in), each
// pair differing in one way: the verdict, the exit status and the message.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "process.h"

namespace {

using tarn_test_support::run_process;
using tarn_test_support::temp_path;
using tarn_test_support::slurp;

const std::string kProgram = TARN_REPORT_DIFF_BINARY;
const std::string kExpected = std::string(TARN_SOURCE_DIR) + "/tests/tools/expected/";

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// A golden output with every masked duration set to `ms`.
std::string saved(const std::string& name, const std::string& ms = "2.000") {
  return replace_all(slurp(kExpected + name + ".out"), "#", ms);
}

// `text` with the first occurrence of `from` replaced, which must exist.
std::string edit(std::string text, const std::string& from, const std::string& to) {
  const std::size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// `text` without its lines that start with `prefix`.
std::string drop_lines(const std::string& text, const std::string& prefix) {
  std::string out;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find('\n', at);
    end = end == std::string::npos ? text.size() : end + 1;
    if (text.compare(at, prefix.size(), prefix) != 0) out.append(text, at, end - at);
    at = end;
  }
  return out;
}

std::string write_temp(const std::string& name, const std::string& text) {
  const std::string path = temp_path("report-diff-" + name);
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

const std::string kMix = "schedule-mix-128x5";
const std::string kPhase1 = "phase=1 transfers=150";
const std::string kPhase3Median =
    "scheduleCodegenMedianMs=2.000 scheduleCodegenP95Ms=2.000 scheduleCodegenMaxMs=2.000 validationMedianMs=2.000 "
    "reused=false rowFingerprint=9b834fc59c0557ca";

struct DiffCase {
  std::string name;
  std::function<std::string()> base;
  std::function<std::string()> next;
  std::vector<std::string> options;
  int status;
  std::vector<std::string> out;  // each a part of standard output
};

void PrintTo(const DiffCase& c, std::ostream* os) { *os << c.name; }

class Diff : public testing::TestWithParam<DiffCase> {};

TEST_P(Diff, VerdictAndExitStatus) {
  const auto& c = GetParam();
  std::vector<std::string> args = c.options;
  args.push_back(write_temp(c.name + "-base.out", c.base()));
  args.push_back(write_temp(c.name + "-new.out", c.next()));
  const auto result = run_process(kProgram, args);
  EXPECT_EQ(result.status, c.status) << result.out << result.err;
  EXPECT_EQ(result.err, "");
  for (const std::string& part : c.out)
    EXPECT_NE(result.out.find(part), std::string::npos) << part << "\n" << result.out;
}

const auto mix = [] { return saved(kMix); };
// Phase 3's median from 2.000 to 2.300 ms: 15% slower.
const auto phase3_slower = [] {
  return edit(saved(kMix), kPhase3Median, replace_all(kPhase3Median, "MedianMs=2.000", "MedianMs=2.300"));
};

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
                   const std::string text = saved(kMix);
                   return text.substr(0, text.find("phase=2 transfers"));
                 },
                 {},
                 1,
                 {"note: NEW has no totalMs line: the run did not finish", "3 missing from NEW"}},
        // Tile dumps and log lines in between change nothing.
        DiffCase{"dumps_and_logs_skipped",
                 [] { return saved("schedule-halo-4x4-dump-tile-5"); },
                 [] {
                   return edit(
                       drop_lines(drop_lines(drop_lines(saved("schedule-halo-4x4-dump-tile-5"), "phase=7 logicalTile"),
                                             "word+"),
                                  "\n"),
                       "phase=7 transfers",
                       "2026-12-11T09:13:44.123456Z  INFO tarn_codegen::exchange: retry phase=7\n"
                       "{\"timestamp\":\"2026-12-11T09:13:44.123456Z\",\"level\":\"INFO\"}\nphase=7 transfers");
                 },
                 {},
                 0,
                 {"1 in both (0 better, 0 worse, 1 unchanged)"}}),
    [](const testing::TestParamInfo<DiffCase>& param_info) { return param_info.param.name; });

struct InputErrorCase {
  std::string name;
  std::function<std::string()> text;  // of NEW
  std::string message;                // after "Error: {path}"
};

void PrintTo(const InputErrorCase& c, std::ostream* os) { *os << c.name; }

class DiffInputError : public testing::TestWithParam<InputErrorCase> {};

TEST_P(DiffInputError, ExitTwoNamingFileAndLine) {
  const auto& c = GetParam();
  const std::string base = write_temp(c.name + "-base.out", saved(kMix));
  const std::string next = write_temp(c.name + "-new.out", c.text());
  const auto result = run_process(kProgram, {base, next});
  EXPECT_EQ(result.status, 2) << result.out;
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "Error: " + next + c.message + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    SavedOutputs, DiffInputError,
    testing::Values(
        InputErrorCase{"bad_number", [] { return edit(saved(kMix), "horizonCycles=941", "horizonCycles=94x1"); },
                       ":5: horizonCycles=94x1 is not an unsigned decimal integer"},
        InputErrorCase{"missing_field", [] { return edit(saved(kMix), " rowWords=903", ""); }, ":5: no rowWords"},
        InputErrorCase{"masked_duration", [] { return slurp(kExpected + kMix + ".out"); },
                       ":3: scheduleCodegenMedianMs=# is not a duration in milliseconds"},
        InputErrorCase{"repeated_key", [] { return edit(saved(kMix), kPhase1, kPhase1 + " transfers=150"); },
                       ":5: transfers appears twice"},
        InputErrorCase{"phase_reported_twice",
                       [] {
                         const std::string text = saved(kMix);
                         const std::size_t at = text.find(kPhase1);
                         return text + text.substr(at, text.find('\n', at) + 1 - at);
                       },
                       ":14: phase 1 has a second report line (the first is on line 5)"},
        InputErrorCase{"two_headers", [] { return saved(kMix) + saved(kMix); },
                       ":14: a second header line (the first is on line 1)"},
        InputErrorCase{"truncated_report_line",
                       [] { return edit(saved(kMix), kPhase1, kPhase1 + " destinations=151\nphase=1 transfers=150"); },
                       ":5: a phase line that is neither a footprint line nor a report line"},
        InputErrorCase{"not_a_report", [] { return slurp(std::string(TARN_SOURCE_DIR) + "/examples/halo-4x4.json"); },
                       ": no header line (snapshot=...): not a saved output of tarn-tests"},
        InputErrorCase{"footprint_only", [] { return saved("mix-128x5"); },
                       ": footprint lines only: a --footprint-only run has nothing to compare"}),
    [](const testing::TestParamInfo<InputErrorCase>& param_info) { return param_info.param.name; });

TEST(DiffInputError, UnreadableFileAndUsage) {
  const std::string base = write_temp("usage-base.out", saved(kMix));
  auto result = run_process(kProgram, {base, "/nonexistent/new.out"});
  EXPECT_EQ(result.status, 2);
  EXPECT_EQ(result.err, "Error: read /nonexistent/new.out\n\nCaused by:\n    No such file or directory (os error 2)\n");
  for (const std::vector<std::string>& args : {std::vector<std::string>{base},
                                               {"--time-tolerance", "-5", base, base},
                                               {"--time-tolerance", "1e3", base, base},
                                               {"--time-floor", "", base, base}}) {
    result = run_process(kProgram, args);
    EXPECT_EQ(result.status, 2) << args.size();
    EXPECT_NE(result.err.find("Usage: tarn-report-diff [OPTIONS] BASE NEW"), std::string::npos) << result.err;
  }
}

}  // namespace
