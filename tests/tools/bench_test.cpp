// tarn-bench run as a real process on tiny snapshots of examples/ with few
// repetitions: the results file against its documented schema, a
// deterministic field that varies and a run that dies (with stand-ins for
// tarn-tests), shards merged back (and refused when one is missing or
// foreign), shards run through GNU parallel, and --verify.
#include <simdjson.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "process.h"
#include "tools/report_diff/results.h"

namespace {

using tarn_test_support::run_process;
using tarn_test_support::slurp;
using tarn_test_support::temp_path;

// Each path is fixed at compile time from a macro. kSource is the root under which the example
// snapshots, the results schema and the expected tool outputs are read.
const std::string kBench = TARN_BENCH_BINARY;
const std::string kTests = TARN_TESTS_BINARY;
const std::string kDiff = TARN_REPORT_DIFF_BINARY;
const std::string kSource = TARN_SOURCE_DIR;
const std::string kHalo = kSource + "/examples/halo-4x4.json";
const std::string kHazard = kSource + "/examples/hazard-16x2.json";
const std::string kRepeat = kSource + "/examples/repeat-4x3.json";

// Every check on standard output or error uses this substring test, so the messages only need to
// contain the quoted fragment somewhere.
bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Binary mode keeps newlines as written. The temporary stream is flushed and closed at the end of
// its full expression, before chmod runs. Mode 0755 lets run_process execute shell scripts through
// their #! line. Returning the path lets callers pass the written file straight into an argument
// list.
std::string write_file(const std::string& path, const std::string& text, bool executable = false) {
  std::ofstream(path, std::ios::binary) << text;
  if (executable) chmod(path.c_str(), 0755);
  return path;
}

// A file the results reader rejects is reported as a non-fatal failure with its rendered error. An
// empty Results is then returned, so the caller's size checks fail instead of dereferencing
// nothing.
tarn_report_diff::Results read(const std::string& path) {
  auto results = tarn_report_diff::read_results(path);
  EXPECT_TRUE(results.has_value()) << (results ? "" : results.error().render());
  return results ? *results : tarn_report_diff::Results{};
}

// The parts of JSON Schema that docs/bench-results.schema.json uses: type,
// enum, properties, required, additionalProperties, items and local $ref.
class SchemaCheck {
 public:
  // The root is kept only to resolve "$ref" against its top-level "$defs", so pass the schema
  // document itself as the root.
  explicit SchemaCheck(simdjson::dom::element root) : root_(root) {}

  // A "$ref" replaces the whole schema: its target is checked and any sibling keywords are
  // ignored. Otherwise type, enum, object members and array items are checked in turn. `at` builds
  // a readable path such as results.snapshots[0].sha256 for the failure messages. An ASSERT here
  // ends only the current call, not the test.
  void check(simdjson::dom::element schema, simdjson::dom::element value, const std::string& at) {
    std::string_view ref;
    // "#/$defs/" is eight characters, so substr(8) is the definition name. A deeper pointer would
    // be looked up as one literal key.
    if (schema["$ref"].get(ref) == simdjson::SUCCESS) {
      ASSERT_TRUE(ref.starts_with("#/$defs/")) << ref;
      simdjson::dom::element target;
      ASSERT_EQ(root_["$defs"][ref.substr(8)].get(target), simdjson::SUCCESS) << ref;
      check(target, value, at);
      return;
    }
    simdjson::dom::element type;
    if (schema["type"].get(type) == simdjson::SUCCESS) {
      bool matched = false;
      if (type.is_string()) {
        matched = has_type(value, std::string_view(type));
      } else {
        // A type array such as ["string","null"] matches when any one of its names matches.
        for (const auto t : simdjson::dom::array(type)) matched = matched || has_type(value, std::string_view(t));
      }
      ASSERT_TRUE(matched) << at << " is not of type " << simdjson::to_string(type);
    }
    simdjson::dom::array choices;
    if (schema["enum"].get(choices) == simdjson::SUCCESS) {
      bool found = false;
      // Enum members are compared by their serialized JSON text. A string therefore matches with
      // its quotes, and 1 would not match 1.0.
      for (const auto choice : choices) found = found || simdjson::to_string(choice) == simdjson::to_string(value);
      EXPECT_TRUE(found) << at << " = " << simdjson::to_string(value);
    }
    // Object rules apply to any object value, even when the schema names no type.
    if (value.is_object()) check_object(schema, simdjson::dom::object(value), at);
    simdjson::dom::element items;
    if (value.is_array() && schema["items"].get(items) == simdjson::SUCCESS) {
      std::size_t i = 0;
      for (const auto item : simdjson::dom::array(value)) check(items, item, at + "[" + std::to_string(i++) + "]");
    }
  }

