/*
 * Runs tarn-tests, and a baseline program when one is given, as child processes over this shard of
 * the corpus, repeating each snapshot on a pool of threads. It then turns their saved reports into
 * one Results per program. Workers share one mutex that guards the done counter, the repetition
 * grid, the stopped flags and the first usage error, and progress and say are called under it. A
 * usage error discards everything, while a failed repetition stops only its program and snapshot.
 * An optional verify program then runs once per snapshot, and its record joins the first program's
 * results.
 */
#include "tools/bench/bench_run.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "tools/bench/build_info.h"
#include "tools/bench/child_process.h"
#include "tools/bench/host.h"
#include "tools/bench/sha256.h"
#include "tools/report_diff/saved_report.h"

namespace tarn_bench {
namespace {

using tarn_report_diff::Outcome;
using tarn_report_diff::Results;
using tarn_report_diff::SnapshotRecord;
using tarn_runtime::ErrorChain;

constexpr std::size_t kDiagnosticsLimit = 4096;

// The variables that change what tarn-tests prints.
constexpr const char* kOutputVariables[] = {"SPDLOG_LEVEL", "TARN_LOG_FORMAT"};

// Runs `work(i)` for i in [0, count) on `jobs` threads, in order of i.
void run_pool(std::size_t count, std::uint64_t jobs, const std::function<void(std::size_t)>& work) {
  std::mutex mutex;
  std::size_t next = 0;
  const auto worker = [&] {
    while (true) {
      std::size_t index = 0;
      {
        const std::lock_guard lock(mutex);
        if (next == count) return;
        index = next++;
      }
      work(index);
    }
  };
  std::vector<std::jthread> threads;
  // The calling thread is a worker too: count 10 with jobs 4 adds three threads, and jobs 0 or 1
  // runs everything here. The jthreads join when the vector is destroyed, so run_pool returns only
  // after all work is done; items start in index order but may finish out of it.
  for (std::uint64_t j = 1; j < std::min<std::uint64_t>(jobs, count); ++j) threads.emplace_back(worker);
  worker();
}

// The last non-blank lines of a child's standard error, at most `limit` bytes.
std::string tail(std::string_view text, std::size_t limit = kDiagnosticsLimit) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  // Trailing newlines and spaces are removed first; then only the last limit bytes stay, which can
  // begin in the middle of a line.
  if (text.size() > limit) text = text.substr(text.size() - limit);
  return std::string(text);
}

// record stays empty for a task that was skipped or ended in a usage error; failed marks a record
// that describes a failure.
struct Repetition {
  std::optional<SnapshotRecord> record;
  bool failed = false;
};

}  // namespace

// Keeps the options passed on to the verify program:
// {"--priority","3","--warmup","2","--replay-cache","--foo"} gives
// {"--priority","3","--replay-cache"}. A kept option keeps its separate value, the other value
// options drop theirs so it is not examined as an option, and unlisted options are dropped.
std::vector<std::string> mode_options(const std::vector<std::string>& options) {
  static constexpr std::string_view kWithValue[] = {"--priority", "--phase", "--relocate-by"};
  static constexpr std::string_view kFlags[] = {"--first-iteration-only", "--select-widths", "--replay-cache"};
  static constexpr std::string_view kOtherWithValue[] = {"--warmup", "--iterations", "--dump-tile"};
  std::vector<std::string> kept;
  for (std::size_t i = 0; i < options.size(); ++i) {
    const std::string_view option = options[i];
    const std::string_view name = option.substr(0, option.find('='));
    const bool inline_value = name.size() < option.size();
    if (std::ranges::find(kWithValue, name) != std::end(kWithValue)) {
      kept.push_back(options[i]);
      if (!inline_value && i + 1 < options.size()) kept.push_back(options[++i]);
    } else if (std::ranges::find(kFlags, name) != std::end(kFlags)) {
      kept.push_back(options[i]);
    } else if (std::ranges::find(kOtherWithValue, name) != std::end(kOtherWithValue) && !inline_value) {
      ++i;
    }
  }
  return kept;
}

// True when every snapshot completed and any verify record passed; an empty list passes.
bool all_passed(const Results& results) {
  return std::ranges::all_of(results.snapshots, [](const SnapshotRecord& s) {
    return s.outcome == Outcome::Complete && (!s.verify || s.verify->passed);
  });
}

