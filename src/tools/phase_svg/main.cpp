// tarn-phase-svg: schedules one phase of a snapshot as tarn-tests does and
// draws its timeline as an SVG picture; with a --versus-* option, draws two
// schedules of the phase one above the other, the transfers placed
// differently marked.
//
// Exit status: 0 on success (help and version included), 1 when the run
// fails ("Error: ..." on standard error, as tarn-tests reports it), 2 for a
// usage error.
#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "codegen/exchange/input/snapshot_reader.h"
#include "runtime/error_chain.h"
#include "tools/command_line.h"
#include "tools/phase_svg/output_file.h"
#include "tools/phase_svg/scheduled_phase.h"
#include "tools/phase_svg/timeline_svg.h"

namespace {

namespace ex = tarn_codegen::exchange;
using tarn_runtime::ErrorChain;
using tarn_tools::unsigned_decimal;

constexpr std::string_view kUsage = "Usage: tarn-phase-svg [OPTIONS] SNAPSHOT --phase ID -o FILE";
constexpr std::size_t kDefaultRows = 64;
constexpr std::size_t kDefaultDifferenceRows = 32;  // per schedule: the picture holds both

struct Options {
  std::string snapshot;
  std::uint32_t phase = 0;
  tarn_phase_svg::ScheduleChoice choice;
  std::vector<std::uint32_t> tiles;  // empty: the default choice
  std::optional<std::size_t> rows;   // --busiest
  std::string output;
  // The second schedule of a difference picture: the first one's snapshot
  // and choice, with what the --versus-* options replace.
  bool difference = false;
  std::string versus_snapshot;
  tarn_phase_svg::ScheduleChoice versus_choice;
};

// problem points into snapshot.phases of this same object; load_phase sets it only after the
// snapshot has been moved in, so it points at the stored copy.
struct LoadedPhase {
  ex::ExchangeScheduleSnapshot snapshot;
  const ex::ExchangeScheduleProblem* problem = nullptr;
};

// Reads the snapshot and validates it, keeping only the message of a validation failure, then
// finds the phase by its phase ID, not by position; a missing ID fails with the ID named.
std::expected<LoadedPhase, ErrorChain> load_phase(const std::string& path, std::uint32_t phase) {
  LoadedPhase loaded;
  auto snapshot = ex::read_snapshot_file(path);
  if (!snapshot) return std::unexpected(std::move(snapshot.error()));
  if (auto valid = snapshot->validate(); !valid) return std::unexpected(ErrorChain(valid.error().message()));
  loaded.snapshot = std::move(*snapshot);
  const auto problem = std::ranges::find(loaded.snapshot.phases, phase, &ex::ExchangeScheduleProblem::phase);
  if (problem == loaded.snapshot.phases.end()) {
    return std::unexpected(ErrorChain(fmt::format("snapshot does not contain phase {}", phase)));
  }
  loaded.problem = &*problem;
  return loaded;
}

// Checks each --tiles entry against the snapshot's tile count, rejects repeats and keeps the given
// order; e.g. with 16 tiles, 3,15 passes while 16 or 3,3 fail. An empty list stays empty, which
// run reads as the default choice. The narrowing cast holds because every kept tile is below a
// uint16 count.
std::expected<std::vector<std::uint16_t>, ErrorChain> chosen_tiles(const std::vector<std::uint32_t>& wanted,
                                                                   std::uint16_t tile_count) {
  std::vector<std::uint16_t> tiles;
  for (const std::uint32_t tile : wanted) {
    if (tile >= tile_count) {
      return std::unexpected(
          ErrorChain(fmt::format("--tiles: tile {} is out of range: the snapshot has {} tiles", tile, tile_count)));
    }
    if (std::ranges::find(tiles, tile) != tiles.end()) {
      return std::unexpected(ErrorChain(fmt::format("--tiles names tile {} twice", tile)));
    }
    tiles.push_back(static_cast<std::uint16_t>(tile));
  }
  return tiles;
}

// Schedule A is made from the first snapshot before the mode is decided, so its errors and the
// --tiles check come first; a versus snapshot is loaded only when its path differs.
std::expected<void, ErrorChain> run(const Options& options) {
  auto first = load_phase(options.snapshot, options.phase);
  if (!first) return std::unexpected(std::move(first.error()));
  const std::uint16_t tile_count = first->snapshot.tile_count;
  auto tiles = chosen_tiles(options.tiles, tile_count);
  if (!tiles) return std::unexpected(std::move(tiles.error()));
  auto a = tarn_phase_svg::schedule_for_picture(tile_count, *first->problem, options.choice);
  if (!a) return std::unexpected(std::move(a.error()));

  if (!options.difference) {
    // Tiles given with --tiles are drawn as listed; otherwise the busiest choice is sorted into
    // tile order, with --busiest rows or 64.
    if (options.tiles.empty()) *tiles = tarn_phase_svg::default_tiles(*a, options.rows.value_or(kDefaultRows));
    const tarn_phase_svg::Panel panel{&*a, options.choice.label()};
    return tarn_phase_svg::write_output(
        options.output, tarn_phase_svg::render_timeline_svg(options.snapshot, tile_count, panel, *tiles));
  }

  // Paths are compared as strings: the same snapshot named by another path is read a second time,
  // while a matching path reuses the first problem without reading again.
  const std::string& versus_path = options.versus_snapshot.empty() ? options.snapshot : options.versus_snapshot;
  std::optional<LoadedPhase> other;
  const ex::ExchangeScheduleProblem* versus_problem = first->problem;
  if (versus_path != options.snapshot) {
    auto loaded = load_phase(versus_path, options.phase);
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    // Both panels share the rows and the one tile count passed to the scheduler, so snapshots of
    // different sizes are refused.
    if (loaded->snapshot.tile_count != tile_count) {
      return std::unexpected(
          ErrorChain(fmt::format("{} has {} tiles and {} has {}: a difference picture needs one tile count",
                                 options.snapshot, tile_count, versus_path, loaded->snapshot.tile_count)));
    }
    // other keeps the second snapshot alive to the end of run; versus_problem is read from it
    // after the move, so it points into the held copy.
    other = std::move(*loaded);
    versus_problem = other->problem;
  }
  auto b = tarn_phase_svg::schedule_for_picture(tile_count, *versus_problem, options.versus_choice);
  if (!b) return std::unexpected(std::move(b.error()));
  if (options.tiles.empty()) {
    *tiles = tarn_phase_svg::difference_tiles(*a, *b, options.rows.value_or(kDefaultDifferenceRows));
  }
  // Name the snapshots only when they differ; the title names the first.
  const bool two_snapshots = versus_path != options.snapshot;
  // E.g. "priority combined of a.json" above "width selection of b.json".
  const tarn_phase_svg::Panel panel_a{&*a, options.choice.label() + (two_snapshots ? " of " + options.snapshot : "")};
  const tarn_phase_svg::Panel panel_b{&*b, options.versus_choice.label() + (two_snapshots ? " of " + versus_path : "")};
  return tarn_phase_svg::write_output(
      options.output, tarn_phase_svg::render_difference_svg(options.snapshot, tile_count, panel_a, panel_b, *tiles));
}

// The options choosing how one schedule is made, as tarn-tests has them,
// each name after `prefix`; `given` collects them for a caller that must
// know whether any was used.
struct ChoiceOptions {
  // Receives the parsed name as a string; set_priority turns it into choice.priority after
  // parsing.
  std::string priority;
  CLI::Option* priority_option = nullptr;
  std::vector<CLI::Option*> given;
};

// Registers the four options with names like --priority or, for prefix "versus-",
// --versus-priority, writing into `choice` as they are parsed. Their dependencies mirror how a
// schedule is made: a priority applies only without width selection, a replay needs width
// selection, and relocation needs a replay. So, e.g., --relocate-by 64 alone is a usage error.
void add_choice_options(CLI::App& app, std::string_view prefix, std::string_view whose,
                        tarn_phase_svg::ScheduleChoice& choice, ChoiceOptions& options,
                        const std::vector<std::string>& priority_names) {
  const auto name = [&](std::string_view option) { return fmt::format("--{}{}", prefix, option); };
  auto* priority = app.add_option(name("priority"), options.priority,
                                  fmt::format("Queue priority of the greedy scheduler{}, as for tarn-tests", whose))
                       ->type_name("PRIORITY")
                       ->check(CLI::IsMember(priority_names));
  auto* select_widths =
      app.add_flag(name("select-widths"), choice.select_widths,
                   fmt::format("Draw{} the width selection run of tarn-tests --select-widths", whose));
  auto* replay_cache = app.add_flag(name("replay-cache"), choice.replay_cache,
                                    fmt::format("Draw{} the cache replay of tarn-tests --replay-cache", whose));
  auto* relocate_by =
      app.add_option(name("relocate-by"), choice.relocate_by,
                     fmt::format("Draw{} the replay after moving every address by this many bytes", whose))
          ->type_name("BYTES")
          ->transform(unsigned_decimal(0, std::numeric_limits<std::uint32_t>::max()));
  priority->excludes(select_widths);
  priority->excludes(replay_cache);
  replay_cache->needs(select_widths);
  relocate_by->needs(replay_cache);
  options.priority_option = priority;
  options.given = {priority, select_widths, replay_cache, relocate_by};
}

// Before parsing, the string holds the default's name, and IsMember lets only the three names
// through, so one of them matches; an unmatched string would leave choice.priority unchanged.
void set_priority(const ChoiceOptions& options, tarn_phase_svg::ScheduleChoice& choice) {
  for (const auto p : {ex::Priority::Combined, ex::Priority::Directional, ex::Priority::RemainingDirectional}) {
    if (ex::to_string(p) == options.priority) choice.priority = p;
  }
}

}  // namespace

