// The tarn-tests command line, run as a real process: exit status, the stream
// written and the message, for help, version, usage errors and run failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "process.h"

namespace {

using tarn_test_support::run_process;
using tarn_test_support::temp_path;

// Both paths come from build-time macros. The header-line tests expect kSnapshot echoed verbatim
// after "snapshot=", so it must stay the same string that is passed as the argument.
const std::string kProgram = TARN_TESTS_BINARY;
const std::string kSnapshot = std::string(TARN_SOURCE_DIR) + "/examples/halo-4x4.json";
// Usage errors look for this line on standard error and help looks for it on standard output, so
// both code paths must print it the same way.
const std::string kUsageLine = "Usage: tarn-tests [OPTIONS] <SNAPSHOT>";

// args holds no snapshot path of its own: the test appends one, unless the last argument is the
// "-" marker.
struct UsageErrorCase {
  std::vector<std::string> args;
  std::string message;  // part of the parser's message on standard error
};

// Wraps each argument in single quotes and separates them with spaces, so empty or space-led
// arguments stay visible in test names. For example, {"--phase", ""} prints as '--phase' ''.
std::string join(const std::vector<std::string>& args) {
  std::string joined;
  for (const auto& a : args) {
    if (!joined.empty()) joined.push_back(' ');
    joined.append("'").append(a).append("'");
  }
  return joined;
}

// googletest calls this overload to name a parameter in failure output, in place of the raw bytes
// of the struct.
void PrintTo(const UsageErrorCase& c, std::ostream* os) { *os << join(c.args); }

class UsageErrors : public testing::TestWithParam<UsageErrorCase> {};

TEST_P(UsageErrors, ExitTwoWithUsageOnStandardErrorAndNothingElse) {
  const auto& c = GetParam();
  // The snapshot path does not exist: a usage error must stop before any file access.
  auto args = c.args;
  // An empty list also gets the path appended. {"-"} becomes an empty argument list, which is what
  // makes "SNAPSHOT is required" reachable.
  if (args.empty() || args.back() != "-") args.push_back("/nonexistent/snapshot.json");
  else args.pop_back();
  const auto result = run_process(kProgram, args);
  // Exit status 2 separates parser rejections from run failures, which exit with 1 in RunFailures.
  EXPECT_EQ(result.status, 2) << result.err;
  EXPECT_EQ(result.out, "");
  EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
  EXPECT_NE(result.err.find(kUsageLine), std::string::npos) << result.err;
  // A usage error must not use the "Error: " chain format that run failures write.
  EXPECT_EQ(result.err.find("Error: "), std::string::npos) << result.err;
}

// "--phase 3 4" leaves 4 as a second positional next to the appended path, hence "not expected".
// 4294967296 and 18446744073709551616 are one past the largest 32-bit and 64-bit unsigned values.
// The --relocate-by overflow case satisfies both prerequisites, so only the range check can reject
// it.
INSTANTIATE_TEST_SUITE_P(
    CommandLine, UsageErrors,
    testing::Values(
        // "-" as the last argument means: add no snapshot path.
        UsageErrorCase{{"-"}, "SNAPSHOT is required"},
        UsageErrorCase{{"--bogus"}, "--bogus"},
        UsageErrorCase{{"extra"}, "not expected"},
        UsageErrorCase{{"--phase", "3,4"}, "--phase"},
        UsageErrorCase{{"--phase", "3", "4"}, "not expected"},
        UsageErrorCase{{"--phase", "-1"}, "--phase"},
        UsageErrorCase{{"--phase", "4294967296"}, "--phase"},
        UsageErrorCase{{"--phase", "0x10"}, "--phase"},
        UsageErrorCase{{"--phase", ""}, "--phase"},
        UsageErrorCase{{"--phase", "+5"}, "--phase"},
        UsageErrorCase{{"--phase", "1.5"}, "--phase"},
        UsageErrorCase{{"--phase"}, "--phase"},
        UsageErrorCase{{"--warmup", "-1"}, "--warmup"},
        UsageErrorCase{{"--iterations", "18446744073709551616"}, "--iterations"},
        UsageErrorCase{{"--iterations", "1e3"}, "--iterations"},
        UsageErrorCase{{"--iterations", "1", "--iterations", "2"}, "--iterations"},
        UsageErrorCase{{"--dump-tile", " 3"}, "--dump-tile"},
        UsageErrorCase{{"--select-widths", "--replay-cache", "--relocate-by", "4294967296"}, "--relocate-by"},
        UsageErrorCase{{"--priority", "bogus"}, "combined,directional,remaining-directional"},
        UsageErrorCase{{"--priority", "Directional"}, "--priority"},
        UsageErrorCase{{"--relocate-by", "16"}, "--relocate-by requires --replay-cache"},
        UsageErrorCase{{"--relocate-by", "16", "--replay-cache"}, "--replay-cache requires --select-widths"},
        UsageErrorCase{{"--replay-cache"}, "--replay-cache requires --select-widths"},
        UsageErrorCase{{"--priority", "directional", "--select-widths"}, "excludes"},
        // Given explicitly, even the default value conflicts.
        UsageErrorCase{{"--priority", "combined", "--select-widths", "--replay-cache"}, "excludes"}));

TEST(CommandLine, HelpListsEveryOptionInOrderOnStandardOutput) {
  // The trailing unknown option checks that help wins over a later parse error and still exits 0.
  for (const std::string flag : {"--help", "-h"}) {
    const auto result = run_process(kProgram, {flag, "--bogus-after-help-is-ignored"});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    const std::string& help = result.out;
    EXPECT_NE(help.find("Replay and validate production exchange scheduling without TARN hardware"),
              std::string::npos);
    EXPECT_NE(help.find(kUsageLine), std::string::npos);
    // last is the end of the previous match. Searching from it makes each entry fail if it appears
    // only before its predecessor, so the list checks order as well as presence.
    std::size_t last = 0;
    for (const std::string text : {
             "SNAPSHOT",
             "JSON snapshot written by tarn-trivial-test --export-exchange-schedule",
             "--priority PRIORITY",
             "combined,directional,remaining-directional}=combined",
             "Offline queue priority experiment, with unchanged timing and validation",
             "--phase PHASES",
             "Restrict the benchmark to these physical exchange phase IDs",
             "--footprint-only",
             "Report storage estimates without running the scheduler",
             "--warmup WARMUP=0",
             "Untimed scheduler/codegen runs before measurement",
             "--iterations ITERATIONS=1",
             "Timed scheduler/codegen runs per selected phase",
             "--first-iteration-only",
             "Ignore sender addresses after the first Repeat iteration. This reproduces the unsafe scheduler "
             "behavior used before Repeat-aware memory-element hazard checking",
             "--select-widths",
             "Include the production comparison of ordinary and paired transfers",
             "--replay-cache",
             "Populate the production recipe cache before timing, then measure replay",
             "--relocate-by RELOCATE_BY=0",
             "Relocate every source/destination by this many bytes after cache warmup",
             "--dump-tile DUMP_TILE",
             "Decode the generated exchange program for this logical tile",
         }) {
      // Entries are matched as substrings, so wrapped lines or extra text between them do not
      // matter, but each must appear after the one before.
      const auto at = help.find(text, last);
      ASSERT_NE(at, std::string::npos) << "missing or out of order: " << text << "\n" << help;
      last = at + text.size();
    }
  }
}

TEST(CommandLine, VersionOnStandardOutput) {
  for (const std::string flag : {"--version", "-V"}) {
    // The version text is compared in full, including the trailing newline.
    const auto result = run_process(kProgram, {flag});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "tarn-tests 0.1.0\n");
    EXPECT_EQ(result.err, "");
  }
}

