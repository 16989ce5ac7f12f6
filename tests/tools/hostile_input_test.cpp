// Inputs a user can reach that are not snapshots, or are snapshots at the
// limits of every field and option, run through the real tarn-tests: each
// must end in its report or in a clear error with exit status 1, never in a
// crash, an abort or a run that eats memory out of proportion to its input.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "process.h"

namespace {

using tarn_test_support::run_process;
using tarn_test_support::temp_path;

const std::string kProgram = TARN_TESTS_BINARY;

// A file under the test's temporary directory holding `text`.
std::string write_file(const std::string& name, const std::string& text) {
  const std::string path = temp_path("hostile-" + name);
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

std::string snapshot(const std::string& tile_count, const std::string& phase, const std::string& transfers,
                     const std::string& schema_version = "3") {
  return R"({"schema_version":)" + schema_version + R"(,"tile_count":)" + tile_count + R"(,"phases":[{"phase":)" +
         phase + R"(,"transfers":[)" + transfers + "]}]}";
}

std::string transfer(const std::string& source, const std::string& source_address, const std::string& destinations,
                     const std::string& words, const std::string& width = "Word32") {
  return R"({"source":)" + source + R"(,"source_addresses":[)" + source_address + R"(],"destinations":[)" +
         destinations + R"(],"words":)" + words + R"(,"width":")" + width + R"("})";
}

std::string destination(const std::string& tile, const std::string& address) {
  return R"({"tile":)" + tile + R"(,"address":)" + address + "}";
}

const std::string kOrdinary = transfer("0", "0", destination("1", "256"), "4");
// Validates, but the scheduler cannot borrow the partner of the last tile of
// an odd tile count: every scheduling run fails at once.
const std::string kUnschedulable =
    snapshot("3", "0", transfer("2", "0", destination("0", "256") + "," + destination("1", "256"), "4", "Paired64"));

std::size_t lines(const std::string& text) { return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')); }

TEST(HostileInput, PathsThatAreNoSnapshotFailOnOpeningOrParsing) {
  const std::string directory = temp_path("hostile-directory");
  std::filesystem::create_directories(directory);
  // Sparse: larger than the memory of any machine this runs on, no room on disk.
  const std::string huge = write_file("huge.json", "");
  std::filesystem::resize_file(huge, std::uintmax_t{30} << 30);
  const std::string empty = write_file("empty.json", "");
  const std::string blank = write_file("blank.json", " \n\t\r\n  ");
  const struct {
    std::string path;
    std::string err;
  } cases[] = {
      {directory, "Error: open " + directory + "\n\nCaused by:\n    Is a directory (os error 21)\n"},
      {huge, "Error: open " + huge +
                 "\n\nCaused by:\n    file of 32212254720 bytes exceeds the reader's limit of 4294967295 bytes\n"},
      // Opens, but not a byte of it reads, whoever asks.
      {"/proc/self/mem", "Error: open /proc/self/mem\n\nCaused by:\n    Input/output error (os error 5)\n"},
      {empty, "Error: parse " + empty + "\n\nCaused by:\n    unexpected end of input at line 1 column 1\n"},
      {blank, "Error: parse " + blank + "\n\nCaused by:\n    unexpected end of input at line 3 column 3\n"},
      {"/dev/null", "Error: parse /dev/null\n\nCaused by:\n    unexpected end of input at line 1 column 1\n"},
      // Endless, and refused at its first byte rather than read to the size limit.
      {"/dev/zero", "Error: parse /dev/zero\n\nCaused by:\n    expected value at line 1 column 1\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto result = run_process(kProgram, {c.path});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, c.err);
  }
}

TEST(HostileInput, UnreadableFileFailsOnOpening) {
  const std::string path = write_file("unreadable.json", snapshot("2", "0", kOrdinary));
  ASSERT_EQ(::chmod(path.c_str(), 0), 0);
  // Root reads any file: run as nobody there.
  const std::optional<uid_t> user = ::geteuid() == 0 ? std::optional<uid_t>(65534) : std::nullopt;
  const auto result = run_process(kProgram, {path}, {}, {}, user);
  if (user && (result.status == 126 || result.status == 127)) {
    GTEST_SKIP() << "the program cannot be run as an unprivileged user here";
  }
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "Error: open " + path + "\n\nCaused by:\n    Permission denied (os error 13)\n");
}

// The largest value of every numeric field: the reader takes each, and
// validation or scheduling refuses it with its own message.
TEST(HostileInput, LargestFieldValuesFailValidationOrScheduling) {
  const struct {
    std::string name;
    std::string text;
    std::string err;
  } cases[] = {
      {"schema", snapshot("2", "0", kOrdinary, "4294967295"),
       "Error: invalid exchange-schedule snapshot: unsupported schema version 4294967295 (expected 3)\n"},
      {"tile-count", snapshot("65535", "0", kOrdinary),
       "Error: invalid exchange-schedule snapshot: tile count 65535 is outside the S1472 topology\n"},
      {"source", snapshot("2", "0", transfer("65535", "0", destination("1", "256"), "4")),
       "Error: invalid exchange-schedule snapshot: phase 0 transfer 0 has source tile 65535 outside 0..2\n"},
      {"words", snapshot("2", "0", transfer("0", "0", destination("1", "256"), "4294967295")),
       "Error: invalid exchange-schedule snapshot: phase 0 transfer 0 has invalid word count 4294967295\n"},
      {"source-address", snapshot("2", "0", transfer("0", "4294967295", destination("1", "256"), "4")),
       "Error: invalid exchange-schedule snapshot: phase 0 transfer 0 has unaligned source address 0xffffffff\n"},
      {"source-address-aligned", snapshot("2", "0", transfer("0", "4294967292", destination("1", "256"), "1")),
       "Error: exchange address arithmetic overflowed\n"},
      {"destination-tile", snapshot("2", "0", transfer("0", "0", destination("65535", "256"), "4")),
       "Error: invalid exchange-schedule snapshot: phase 0 transfer 0 has invalid destination tile 65535\n"},
      {"destination-address", snapshot("2", "0", transfer("0", "0", destination("1", "4294967295"), "4")),
       "Error: invalid exchange-schedule snapshot: phase 0 transfer 0 has unaligned destination address "
       "0xffffffff\n"},
      {"destination-address-aligned", snapshot("2", "0", transfer("0", "0", destination("1", "4294967292"), "1")),
       "Error: exchange address arithmetic overflowed\n"},
      // Valid, but no exchange instruction can hold the address.
      {"encodable-address",
       snapshot("2", "0", transfer("0", "4294950700", destination("1", "4294950700"), "4148")),
       "Error: tile address 0xffffbf2c is not encodable\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = run_process(kProgram, {write_file(c.name + ".json", c.text)});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, c.err);
  }
}

TEST(HostileInput, LargestPhaseIdRunsAndCanBeSelected) {
  const std::string path = write_file("phase.json", snapshot("2", "4294967295", kOrdinary));
  const auto result = run_process(kProgram, {"--phase", "4294967295", path});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_NE(result.out.find("\nphase=4294967295 transfers=1 "), std::string::npos) << result.out;
}

// The largest counts fail with the phase's own error, not with an abort on
// reserving room for that many timings; the largest tile to dump is out of range.
TEST(HostileInput, LargestOptionValuesEndInTheRunsOwnError) {
  const std::string unschedulable = write_file("unschedulable.json", kUnschedulable);
  const std::string ordinary = write_file("ordinary.json", snapshot("2", "0", kOrdinary));
  const struct {
    std::vector<std::string> args;
    int status;
    std::string err;
  } cases[] = {
      {{"--warmup", "18446744073709551615", unschedulable}, 1, "Error: logical tile 3 is out of range\n"},
      {{"--iterations", "18446744073709551615", unschedulable}, 1, "Error: logical tile 3 is out of range\n"},
      {{"--iterations", "18446744073709551615", "--footprint-only", ordinary}, 0, ""},
      {{"--dump-tile", "18446744073709551615", ordinary}, 1,
       "Error: logical tile 18446744073709551615 is out of range\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front());
    const auto result = run_process(kProgram, c.args);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.err, c.err);
    EXPECT_EQ(lines(result.out), c.status == 0 ? 4u : 2u) << result.out;
  }
}

// One transfer from tile 0 of the full board to every tile, itself included
// (its own copy lands apart from what it sends).
TEST(HostileInput, TransferToEveryTileOfTheBoardSchedules) {
  std::string destinations;
  for (int tile = 0; tile < 1472; ++tile) {
    if (tile != 0) destinations += ",";
    destinations += destination(std::to_string(tile), "65536");
  }
  const std::string path = write_file("every-tile.json", snapshot("1472", "0", transfer("0", "0", destinations, "16")));
  const auto result = run_process(kProgram, {path});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_NE(result.out.find("\nphase=0 transfers=1 destinations=1472 "), std::string::npos) << result.out;
  EXPECT_NE(result.out.find(" invariants=PASS\n"), std::string::npos) << result.out;
}

}  // namespace
