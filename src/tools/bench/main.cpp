// tarn-bench: benchmarks tarn-tests as its users run it, over a corpus of
// snapshots with repetitions, and writes one results file.
//
//   tarn-bench [OPTIONS] SNAPSHOT|DIRECTORY... [-- TARN_TESTS_OPTIONS...]
//   tarn-bench merge -o OUTPUT SHARD_RESULTS...
//   tarn-bench summary RESULTS...
//
// Exit status: 0 when every snapshot ran every repetition alike (and
// verified, with --verify); 1 when one failed, disagreed with itself or did
// not verify (the results are written all the same); 2 for a usage error,
// unreadable input, a usage error of tarn-tests, or shards that cannot be
// merged.
#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/error_chain.h"
#include "tools/bench/bench_run.h"
#include "tools/bench/build_info.h"
#include "tools/bench/corpus.h"
#include "tools/bench/merge.h"
#include "tools/bench/progress_bar.h"
#include "tools/command_line.h"
#include "tools/report_diff/results.h"
#include "tools/report_diff/summary.h"

namespace {

using tarn_runtime::ErrorChain;

// Shown after every usage error, whether it comes from the parser or from the checks in run_main.
constexpr std::string_view kUsage =
    "Usage: tarn-bench [OPTIONS] SNAPSHOT|DIRECTORY... [-- TARN_TESTS_OPTIONS...]\n"
    "       tarn-bench merge -o OUTPUT SHARD_RESULTS...\n"
    "       tarn-bench summary RESULTS...";

int failure(const ErrorChain& error, int status) { return tarn_tools::report_failure(error, status); }

// The folder of this program, where tarn-tests and tarn-verify of the same build lie.
std::string program_folder() {
  std::error_code error;
  // A failed lookup gives ".", so the sibling programs are then looked for in the working
  // directory.
  const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::string(".") : self.parent_path().string();
}

void write_stdout(std::string_view text) {
  // Flushing keeps standard output in order with the lines written to standard error.
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// Stops at the first unreadable file and returns its error; nothing is kept from the files read
// before it.
std::expected<std::vector<tarn_report_diff::Results>, ErrorChain> read_all(const std::vector<std::string>& paths) {
  std::vector<tarn_report_diff::Results> all;
  for (const auto& path : paths) {
    auto results = tarn_report_diff::read_results(path);
    if (!results) return std::unexpected(std::move(results.error()));
    all.push_back(std::move(*results));
  }
  return all;
}

// Called with argv shifted by one, so "merge" acts as the program name for the parser. The merged
// file is written even when some snapshots failed; those give status 1, not 2.
int merge_main(int argc, char** argv) {
  std::string output;
  std::vector<std::string> inputs;
  CLI::App app{"Join the results of shards (tarn-bench --shard K/N) into the results of the whole corpus",
               "tarn-bench merge"};
  tarn_tools::configure_usage(app, "Usage: tarn-bench merge -o OUTPUT SHARD_RESULTS...");
  app.add_option("-o,--output", output, "The merged results file")->required()->type_name("FILE");
  app.add_option("SHARD_RESULTS", inputs, "Results files of the shards, one or more")->required()->type_name("");
  if (const auto status = tarn_tools::parse_or_exit(app, argc, argv)) return *status;
  auto shards = read_all(inputs);
  if (!shards) return failure(shards.error(), 2);
  auto merged = tarn_bench::merge_shards(*shards);
  if (!merged) return failure(std::move(merged.error()).context("cannot merge the shards"), 2);
  if (auto written = tarn_report_diff::write_file_atomically(output, tarn_report_diff::results_json(*merged));
      !written) {
    return failure(written.error(), 2);
  }
  std::fprintf(stderr, "tarn-bench: merged %zu shards, %zu snapshots, into %s\n", merged->context.shards.size(),
               merged->snapshots.size(), output.c_str());
  return tarn_bench::all_passed(*merged) ? 0 : 1;
}

int summary_main(int argc, char** argv) {
  std::vector<std::string> inputs;
  std::size_t worst = 5;
  CLI::App app{"Summarise results files or saved outputs of tarn-tests: horizon over bound, phases at the bound, "
               "worst phases by gap and by time",
               "tarn-bench summary"};
  tarn_tools::configure_usage(app, "Usage: tarn-bench summary [--worst N] RESULTS...");
  app.add_option("--worst", worst, "How many of the worst phases to list")
      ->type_name("N")
      ->transform(tarn_tools::unsigned_decimal(1, 1000));
  app.add_option("RESULTS", inputs, "Results files or saved outputs of tarn-tests")->required()->type_name("");
  if (const auto status = tarn_tools::parse_or_exit(app, argc, argv)) return *status;
  auto all = read_all(inputs);
  if (!all) return failure(all.error(), 2);
  std::string text;
  // Summaries are joined with one blank line between them, in the order the files were given.
  for (const auto& results : *all) text += (text.empty() ? "" : "\n") + tarn_report_diff::render_summary(results, worst);
  write_stdout(text);
  return 0;
}

int run_main(int argc, char** argv) {
  // What follows "--" goes to tarn-tests untouched.
  int own = argc;
  // Example: "tarn-bench a.json -- --foo x" sets own to 2, so the parser sees only argv[0..2), and
  // passed holds "--foo" and "x". Without "--", own stays argc and passed stays empty.
  std::vector<std::string> passed;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--") {
      own = i;
      passed.assign(argv + i + 1, argv + argc);
      break;
    }
  }
  std::vector<std::string> inputs;
  std::vector<std::string> lists;
  std::string output = "tarn-bench-results.json";
  std::string shard_text = "1/1";
  std::string tarn_tests;
  std::string baseline;
  std::string baseline_output;
  bool verify = false;
  bool quiet = false;
  tarn_bench::BenchSettings settings;

