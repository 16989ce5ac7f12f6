// tarn-verify as a user runs it: its summary lines, and its exit statuses for
// verified phases, usage errors and input it cannot use.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "process.h"

namespace {

using tarn_test_support::run_process;
using tarn_test_support::temp_path;

// Both paths come from preprocessor definitions, so the test runs the built tool against the
// example snapshots in the source tree.
const std::string kProgram = TARN_VERIFY_BINARY;
const std::string kExamples = std::string(TARN_SOURCE_DIR) + "/examples/";

TEST(VerifyTool, PrintsOneLinePerScheduledResultAndExitsZeroWhenAllVerify) {
  const auto result = run_process(kProgram, {kExamples + "halo-4x4.json", "--phase", "7"});
  EXPECT_EQ(result.status, 0) << result.err;
  // The whole of stdout is compared, so any extra or reformatted line fails this check.
  EXPECT_EQ(result.out, "phase=7 run=scheduled transfers=2 wordsSent=32 wordsWritten=96 verified=true\n");
  EXPECT_EQ(result.err, "");

  // Only substrings are checked here, so other phases or lines may appear, but phase 0 must show
  // both the cache-fill and the replayed run.
  const auto replayed = run_process(
      kProgram, {kExamples + "paired-32.json", "--select-widths", "--replay-cache", "--relocate-by", "16"});
  EXPECT_EQ(replayed.status, 0) << replayed.err;
  EXPECT_NE(replayed.out.find("phase=0 run=cache-fill "), std::string::npos) << replayed.out;
  EXPECT_NE(replayed.out.find("phase=0 run=replayed "), std::string::npos) << replayed.out;
}

TEST(VerifyTool, UsageErrorsExitTwoAndBadInputThree) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string in_err;
  };
  // The file is written before the cases run, and the tool is expected to refuse it with a message
  // mentioning the schema.
  const std::string invalid = temp_path("invalid.json");
  std::ofstream(invalid) << R"({"schema_version": 2, "tile_count": 4, "phases": []})";
  // Status 2 marks argument errors and 3 marks a snapshot that cannot be used; in_err only has to
  // appear somewhere in stderr.
  const std::vector<Case> cases{
      {{}, 2, "SNAPSHOT is required"},
      {{kExamples + "halo-4x4.json", "--replay-cache"}, 2, "--replay-cache requires --select-widths"},
      {{kExamples + "halo-4x4.json", "--priority", "directional", "--select-widths"}, 2, "excludes"},
      {{kExamples + "missing.json"}, 3, "open "},
      {{invalid}, 3, "schema"},
      {{kExamples + "halo-4x4.json", "--phase", "9"}, 3, "snapshot does not contain phase 9"},
      {{kExamples + "repeat-4x3.json", "--select-widths"}, 3, "width selection requires an ordinary-transfer capture"},
  };
  for (const Case& c : cases) {
    const auto result = run_process(kProgram, c.args);
    EXPECT_EQ(result.status, c.status) << result.err;
    EXPECT_NE(result.err.find(c.in_err), std::string::npos) << result.err;
  }
}

}  // namespace