std::expected<std::vector<Results>, BenchFailure> run_bench(
    const BenchSettings& settings, const std::function<void(std::size_t, std::size_t, std::string_view)>& progress,
    const std::function<void(std::string_view)>& say) {
  const auto started_at = std::chrono::steady_clock::now();
  // Index 0 is tarn_tests and 1 the baseline; k has this meaning throughout.
  std::vector<std::string> programs{settings.tarn_tests};
  if (settings.baseline) programs.push_back(*settings.baseline);

  tarn_report_diff::RunContext c;
  c.tool_version = kBuildVersion;
  c.tool_commit = kBuildCommit;
  c.tool_dirty = kBuildDirty;
  const HostInfo host = host_info();
  c.host = host.name;
  c.cpu_model = host.cpu_model;
  c.cores = host.cores;
  c.started = utc_now();
  c.options = settings.options;
  for (const char* name : kOutputVariables) {
    if (const char* value = std::getenv(name)) c.environment.emplace_back(name, value);
  }
  c.repetitions = settings.repetitions;
  c.jobs = settings.jobs;
  c.verify = settings.verify_program.has_value();
  c.shard_count = settings.shard.count;
  c.shards = {settings.shard.index};
  // Count and digest describe the whole corpus, while only this shard's share is run.
  c.corpus_snapshots = settings.corpus.size();
  c.corpus_sha256 = corpus_sha256(settings.corpus);

  const std::vector<CorpusEntry> share = shard_of(settings.corpus, settings.shard);
  // Example: 3 snapshots, 5 repetitions and a baseline give 15 runs per program and 30 in all.
  const std::size_t per_program = share.size() * settings.repetitions;
  const std::size_t runs = per_program * programs.size();
  c.concurrent_timings = settings.jobs > 1 && runs > 1;
  if (c.concurrent_timings) {
    say(fmt::format("tarn-bench: --jobs {} runs snapshots side by side: their timings disturb each other and are "
                    "marked as such in the results; measure with --jobs 1",
                    settings.jobs));
  }
  c.load_before = load_average();
  if (c.load_before[0] > static_cast<double>(c.cores)) {
    say(fmt::format("tarn-bench: the machine is loaded (load average {:.2f} on {} cores): timings will be noisy",
                    c.load_before[0], c.cores));
  }

  // One verify run per snapshot is added, so progress reaches total only after both pools finish.
  const std::size_t total = runs + (settings.verify_program ? share.size() : 0);
  std::mutex mutex;
  std::size_t done = 0;
  // [program][snapshot][repetition]
  std::vector<std::vector<std::vector<Repetition>>> repetitions(
      programs.size(),
      std::vector<std::vector<Repetition>>(share.size(), std::vector<Repetition>(settings.repetitions)));
  // Once a repetition of a program on a snapshot fails, its later repetitions are skipped.
  std::vector<std::vector<bool>> stopped(programs.size(), std::vector<bool>(share.size(), false));
  std::optional<BenchFailure> usage_error;
  progress(0, total, "");

  // Repetition r of snapshot s runs every program back to back, the order
  // turning over from one repetition to the next.
  run_pool(runs, settings.jobs, [&](std::size_t task) {
    // task = (r * snapshots + s) * programs + turn; with 2 programs and 3 snapshots, task 7 gives
    // r 1, s 0 and turn 1. Because r is odd, k is 0, so the baseline ran first in that repetition.
    const std::size_t r = task / (share.size() * programs.size());
    const std::size_t s = task / programs.size() % share.size();
    const std::size_t turn = task % programs.size();
    const std::size_t k = r % 2 == 0 ? turn : programs.size() - 1 - turn;
    {
      const std::lock_guard lock(mutex);
      // Skipped tasks still count as done so progress reaches total; after a usage error no
      // further child starts.
      if (usage_error || stopped[k][s]) {
        ++done;
        return;
      }
      progress(done, total, share[s].path);
    }
    std::vector<std::string> args = settings.options;
    args.push_back(share[s].path);
    // The child runs outside the lock so that several can run at once.
    auto child = run_child(programs[k], args);
    const std::lock_guard lock(mutex);
    ++done;
    progress(done, total, "");
    Repetition& repetition = repetitions[k][s][r];
    const std::string label = fmt::format("{} (repetition {})", share[s].path, r + 1);
    if (!child) {
      usage_error = BenchFailure{2, std::move(child.error())};
      return;
    }
    // Exit status 2 is taken as a refused command line, which would fail every run alike, so it
    // becomes a BenchFailure with 2.
    if (child->exit_status == 2) {
      usage_error = BenchFailure{
          2, ErrorChain(tail(child->err)).context(fmt::format("{} refused its command line", programs[k]))};
      return;
    }
    // Output is parsed even when the child failed, so a failed record keeps whatever phases it
    // reported.
    auto report = tarn_report_diff::parse_saved_report(label, child->out);
    if (!report) {
      repetition.failed = true;
      SnapshotRecord failed;
      failed.outcome = Outcome::Failed;
      failed.error = fmt::format("{}; its output is not understood: {}", child->ending(), report.error().render());
      repetition.record = std::move(failed);
    } else {
      repetition.record = tarn_report_diff::snapshot_record(*report);
      if (!child->succeeded()) {
        repetition.failed = true;
        repetition.record->outcome = Outcome::Failed;
        repetition.record->error = fmt::format("repetition {} failed with {}: {}", r + 1, child->ending(), tail(child->err));
      }
    }
    if (repetition.failed) {
      stopped[k][s] = true;
      say(fmt::format("tarn-bench: {}{}: {}", share[s].path, k == 0 ? "" : " (baseline)", repetition.record->error));
    }
  });
  if (usage_error) return std::unexpected(std::move(*usage_error));

  std::vector<Results> all(programs.size());
  for (std::size_t k = 0; k < programs.size(); ++k) {
    Results& results = all[k];
    results.context = c;
    results.context.tarn_tests_path = programs[k];
    auto program_digest = digest_file(programs[k]);
    if (!program_digest) return std::unexpected(BenchFailure{2, std::move(program_digest.error())});
    results.context.tarn_tests_sha256 = program_digest->sha256;
    for (std::size_t s = 0; s < share.size(); ++s) {
      SnapshotRecord record;
      // Stops at the first missing record, which follows a failure or a skip.
      for (std::size_t r = 0; r < settings.repetitions; ++r) {
        Repetition& repetition = repetitions[k][s][r];
        if (!repetition.record) break;
        if (repetition.failed) {
          std::string error = repetition.record->error;
          // Keep the phases the failed run reported when it is all there is.
          if (record.repetitions == 0) record = std::move(*repetition.record);
          record.outcome = Outcome::Failed;
          record.error = std::move(error);
          break;
        }
        // A mismatch in deterministic fields marks the snapshot Inconsistent, and later
        // repetitions are ignored.
        if (auto added = tarn_report_diff::add_repetition(record, *repetition.record); !added) {
          record.outcome = Outcome::Inconsistent;
          record.error = fmt::format("repetition {} differs from repetition 1: {}", r + 1, added.error());
          say(fmt::format("tarn-bench: {}{}: a deterministic field differs between repetitions: {}", share[s].path,
                          k == 0 ? "" : " (baseline)", record.error));
          break;
        }
      }
      // Path, size and digest come from the corpus entry and replace whatever the report held.
      record.path = share[s].path;
      record.bytes = share[s].bytes;
      record.sha256 = share[s].sha256;
      results.snapshots.push_back(std::move(record));
    }
  }

  if (settings.verify_program) {
    const std::vector<std::string> mode = mode_options(settings.options);
    // Arguments are the snapshot path followed by the mode options. The result goes to all.front()
    // at index s, which matches because snapshots were pushed in order of s.
    run_pool(share.size(), settings.jobs, [&](std::size_t s) {
      std::vector<std::string> args{share[s].path};
      args.insert(args.end(), mode.begin(), mode.end());
      auto child = run_child(*settings.verify_program, args);
      const std::lock_guard lock(mutex);
      ++done;
      progress(done, total, share[s].path);
      tarn_report_diff::VerifyRecord verify;
      if (!child) {
        // -1 marks a verify program that could not be started, and the diagnostics hold the start
        // error.
        verify.exit_status = -1;
        verify.diagnostics = child.error().render();
      } else {
        verify.passed = child->succeeded();
        verify.exit_status = child->exit_status;
        verify.diagnostics = tail(child->err);
      }
      if (!verify.passed) say(fmt::format("tarn-bench: {}: tarn-verify failed: {}", share[s].path, verify.diagnostics));
      all.front().snapshots[s].verify = std::move(verify);
    });
  }

  const auto load_after = load_average();
  // Both values are shared by every program's results and include the verify pool's time.
  const double wall_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started_at).count();
  for (Results& results : all) {
    results.context.load_after = load_after;
    results.context.wall_seconds = wall_seconds;
  }
  return all;
}

}  // namespace tarn_bench