  CLI::App app{"Run tarn-tests over snapshots with repetitions and write one results file (JSON)", "tarn-bench"};
  tarn_tools::configure_usage(app, std::string(kUsage));
  app.set_version_flag("-V,--version", fmt::format("tarn-bench {} ({}{})", tarn_bench::kBuildVersion,
                                                   tarn_bench::kBuildCommit, tarn_bench::kBuildDirty ? ", dirty" : ""));
  // Makes --help show each option's default value, for example the output name and the count of 5
  // repetitions.
  app.option_defaults()->always_capture_default();
  app.add_option("SNAPSHOTS", inputs, "Snapshot files, or directories of them (every *.json below)")->type_name("");
  app.add_option("--list", lists, "A file naming one snapshot a line ('#' starts a comment); repeatable")
      ->type_name("FILE")
      ->allow_extra_args(false);  // else it would take the snapshots after it as more lists
  app.add_option("-o,--output", output, "The results file to write")->type_name("FILE");
  app.add_option("-r,--repetitions", settings.repetitions, "Runs of tarn-tests per snapshot, each a process of its own")
      ->type_name("N")
      ->transform(tarn_tools::unsigned_decimal(1, 10000));
  app.add_option("-j,--jobs", settings.jobs,
                 "Runs side by side; above 1 for correctness sweeps, the timings are marked as disturbed")
      ->type_name("N")
      ->transform(tarn_tools::unsigned_decimal(1, 1024));
  app.add_option("--shard", shard_text, "Run only share K of N of the snapshots (see tarn-bench merge)")
      ->type_name("K/N");
  app.add_option("--tarn-tests", tarn_tests, "The tarn-tests program (default: the one beside tarn-bench)")
      ->type_name("PATH");
  auto* baseline_option =
      app.add_option("--baseline", baseline,
                     "The reference build's tarn-tests, run in turns with the one under test on every repetition")
          ->type_name("PATH");
  app.add_option("--baseline-output", baseline_output, "The results file of the baseline")
      ->type_name("FILE")
      ->needs(baseline_option);
  app.add_flag("--verify", verify,
               std::string("Also run tarn-verify (beside tarn-bench) once per snapshot, after the timed runs"));
  app.add_flag("-q,--quiet", quiet, std::string("Print no summary on standard output"));
  if (const auto status = tarn_tools::parse_or_exit(app, own, argv)) return *status;
  // Prints in the same form as the parser's own errors and gives status 2, for checks the parser
  // cannot make.
  const auto usage_error = [](const std::string& message) {
    std::fprintf(stderr, "error: %s\n\n%s\n\nFor more information, try '--help'.\n", message.c_str(), kUsage.data());
    return 2;
  };
  auto shard = tarn_bench::parse_shard(shard_text);
  if (!shard) return usage_error("--shard: " + shard.error());
  // Both snapshots and list files are optional to the parser, so this checks that at least one was
  // given.
  if (inputs.empty() && lists.empty()) return usage_error("no snapshots given");
  settings.shard = *shard;
  settings.options = passed;
  if (!baseline.empty() && baseline_output.empty()) return usage_error("--baseline needs --baseline-output");
  // One path for both results files would let the baseline's results overwrite those of the build
  // under test.
  if (!baseline_output.empty() && baseline_output == output) {
    return usage_error("--baseline-output must differ from --output");
  }
  settings.tarn_tests = tarn_tests.empty() ? program_folder() + "/tarn-tests" : tarn_tests;
  if (!baseline.empty()) settings.baseline = baseline;
  // Checks both programs before any run. An empty baseline means none was asked for, so it is
  // skipped.
  for (const auto& [program, option] : {std::pair<std::string, std::string_view>{settings.tarn_tests, "--tarn-tests"},
                                        {baseline, "--baseline"}}) {
    if (!program.empty() && access(program.c_str(), X_OK) != 0) {
      return failure(
          ErrorChain(fmt::format("tarn-tests not found or not executable at {} ({} names it)", program, option)), 2);
    }
  }
  // tarn-verify is looked for only beside tarn-bench; there is no option to name another.
  if (verify) {
    const std::string verifier = program_folder() + "/tarn-verify";
    if (access(verifier.c_str(), X_OK) != 0) {
      return failure(ErrorChain(fmt::format("--verify needs tarn-verify beside tarn-bench, and there is none at {}: "
                                            "build it, or leave out --verify",
                                            verifier)),
                     2);
    }
    settings.verify_program = verifier;
  }
  // The whole corpus is expanded and hashed before the first child starts, so a missing or
  // unreadable snapshot ends with status 2 before any time is spent running.
  auto paths = tarn_bench::expand_inputs(inputs, lists);
  if (!paths) return failure(paths.error(), 2);
  auto corpus = tarn_bench::digest_corpus(*paths);
  if (!corpus) return failure(corpus.error(), 2);
  settings.corpus = std::move(*corpus);