 private:
  // "integer" accepts only values parsed as signed or unsigned 64-bit integers, so a JSON 2.0
  // fails it. An unknown type name is itself a test failure and never matches.
  static bool has_type(simdjson::dom::element value, std::string_view type) {
    if (type == "object") return value.is_object();
    if (type == "array") return value.is_array();
    if (type == "string") return value.is_string();
    if (type == "boolean") return value.is_bool();
    if (type == "null") return value.is_null();
    if (type == "integer") return value.is_int64() || value.is_uint64();
    if (type == "number") return value.is_number();
    ADD_FAILURE() << "schema type " << type;
    return false;
  }

  // Every key under "required" must be present. Each member is checked against its entry in
  // "properties" when one exists. Otherwise a boolean additionalProperties decides whether the
  // member is allowed, and a schema-valued one validates it. Without additionalProperties,
  // unlisted members pass unchecked.
  void check_object(simdjson::dom::element schema, simdjson::dom::object object, const std::string& at) {
    simdjson::dom::array required;
    if (schema["required"].get(required) == simdjson::SUCCESS) {
      for (const auto key : required) {
        EXPECT_EQ(object[std::string_view(key)].error(), simdjson::SUCCESS) << at << " lacks " << std::string_view(key);
      }
    }
    simdjson::dom::object properties;
    const bool has_properties = schema["properties"].get(properties) == simdjson::SUCCESS;
    simdjson::dom::element additional;
    const bool has_additional = schema["additionalProperties"].get(additional) == simdjson::SUCCESS;
    for (const auto [key, member] : object) {
      simdjson::dom::element property;
      if (has_properties && properties[key].get(property) == simdjson::SUCCESS) {
        check(property, member, at + "." + std::string(key));
      } else if (has_additional && additional.is_bool()) {
        // additionalProperties: true allows the extra member. false turns it into a failure naming
        // the field.
        EXPECT_TRUE(bool(additional)) << at << " has the undocumented field " << key;
      } else if (has_additional) {
        check(additional, member, at + "." + std::string(key));
      }
    }
  }