struct RunFailureCase {
  std::vector<std::string> args;
  // Compared exactly, so any change to wording, the "Caused by:" indentation or the trailing
  // newline fails the case.
  std::string err;  // the whole of standard error
};

void PrintTo(const RunFailureCase& c, std::ostream* os) { *os << join(c.args); }

class RunFailures : public testing::TestWithParam<RunFailureCase> {};

// Run failures write nothing to standard output in these cases, because each fails before the
// header line is printed.
TEST_P(RunFailures, ExitOneWithTheErrorChainOnStandardError) {
  const auto& c = GetParam();
  const auto result = run_process(kProgram, c.args);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, c.err);
}

// The first case reaches its check even with a nonexistent path. The "99, 98" case names 98, not
// 99, in its error. "010" is reported as phase 10, so a leading zero is read as decimal.
INSTANTIATE_TEST_SUITE_P(
    CommandLine, RunFailures,
    testing::Values(
        // Checked before the snapshot is opened, so a missing path does not matter.
        RunFailureCase{{"--iterations", "0", "/nonexistent/snapshot.json"}, "Error: --iterations must be nonzero\n"},
        RunFailureCase{{"/nonexistent/snapshot.json"},
                       "Error: open /nonexistent/snapshot.json\n\nCaused by:\n"
                       "    No such file or directory (os error 2)\n"},
        RunFailureCase{{"--phase", "1", "--phase", "1", kSnapshot}, "Error: --phase contains a duplicate phase ID\n"},
        RunFailureCase{{"--phase", "99", "--phase", "98", kSnapshot}, "Error: snapshot does not contain phase 98\n"},
        // Decimal, not octal.
        RunFailureCase{{"--phase", "010", kSnapshot}, "Error: snapshot does not contain phase 10\n"}));