  std::mutex say_mutex;  // progress calls come under run_bench's lock; lines may come from any thread
  std::optional<tarn_bench::ProgressBar> progress;
  auto results = tarn_bench::run_bench(
      settings,
      [&](std::size_t done, std::size_t total, std::string_view current) {
        const std::lock_guard lock(say_mutex);
        // The bar is made on the first call, since only run_bench knows the number of runs.
        if (!progress) progress.emplace(STDERR_FILENO, tarn_bench::ProgressBar::standard_error_wanted(), total);
        progress->show(done, current);
      },
      [&](std::string_view line) {
        const std::lock_guard lock(say_mutex);
        const std::string text = std::string(line) + '\n';
        if (progress) {
          // While the bar is shown, lines go through it so they print above it instead of mixing
          // with it.
          progress->print(text);
        } else {
          std::fputs(text.c_str(), stderr);
        }
      });
  // Removes the bar before the final lines and any error are printed.
  progress.reset();
  if (!results) return failure(results.error().error, results.error().exit_status);
  // Index 0 is the build under test and index 1 the baseline; run_bench returns the second only
  // when a baseline was given.
  const std::string outputs[2] = {output, baseline_output};
  bool passed_all = true;
  for (std::size_t k = 0; k < results->size(); ++k) {
    auto& run = (*results)[k];
    run.path = outputs[k];
    if (auto written = tarn_report_diff::write_file_atomically(run.path, tarn_report_diff::results_json(run));
        !written) {
      return failure(written.error(), 2);
    }
    // Every file is written before the exit status is decided, so a failing build under test does
    // not stop the baseline's results from being written.
    passed_all = passed_all && tarn_bench::all_passed(run);
  }
  // The summary and the closing line describe only the build under test.
  const auto& results_of_build = results->front();
  if (!quiet) write_stdout(tarn_report_diff::render_summary(results_of_build));
  std::fprintf(stderr, "tarn-bench: %s%s: %zu snapshots x %llu repetitions in %.1f s%s\n", output.c_str(),
               baseline_output.empty() ? "" : (" and " + baseline_output + " (baseline)").c_str(),
               results_of_build.snapshots.size(), static_cast<unsigned long long>(settings.repetitions),
               results_of_build.context.wall_seconds, passed_all ? "" : "; some snapshots FAILED (see above)");
  return passed_all ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    // Sub-commands are recognised only as the very first argument. Anything else, including
    // options, goes to the benchmark run.
    if (argc > 1 && std::string_view(argv[1]) == "merge") return merge_main(argc - 1, argv + 1);
    if (argc > 1 && std::string_view(argv[1]) == "summary") return summary_main(argc - 1, argv + 1);
    return run_main(argc, argv);
  } catch (const std::exception& e) {
    // Only resource exhaustion can get here.
    std::fflush(stdout);
    // Standard output was flushed first, so a partly written summary comes out before this
    // message.
    std::fprintf(stderr, "Error: %s\n", e.what());
    return 2;
  }
}