int main(int argc, char** argv) {
  try {
    Options options;
    std::vector<std::string> priority_names;
    // The accepted names come from the same three priorities that set_priority looks up.
    for (const auto p : {ex::Priority::Combined, ex::Priority::Directional, ex::Priority::RemainingDirectional}) {
      priority_names.emplace_back(ex::to_string(p));
    }
    constexpr std::uint64_t kU32 = std::numeric_limits<std::uint32_t>::max();

    CLI::App app{"Schedule one exchange phase of a snapshot as tarn-tests does and draw its timeline as SVG",
                 "tarn-phase-svg"};
    tarn_tools::configure_usage(app, std::string(kUsage));
    app.set_version_flag("-V,--version", "tarn-phase-svg 0.1.0");
    // Help shows each option's default; --phase and --tiles blank theirs with default_str("").
    app.option_defaults()->always_capture_default();
    app.add_option("SNAPSHOT", options.snapshot, "JSON snapshot, as tarn-tests reads it")->required()->type_name("");
    app.add_option("--phase", options.phase, "Physical exchange phase ID to draw")
        ->required()
        ->type_name("ID")
        ->transform(unsigned_decimal(0, kU32))
        ->default_str("");
    ChoiceOptions first;
    // Seeded with the default's name so that set_priority finds a match when --priority is absent.
    first.priority = ex::to_string(options.choice.priority);
    add_choice_options(app, "", "", options.choice, first, priority_names);
    // allow_extra_args(false) keeps --tiles to one comma-separated argument, so a following
    // positional such as SNAPSHOT is not taken as more tiles.
    auto* tiles = app.add_option("--tiles", options.tiles, "Draw these logical tiles, in this order (comma-separated)")
                      ->type_name("LIST")
                      ->allow_extra_args(false)
                      ->delimiter(',')
                      ->transform(unsigned_decimal(0, kU32))
                      ->default_str("");
    // 1..65535, the range of a uint16 tile index.
    auto* busiest = app.add_option("--busiest", options.rows,
                                   "Draw the critical chain's tiles and the busiest others, this many rows in all "
                                   "(default 64, or 32 per schedule in a difference picture)")
                        ->type_name("N")
                        ->transform(unsigned_decimal(1, std::numeric_limits<std::uint16_t>::max()));
    app.add_option("-o,--output", options.output, "SVG file to write, or - for standard output")
        ->required()
        ->type_name("FILE");
    // --tiles names the rows itself, so a row count for the automatic choice cannot go with it.
    tiles->excludes(busiest);
    auto* versus_snapshot =
        app.add_option("--versus-snapshot", options.versus_snapshot,
                       "Draw the phase's schedule from this snapshot below the first one (a difference picture)")
            ->type_name("SNAPSHOT");
    ChoiceOptions versus;
    versus.priority = ex::to_string(options.versus_choice.priority);
    add_choice_options(app, "versus-", " below the first one (a difference picture)", options.versus_choice, versus,
                       priority_names);
    // Returns 0 after help or version and 2 after a usage error, before any file is read.
    if (const auto status = tarn_tools::parse_or_exit(app, argc, argv)) return *status;
    set_priority(first, options.choice);
    set_priority(versus, options.versus_choice);
    // The second schedule is made as the first unless a --versus-* option says how.
    const bool versus_choice_given =
        std::ranges::any_of(versus.given, [](const CLI::Option* o) { return o->count() > 0; });
    // With only --versus-snapshot, B is scheduled as A was, so the picture differs by snapshot
    // alone. Once any --versus-* choice option is given, the versus choice's other fields keep
    // their own defaults rather than A's: e.g. --select-widths --versus-priority directional draws
    // width selection above priority directional.
    if (!versus_choice_given) options.versus_choice = options.choice;
    // A difference picture is drawn when any versus option was given, even a --versus-snapshot
    // naming the first snapshot.
    options.difference = versus_choice_given || versus_snapshot->count() > 0;

    if (auto done = run(options); !done) return tarn_tools::report_failure(done.error(), 1);
    return 0;
  } catch (const std::exception& e) {
    // Only resource exhaustion can get here; report it like any other failure.
    std::fflush(stdout);
    std::fprintf(stderr, "Error: %s\n", e.what());
    return 1;
  }
}