TEST(CommandLine, ParseFailureNamesThePathAboveTheReaderMessage) {
  const std::string path = temp_path("cli-missing-field.json");
  // The temporary ofstream is destroyed at the end of the full expression, so the file is flushed
  // and closed before the process starts.
  std::ofstream(path) << "{\"schema_version\": 3}";
  const auto result = run_process(kProgram, {path});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  // Only this prefix is compared; the column number and anything after it are left unchecked.
  const std::string expected = "Error: parse " + path + "\n\nCaused by:\n    missing field `tile_count` at line 1 column ";
  EXPECT_EQ(result.err.substr(0, expected.size()), expected) << result.err;
}

TEST(CommandLine, ValidationFailureComesBeforeThePhaseChecks) {
  const std::string path = temp_path("cli-duplicate-phase.json");
  // The snapshot repeats phase 7, and --phase asks for 99, which is absent. Getting the
  // duplicate-phase error rather than a missing-phase error shows that validation runs first.
  std::ofstream(path) << R"({"schema_version": 3, "tile_count": 2,
      "phases": [{"phase": 7, "transfers": []}, {"phase": 7, "transfers": []}]})";
  const auto result = run_process(kProgram, {"--phase", "99", path});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "Error: invalid exchange-schedule snapshot: duplicate phase 7\n");
}

// Failures of the scheduling runs come after the phase's footprint line,
// which stays on standard output.
TEST(CommandLine, SchedulingFailuresFollowTheFootprintLine) {
  struct Case {
    // Wrapped into phase 3 of a 4-tile snapshot with schema_version 3 by the writer in the loop.
    std::string transfer;  // one transfer of phase 3 on 4 tiles
    std::vector<std::string> options;
    std::string err;
  };
  const std::vector<Case> cases = {
      // The cache fills from the addresses as read; moving them past 2^32 fails.
      {R"({"source": 0, "source_addresses": [4096], "destinations": [{"tile": 1, "address": 4096}],
           "words": 4, "width": "Word32"})",
       {"--select-widths", "--replay-cache", "--relocate-by", "4294967295"},
       "Error: relocated address overflow\n"},
      {R"({"source": 0, "source_addresses": [4096], "destinations": [{"tile": 1, "address": 4096}, {"tile": 2, "address": 4096}],
           "words": 8, "width": "Paired64"})",
       {"--select-widths"},
       "Error: invalid exchange-schedule snapshot: width selection requires an ordinary-transfer capture\n"},
      // Two items of a paired receive put two controls on one cycle.
      {R"({"source": 0, "source_addresses": [4096], "destinations": [{"tile": 2, "address": 4096}, {"tile": 3, "address": 4096}],
           "words": 4, "width": "Paired64"})",
       {},
       "Error: exchange schedule is not encodable: paired receive coincident controls\n"},
  };
  for (const Case& c : cases) {
    // Every case reuses the same file name; the ofstream truncates it, so no earlier case's
    // transfer remains.
    const std::string path = temp_path("cli-scheduling-failure.json");
    std::ofstream(path) << R"({"schema_version": 3, "tile_count": 4, "phases": [{"phase": 3, "transfers": [)"
                        << c.transfer << "]}]}";
    std::vector<std::string> args = c.options;
    args.push_back(path);
    const auto result = run_process(kProgram, args);
    EXPECT_EQ(result.status, 1) << c.err;
    EXPECT_EQ(result.err, c.err);
    // Two newlines mean the header plus the phase 3 footprint line; no report line precedes the
    // error.
    EXPECT_EQ(std::count(result.out.begin(), result.out.end(), '\n'), 2) << result.out;
    EXPECT_NE(result.out.find("\nphase=3 estimatedMaximumRowBytes="), std::string::npos) << result.out;
  }
}

