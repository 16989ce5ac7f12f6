// tarn-verify: schedules the phases of a snapshot as tarn-tests does and
// replays every scheduled phase's tile programs over the fabric, proving that
// they deliver the phase's transfers.
//
// Standard output: one line per scheduled result, "phase=ID run=KIND
// transfers=N wordsSent=S wordsWritten=W verified=true|false". Standard error:
// why a result failed ("phase ID: tile ... cycle ... word+... transfer ...:
// ..."), and run errors. Exit status: 0 when every result verifies, 1 when
// one does not, 2 for a usage error, 3 when the snapshot cannot be read or
// validated, a phase is not in it, or the scheduler fails.
#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "codegen/exchange/input/snapshot_reader.h"
#include "runtime/error_chain.h"
#include "tools/command_line.h"
#include "tools/verify/verification.h"

namespace {

namespace ex = tarn_codegen::exchange;
using tarn_runtime::ErrorChain;

constexpr std::string_view kUsage = "Usage: tarn-verify [OPTIONS] SNAPSHOT";
// Exit status when every phase scheduled but at least one replay failed; run counts such results
// instead of stopping at the first.
constexpr int kNotVerified = 1;
// Exit status for every run error (read, validation, duplicate or missing phase, scheduler
// failure), passed to report_failure, and for an exception caught in main.
constexpr int kBadInput = 3;

// Filled by the CLI11 options in main; mode.priority is set only after parsing, from the checked
// priority string.
struct Options {
  std::string snapshot;
  std::vector<std::uint32_t> phases;  // empty: every phase
  tarn_verify::Mode mode;
};

// The number of results that failed, or a run error.
std::expected<std::size_t, ErrorChain> run(const Options& options) {
  auto snapshot = ex::read_snapshot_file(options.snapshot);
  if (!snapshot) return std::unexpected(std::move(snapshot.error()));
  // Validation comes before tile_count or any phase is used, so a malformed snapshot stops the run
  // with exit 3 and no result lines.
  if (auto valid = snapshot->validate(); !valid) return std::unexpected(ErrorChain(valid.error().message()));
  // The set drops duplicates and so reveals them: --phase 4 --phase 4 gives one element for two
  // entries, and 1 < 2 rejects the request.
  const std::set<std::uint32_t> wanted(options.phases.begin(), options.phases.end());
  if (wanted.size() < options.phases.size()) return std::unexpected(ErrorChain("--phase contains a duplicate phase ID"));
  // Every requested ID is checked before any phase is scheduled, so a missing ID fails before any
  // result line is printed.
  for (const std::uint32_t id : wanted) {
    if (std::ranges::find(snapshot->phases, id, &ex::ExchangeScheduleProblem::phase) == snapshot->phases.end()) {
      return std::unexpected(ErrorChain(fmt::format("snapshot does not contain phase {}", id)));
    }
  }
  std::size_t failures = 0;
  // By reference because first-iteration mode truncates the snapshot's own transfers, which
  // verify_phase then schedules and replays against.
  for (auto& problem : snapshot->phases) {
    if (!wanted.empty() && !wanted.contains(problem.phase)) continue;
    if (options.mode.first_iteration_only) {
      for (auto& transfer : problem.transfers) {
        // Keeps only the first source address, e.g. {0x1000, 0x2000} becomes {0x1000}; transfers
        // with zero or one address are untouched.
        if (transfer.source_addresses.size() > 1) transfer.source_addresses.resize(1);
      }
    }
    // A scheduling failure ends the whole run with exit 3; lines already printed for earlier
    // phases stay on standard output.
    auto verdicts = tarn_verify::verify_phase(options.mode, snapshot->tile_count, problem);
    if (!verdicts) return std::unexpected(std::move(verdicts.error()));
    for (const auto& verdict : *verdicts) {
      const auto& replay = verdict.replay;
      // A failed replay prints zeros for both word counts and verified=false, and its reason
      // follows on standard error.
      std::fputs(fmt::format("phase={} run={} transfers={} wordsSent={} wordsWritten={} verified={}\n", verdict.phase,
                             verdict.run, verdict.transfers, replay ? replay->words_sent : 0,
                             replay ? replay->words_written : 0, replay.has_value())
                     .c_str(),
                 stdout);
      // Flushed per line so that, when both streams reach one terminal, each result line appears
      // before its failure message.
      std::fflush(stdout);
      if (!replay) {
        ++failures;
        std::fputs(fmt::format("phase {} ({}): {}\n", verdict.phase, verdict.run, replay.error().render()).c_str(),
                   stderr);
      }
    }
  }
  return failures;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    Options options;
    // Starts as the default mode's name so the option's captured default shows it; the parsed name
    // is mapped back after parsing.
    std::string priority(ex::to_string(options.mode.priority));
    std::vector<std::string> priority_names;
    for (const auto p : {ex::Priority::Combined, ex::Priority::Directional, ex::Priority::RemainingDirectional}) {
      priority_names.emplace_back(ex::to_string(p));
    }
    // Upper bound for the decimal transforms, so --phase and --relocate-by accept only values that
    // fit in 32 bits.
    constexpr std::uint64_t kU32 = std::numeric_limits<std::uint32_t>::max();

    CLI::App app{"Schedule the phases of a snapshot as tarn-tests does and prove that every scheduled phase's "
                 "programs deliver its transfers",
                 "tarn-verify"};
    tarn_tools::configure_usage(app, std::string(kUsage));
    app.set_version_flag("-V,--version", "tarn-verify 0.1.0");
    app.option_defaults()->always_capture_default();
    app.add_option("SNAPSHOT", options.snapshot, "JSON snapshot, as tarn-tests reads it")->required()->type_name("");
    app.add_option("--phase", options.phases, "Verify only these physical exchange phase IDs (repeatable)")
        ->type_name("ID")
        ->allow_extra_args(false)
        ->transform(tarn_tools::unsigned_decimal(0, kU32));
    auto* priority_option = app.add_option("--priority", priority, "Queue priority, as for tarn-tests")
                                ->type_name("PRIORITY")
                                ->check(CLI::IsMember(priority_names));
    app.add_flag("--first-iteration-only", options.mode.first_iteration_only,
                 std::string("Schedule with the first source address of every transfer only, as tarn-tests does"));
    auto* select_widths = app.add_flag("--select-widths", options.mode.select_widths,
                                       std::string("Schedule through the width-selecting recipe cache"));
    auto* replay_cache = app.add_flag("--replay-cache", options.mode.replay_cache,
                                      std::string("Fill the recipe cache, then verify its replay as well"));
    auto* relocate_by = app.add_option("--relocate-by", options.mode.relocate_by,
                                       "Move every address by this many bytes before the replay")
                            ->type_name("RELOCATE_BY")
                            ->transform(tarn_tools::unsigned_decimal(0, kU32));
    // --priority cannot be combined with width selection or cache replay; verify_phase's cache
    // path never reads the priority.
    priority_option->excludes(select_widths);
    priority_option->excludes(replay_cache);
    // --relocate-by needs --replay-cache, which needs --select-widths, the same chain Mode's field
    // notes describe.
    replay_cache->needs(select_widths);
    relocate_by->needs(replay_cache);
    // When parsing yields a status, main returns it at once; otherwise options hold the parsed
    // values.
    if (const auto status = tarn_tools::parse_or_exit(app, argc, argv)) return *status;
    // IsMember has already limited the string to one of these three names, so exactly one
    // assignment happens.
    for (const auto p : {ex::Priority::Combined, ex::Priority::Directional, ex::Priority::RemainingDirectional}) {
      if (ex::to_string(p) == priority) options.mode.priority = p;
    }

    const auto failures = run(options);
    if (!failures) return tarn_tools::report_failure(failures.error(), kBadInput);
    // Zero failed verdicts gives 0, any other count kNotVerified.
    return *failures == 0 ? 0 : kNotVerified;
  } catch (const std::exception& e) {
    // Only resource exhaustion can get here.
    std::fflush(stdout);
    std::fprintf(stderr, "Error: %s\n", e.what());
    return kBadInput;
  }
}