  // A dom::element points into memory owned by its simdjson parser, so that parser must outlive
  // this checker.
  simdjson::dom::element root_;
};

// Two repetitions of two snapshots; everything after "--" is forwarded to tarn-tests. The file is
// validated twice: once against the published schema, then through the typed reader.
TEST(Bench, RunsSnapshotsAndWritesResultsOfTheDocumentedSchema) {
  const std::string out = temp_path("results.json");
  auto result = run_process(kBench, {"-r", "2", "-o", out, kHalo, kHazard, "--", "--iterations", "2"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_TRUE(contains(result.out, "horizon/bound")) << result.out;
  EXPECT_TRUE(contains(result.out, "worst by gap:")) << result.out;
  // Output is captured through pipes rather than a terminal, so no carriage-return progress line
  // may appear.
  EXPECT_FALSE(contains(result.err, "\r")) << "no progress bar off a terminal";

  simdjson::dom::parser schema_parser;
  simdjson::dom::parser results_parser;
  simdjson::dom::element schema;
  simdjson::dom::element document;
  ASSERT_EQ(schema_parser.load(kSource + "/docs/bench-results.schema.json").get(schema), simdjson::SUCCESS);
  ASSERT_EQ(results_parser.load(out).get(document), simdjson::SUCCESS);
  // The schema is both the root and the starting schema, so its own "$defs" serve every "$ref".
  SchemaCheck(schema).check(schema, document, "results");

  const auto results = read(out);
  ASSERT_EQ(results.snapshots.size(), 2U);
  EXPECT_EQ(results.context.options, (std::vector<std::string>{"--iterations", "2"}));
  EXPECT_EQ(results.context.corpus_snapshots, 2U);
  EXPECT_FALSE(results.context.concurrent_timings);
  for (const auto& s : results.snapshots) {
    EXPECT_EQ(s.outcome, tarn_report_diff::Outcome::Complete);
    EXPECT_EQ(s.repetitions, 2U);
    // A SHA-256 digest written in hex is 64 characters.
    EXPECT_EQ(s.sha256.size(), 64U);
    // Here both -r and --iterations are 2, and each phase holds two medians.
    for (const auto& p : s.phases) EXPECT_EQ(p.median_ms.size(), 2U);
  }
  // The header echoes the full snapshot path and the forwarded iteration count.
  EXPECT_EQ(results.snapshots[1].header,
            "snapshot=" + kHazard + " tiles=16 phases=2 warmup=0 iterations=2 repeatAware=true");

  // Two jobs: the same deterministic fields, the timings marked.
  const std::string side_by_side = temp_path("results-jobs.json");
  // With -q nothing goes to standard output. -j 2 warns on standard error and sets
  // concurrent_timings. report_diff still accepts the pair, but it declines to judge time.
  result = run_process(kBench, {"-r", "2", "-j", "2", "-q", "-o", side_by_side, kHalo, kHazard, "--", "--iterations", "2"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "");
  EXPECT_TRUE(contains(result.err, "--jobs 2 runs snapshots side by side")) << result.err;
  EXPECT_TRUE(read(side_by_side).context.concurrent_timings);
  result = run_process(kDiff, {out, side_by_side});
  EXPECT_EQ(result.status, 0) << result.out;
  EXPECT_TRUE(contains(result.out, "time is not judged")) << result.out;

  // The summary subcommand rereads an existing results file without running anything.
  result = run_process(kBench, {"summary", out});
  EXPECT_EQ(result.status, 0);
  EXPECT_TRUE(contains(result.out, "summary of " + out)) << result.out;
}

// A stand-in for tarn-tests that prints `outputs[k]` on its k-th call (the
// last one thereafter) and exits with `statuses[k]`.
std::string stand_in(const std::string& name, const std::vector<std::string>& outputs, const std::vector<int>& statuses) {
  const std::string folder = temp_path(name);
  std::filesystem::create_directories(folder);
  // The script keeps a call counter in a file; a missing file counts as 0. It increments the
  // counter, then branches on the old value. With outputs {good, died} and statuses {0, 1}, call 0
  // prints good and exits 0, and every later call prints died and exits 1.
  std::string script = "#!/bin/sh\nn=$(cat " + folder + "/count 2>/dev/null || echo 0)\necho $((n + 1)) > " + folder +
                       "/count\ncase $n in\n";
  for (std::size_t k = 0; k < outputs.size(); ++k) {
    write_file(folder + "/out" + std::to_string(k), outputs[k]);
    // The last output gets the "*" branch, so calls beyond the list repeat it. Every branch also
    // writes "Error: boom" to standard error.
    script += (k + 1 == outputs.size() ? std::string("*") : std::to_string(k)) + ") cat " + folder + "/out" +
              std::to_string(k) + "; echo 'Error: boom' >&2; exit " + std::to_string(statuses[k]) + ";;\n";
  }
  return write_file(folder + "/tarn-tests", script + "esac\n", true);
}

std::string halo_output() {
  // Every '#' in the expected output becomes "1.000". The search resumes at the replaced position,
  // and the replacement holds no '#', so the loop ends.
  std::string text = slurp(kSource + "/tests/tools/expected/schedule-halo-4x4.out");
  for (std::size_t at = text.find('#'); at != std::string::npos; at = text.find('#', at)) text.replace(at, 1, "1.000");
  return text;
}

TEST(Bench, DeterministicFieldsMustAgreeAndFailuresAreRecorded) {
  const std::string good = halo_output();
  std::string other = good;
  // "horizonCycles=137" is 17 characters. Only the second output differs, so repetition 2
  // disagrees with repetition 1 on that phase.
  other.replace(other.find("horizonCycles=137"), 17, "horizonCycles=139");
  // The output cut just before "phase=1 transfers" leaves a truncated run that pairs with exit
  // status 1.
  const std::string died = good.substr(0, good.find("phase=1 transfers"));

  struct Case {
    std::string name;
    std::vector<std::string> outputs;
    std::vector<int> statuses;
    tarn_report_diff::Outcome outcome;
    std::string error;  // in the results and on standard error
  };
  // Both cases ask for three repetitions but stop at repetition 2. Only one repetition is
  // recorded, the run exits 1, and the same message reaches both standard error and the results
  // file.
  for (const Case& c : {Case{"varies", {good, other}, {0, 0}, tarn_report_diff::Outcome::Inconsistent,
                             "repetition 2 differs from repetition 1: phase 1 horizonCycles 137 then 139"},
                        Case{"dies", {good, died}, {0, 1}, tarn_report_diff::Outcome::Failed,
                             "repetition 2 failed with exit status 1: Error: boom"}}) {
    const std::string out = temp_path(c.name + ".json");
    const auto result =
        run_process(kBench, {"-r", "3", "-q", "--tarn-tests", stand_in(c.name, c.outputs, c.statuses), "-o", out, kHalo});
    EXPECT_EQ(result.status, 1) << c.name;
    EXPECT_TRUE(contains(result.err, c.error)) << result.err;
    const auto results = read(out);
    ASSERT_EQ(results.snapshots.size(), 1U);
    EXPECT_EQ(results.snapshots[0].outcome, c.outcome) << c.name;
    EXPECT_TRUE(contains(results.snapshots[0].error, c.error)) << results.snapshots[0].error;
    EXPECT_EQ(results.snapshots[0].repetitions, 1U) << c.name;
  }

  // A usage error of tarn-tests ends the run at once and writes nothing.
  const std::string out = temp_path("usage.json");
  // tarn-tests rejects "--bogus". tarn-bench then exits 2 without creating the results file.
  const auto result = run_process(kBench, {"-r", "3", "-o", out, kHalo, "--", "--bogus"});
  EXPECT_EQ(result.status, 2);
  EXPECT_TRUE(contains(result.err, "refused its command line")) << result.err;
  EXPECT_FALSE(std::filesystem::exists(out));
}

// Both programs log their name and print the same halo output. The twelve expected lines form six
// pairs, one per snapshot and repetition. Which build goes first flips every two pairs, exactly as
// the literal order string pins.
TEST(Bench, ABaselineRunsInTurnsWithTheBuildUnderTest) {
  const std::string folder = temp_path("turns");
  std::filesystem::create_directories(folder);
  const std::string output = write_file(folder + "/halo.out", halo_output());
  const auto program = [&](const std::string& name) {
    return write_file(folder + "/" + name, "#!/bin/sh\necho " + name + " >> " + folder + "/order\ncat " + output + "\n",
                      true);
  };
  const std::string next = folder + "/new.json";
  const std::string base = folder + "/base.json";
  auto result = run_process(kBench, {"-r", "3", "-q", "--tarn-tests", program("new"), "--baseline", program("base"),
                                     "--baseline-output", base, "-o", next, kHalo, kHazard});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(slurp(folder + "/order"), "new\nbase\nnew\nbase\nbase\nnew\nbase\nnew\nnew\nbase\nnew\nbase\n");
  // The baseline's results file records the baseline program, not the build under test, as its
  // tarn-tests path.
  EXPECT_EQ(read(base).context.tarn_tests_path, folder + "/base");
  EXPECT_EQ(read(next).snapshots.size(), 2U);
  result = run_process(kDiff, {base, next});
  EXPECT_EQ(result.status, 0) << result.out;
}

// A corpus folder of three small snapshots.
std::string corpus_folder(const std::string& name) {
  // copy_file with default options throws when the target already exists, so each folder name may
  // be used only once per test run.
  const std::string folder = temp_path(name);
  std::filesystem::create_directories(folder);
  for (const std::string& path : {kHalo, kHazard, kRepeat}) {
    std::filesystem::copy_file(path, folder + "/" + std::filesystem::path(path).filename().string());
  }
  return folder;
}

std::vector<std::string> paths_of(const tarn_report_diff::Results& results) {
  std::vector<std::string> paths;
  // Only file names are kept, so comparisons do not depend on the temporary folder.
  for (const auto& s : results.snapshots) paths.push_back(std::filesystem::path(s.path).filename().string());
  return paths;
}

TEST(Bench, ShardsMergeIntoTheCorpusAndForeignOrMissingShardsAreRefused) {
  const std::string corpus = corpus_folder("corpus");
  const auto shard = [&](const std::string& k, const std::vector<std::string>& extra = {}) {
    // The file name encodes the shard index and the number of extra options. A plain rerun of the
    // same shard reuses the earlier name.
    const std::string out = temp_path("shard-" + k + std::to_string(extra.size()) + ".json");
    std::vector<std::string> args{"--shard", k + "/2", "-r", "1", "-q", "-o", out, corpus, "--", "--iterations", "1"};
    args.insert(args.end(), extra.begin(), extra.end());
    const auto result = run_process(kBench, args);
    EXPECT_EQ(result.status, 0) << result.err;
    return out;
  };
  const std::string one = shard("1");
  const std::string two = shard("2");
  EXPECT_EQ(paths_of(read(one)), (std::vector<std::string>{"halo-4x4.json", "repeat-4x3.json"}));

  const std::string merged = temp_path("merged.json");
  // The shards are given out of order. The merge still lists snapshots in corpus order and records
  // shards 1 and 2.
  auto result = run_process(kBench, {"merge", "-o", merged, two, one});
  ASSERT_EQ(result.status, 0) << result.err;
  const auto joined = read(merged);
  EXPECT_EQ(paths_of(joined), (std::vector<std::string>{"halo-4x4.json", "hazard-16x2.json", "repeat-4x3.json"}));
  EXPECT_EQ(joined.context.shards, (std::vector<std::uint64_t>{1, 2}));
  // Diffing the merged file against itself shows that report_diff reads it and finds no
  // differences.
  result = run_process(kDiff, {merged, merged});
  EXPECT_EQ(result.status, 0) << result.out;

  // The same shard run with an extra option differs in options. Adding paired-32 afterwards
  // changes the corpus for the next shard.
  const std::string foreign = shard("2", {"--first-iteration-only"});
  std::filesystem::copy_file(kSource + "/examples/paired-32.json", corpus + "/paired-32.json");
  const std::string other_corpus = shard("2");
  // Each refusal exits 2 with a common prefix, followed by the specific reason.
  for (const auto& [inputs, message] :
       {std::pair<std::vector<std::string>, std::string>{{one}, "shard 2 of 2 missing"},
        {{one, one}, "shard 1 is in both"},
        {{one, foreign}, "are of different options"},
        {{one, other_corpus}, "are of different corpora"}}) {
    std::vector<std::string> args{"merge", "-o", temp_path("refused.json")};
    args.insert(args.end(), inputs.begin(), inputs.end());
    result = run_process(kBench, args);
    EXPECT_EQ(result.status, 2) << message;
    EXPECT_TRUE(contains(result.err, "cannot merge the shards")) << result.err;
    EXPECT_TRUE(contains(result.err, message)) << result.err;
  }
}

#ifdef TARN_PARALLEL_PROGRAM
// The README's example: GNU parallel runs the shards, tarn-bench merges them.
TEST(Bench, ShardsRunThroughGnuParallel) {
  const std::string corpus = corpus_folder("parallel-corpus");
  const std::string folder = temp_path("parallel-results");
  std::filesystem::create_directories(folder);
  // GNU parallel substitutes 1 and 2, the values after ":::", for each "{}". "--halt now,fail=1"
  // stops at the first failing job, and "--will-cite" silences its citation notice.
  auto result = run_process(TARN_PARALLEL_PROGRAM, {"--will-cite", "--halt", "now,fail=1", kBench, "--shard", "{}/2",
                                                    "-r", "1", "-q", "-o", folder + "/shard-{}.json", corpus, ":::",
                                                    "1", "2"});
  ASSERT_EQ(result.status, 0) << result.out << result.err;
  result = run_process(kBench, {"merge", "-o", folder + "/all.json", folder + "/shard-1.json", folder + "/shard-2.json"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(read(folder + "/all.json").snapshots.size(), 3U);
}
#endif

TEST(Bench, VerifyRunsTarnVerifyBesideTheProgramWithTheModeOptions) {
  const std::string folder = temp_path("with-verify");
  std::filesystem::create_directories(folder);
  // tarn-verify is looked up beside the running tarn-bench, so the binary is copied into a folder
  // that also holds a scripted tarn-verify. That script logs its arguments and fails for any path
  // containing "hazard".
  std::filesystem::copy_file(kBench, folder + "/tarn-bench");
  const std::string log = folder + "/calls";
  write_file(folder + "/tarn-verify",
             "#!/bin/sh\necho \"$*\" >> " + log +
                 "\ncase \"$1\" in *hazard*) echo 'phase 1: wrong' >&2; exit 1;; esac\nexit 0\n",
             true);
  const std::string out = folder + "/results.json";
  auto result = run_process(folder + "/tarn-bench", {"--verify", "--tarn-tests", kTests, "-r", "1", "-q", "-o", out,
                                                     kHalo, kHazard, "--", "--iterations", "2", "--priority",
                                                     "directional", "--phase=1"});
  EXPECT_EQ(result.status, 1) << result.err;
  EXPECT_TRUE(contains(result.err, "tarn-verify failed: phase 1: wrong")) << result.err;
  // tarn-verify receives the snapshot path and the mode options --priority and --phase, but not
  // --iterations.
  EXPECT_EQ(slurp(log), kHalo + " --priority directional --phase=1\n" + kHazard + " --priority directional --phase=1\n");
  const auto results = read(out);
  ASSERT_EQ(results.snapshots.size(), 2U);
  ASSERT_TRUE(results.snapshots[0].verify && results.snapshots[1].verify);
  EXPECT_TRUE(results.snapshots[0].verify->passed);
  EXPECT_FALSE(results.snapshots[1].verify->passed);
  EXPECT_EQ(results.snapshots[1].verify->exit_status, 1);
  EXPECT_EQ(results.snapshots[1].verify->diagnostics, "phase 1: wrong");

  // Without tarn-verify beside it, --verify fails before running anything.
  std::filesystem::remove(folder + "/tarn-verify");
  // With no tarn-verify beside it, tarn-bench exits 2 and names the path it looked for.
  result = run_process(folder + "/tarn-bench", {"--verify", "--tarn-tests", kTests, "-o", out, kHalo});
  EXPECT_EQ(result.status, 2);
  EXPECT_TRUE(contains(result.err, "--verify needs tarn-verify beside tarn-bench, and there is none at " + folder +
                                       "/tarn-verify"))
      << result.err;
}

TEST(Bench, ListFilesAndUsageErrors) {
  // The list file holds a "#" comment line, a path padded with spaces and a blank line. Only the
  // trimmed path counts, and it is benchmarked before the positional halo snapshot.
  const std::string list = write_file(temp_path("list.txt"), "# the hazard family\n  " + kHazard + "  \n\n");
  const std::string out = temp_path("listed.json");
  const auto listed = run_process(kBench, {"--list", list, kHalo, "-r", "1", "-q", "-o", out});
  ASSERT_EQ(listed.status, 0) << listed.err;
  EXPECT_EQ(paths_of(read(out)), (std::vector<std::string>{"hazard-16x2.json", "halo-4x4.json"}));

  // No arguments, a shard index above the count, shard 0, zero repetitions and a non-numeric job
  // count are each usage errors with status 2.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, {"--shard", "3/2", kHalo}, {"--shard", "0/2", kHalo}, {"-r", "0", kHalo},
        {"--jobs", "x", kHalo}}) {
    const auto result = run_process(kBench, args);
    EXPECT_EQ(result.status, 2) << args.size();
    EXPECT_TRUE(contains(result.err, "Usage: tarn-bench")) << result.err;
  }
  // Hazard arrives both through the list and positionally, so it is refused as a duplicate.
  const auto result = run_process(kBench, {"-o", temp_path("x.json"), kHalo, "--list", list, kHazard});
  EXPECT_EQ(result.status, 2);
  EXPECT_TRUE(contains(result.err, "is named twice")) << result.err;
}

}  // namespace