TEST(CommandLine, HeaderLineDescribesTheSelection) {
  auto result = run_process(kProgram, {"--footprint-only", kSnapshot});
  ASSERT_EQ(result.status, 0) << result.err;
  // Only the first line is compared, so later footprint lines do not affect this check.
  EXPECT_EQ(result.out.substr(0, result.out.find('\n')),
            "snapshot=" + kSnapshot + " tiles=16 phases=3 warmup=0 iterations=1 repeatAware=true");

  // "--phase=1" checks the equals form. The two selected phases give phases=2,
  // --first-iteration-only turns repeatAware to false, and --dump-tile is accepted alongside
  // --footprint-only.
  result = run_process(kProgram, {"--first-iteration-only", "--phase", "7", "--phase=1", "--warmup", "2",
                                  "--iterations", "5", "--dump-tile", "3", "--footprint-only", kSnapshot});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out.substr(0, result.out.find('\n')),
            "snapshot=" + kSnapshot + " tiles=16 phases=2 warmup=2 iterations=5 repeatAware=false");

  // Relations hold only for options given explicitly; these combinations are accepted.
  for (const std::vector<std::string>& args : {
           // --select-widths with an implicit default priority passes here, while an explicit
           // "combined" is rejected in UsageErrors. --relocate-by passes once both of its
           // prerequisites are present.
           std::vector<std::string>{"--select-widths", "--footprint-only", kSnapshot},
           std::vector<std::string>{"--select-widths", "--replay-cache", "--relocate-by", "16", "--footprint-only",
                                    kSnapshot},
           std::vector<std::string>{"--priority", "remaining-directional", "--footprint-only", kSnapshot},
       }) {
    result = run_process(kProgram, args);
    EXPECT_EQ(result.status, 0) << result.err;
  }
}

TEST(CommandLine, LinesPrintedBeforeAFailureStay) {
  // A dumped tile equal to the tile count fails after the first timed run of
  // the first phase, before its report line: the header and the footprint
  // line stay on standard output.
  const auto result = run_process(kProgram, {"--dump-tile", "16", kSnapshot});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out.substr(0, result.out.find('\n')),
            "snapshot=" + kSnapshot + " tiles=16 phases=3 warmup=0 iterations=1 repeatAware=true");
  // The header and the phase 1 footprint line are kept; nothing is buffered and lost when the run
  // exits with 1.
  EXPECT_EQ(std::count(result.out.begin(), result.out.end(), '\n'), 2) << result.out;
  EXPECT_NE(result.out.find("\nphase=1 estimatedMaximumRowBytes="), std::string::npos) << result.out;
  // No "transfers=" shows that the phase 1 report line was never written.
  EXPECT_EQ(result.out.find("transfers="), std::string::npos) << result.out;
  // The failure stops the whole run, so phase 2 never starts.
  EXPECT_EQ(result.out.find("phase=2"), std::string::npos) << result.out;
  EXPECT_EQ(result.err, "Error: logical tile 16 is out of range\n");
}

}  // namespace
