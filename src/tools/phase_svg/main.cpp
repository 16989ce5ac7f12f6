// tarn-phase-svg: schedules one phase of a snapshot as tarn-tests does and
// draws its timeline as an SVG picture.
//
// Exit status: 0 on success (help and version included), 1 when the run
// fails ("Error: ..." on standard error, as tarn-tests reports it), 2 for a
// usage error.
#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <iostream>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "codegen/exchange/input/snapshot_reader.h"
#include "runtime/error_chain.h"
#include "tools/command_line.h"
#include "tools/phase_svg/scheduled_phase.h"
#include "tools/phase_svg/timeline_svg.h"
#include "tools/tarn_tests/report.h"

namespace {

namespace ex = tarn_codegen::exchange;
using tarn_runtime::ErrorChain;
using tarn_tools::unsigned_decimal;

constexpr std::string_view kUsage = "Usage: tarn-phase-svg [OPTIONS] SNAPSHOT --phase ID -o FILE";
constexpr std::size_t kDefaultRows = 64;

struct Options {
  std::string snapshot;
  std::uint32_t phase = 0;
  ex::Priority priority = ex::Priority::Combined;
  std::vector<std::uint32_t> tiles;  // empty: the default choice
  std::size_t rows = kDefaultRows;
  std::string output;
};

std::expected<void, ErrorChain> write_file(const std::string& path, std::string_view text) {
  const bool to_stdout = path == "-";
  errno = 0;
  std::FILE* file = to_stdout ? stdout : std::fopen(path.c_str(), "wb");
  if (file == nullptr) return std::unexpected(ErrorChain(tarn_runtime::os_error_text(errno)).context("create " + path));
  bool ok = std::fwrite(text.data(), 1, text.size(), file) == text.size();
  ok = std::fflush(file) == 0 && ok;
  const int error = errno;
  if (!to_stdout) ok = std::fclose(file) == 0 && ok;
  if (!ok) {
    return std::unexpected(ErrorChain(tarn_runtime::os_error_text(error != 0 ? error : EIO))
                               .context("write " + (to_stdout ? std::string("standard output") : path)));
  }
  return {};
}

std::expected<void, ErrorChain> run(const Options& options) {
  auto snapshot = ex::read_snapshot_file(options.snapshot);
  if (!snapshot) return std::unexpected(std::move(snapshot.error()));
  if (auto valid = snapshot->validate(); !valid) return std::unexpected(ErrorChain(valid.error().message()));
  const auto problem = std::ranges::find(snapshot->phases, options.phase, &ex::ExchangeScheduleProblem::phase);
  if (problem == snapshot->phases.end()) {
    return std::unexpected(ErrorChain(fmt::format("snapshot does not contain phase {}", options.phase)));
  }
  std::vector<std::uint16_t> tiles;
  for (const std::uint32_t tile : options.tiles) {
    if (tile >= snapshot->tile_count) {
      return std::unexpected(ErrorChain(
          fmt::format("--tiles: tile {} is out of range: the snapshot has {} tiles", tile, snapshot->tile_count)));
    }
    if (std::ranges::find(tiles, tile) != tiles.end()) {
      return std::unexpected(ErrorChain(fmt::format("--tiles names tile {} twice", tile)));
    }
    tiles.push_back(static_cast<std::uint16_t>(tile));
  }

  auto scheduled = tarn_codegen::exchange::schedule_exchange_problem_with_placements(snapshot->tile_count, *problem, options.priority);
  if (!scheduled) return std::unexpected(ErrorChain(scheduled.error().message()));
  const auto chain = tarn_phase_svg::critical_chain(scheduled->placements);
  if (options.tiles.empty()) tiles = tarn_phase_svg::default_tiles(*scheduled, chain, options.rows);

  const tarn_phase_svg::Drawing drawing{options.snapshot, options.priority,
                                        tarn_tests::row_fingerprint(scheduled->phase.programs), snapshot->tile_count};
  return write_file(options.output, tarn_phase_svg::render_timeline_svg(*problem, *scheduled, chain, tiles, drawing));
}

}  // namespace

int main(int argc, char** argv) {
  try {
    Options options;
    std::string priority(ex::to_string(options.priority));
    std::vector<std::string> priority_names;
    for (const auto p : {ex::Priority::Combined, ex::Priority::Directional, ex::Priority::RemainingDirectional}) {
      priority_names.emplace_back(ex::to_string(p));
    }
    constexpr std::uint64_t kU32 = std::numeric_limits<std::uint32_t>::max();

    CLI::App app{"Schedule one exchange phase of a snapshot as tarn-tests does and draw its timeline as SVG",
                 "tarn-phase-svg"};
    tarn_tools::configure_usage(app, std::string(kUsage));
    app.set_version_flag("-V,--version", "tarn-phase-svg 0.1.0");
    app.option_defaults()->always_capture_default();
    app.add_option("SNAPSHOT", options.snapshot, "JSON snapshot, as tarn-tests reads it")->required()->type_name("");
    app.add_option("--phase", options.phase, "Physical exchange phase ID to draw")
        ->required()
        ->type_name("ID")
        ->transform(unsigned_decimal(0, kU32))
        ->default_str("");
    app.add_option("--priority", priority, "Queue priority of the greedy scheduler, as for tarn-tests")
        ->type_name("PRIORITY")
        ->check(CLI::IsMember(priority_names));
    auto* tiles = app.add_option("--tiles", options.tiles, "Draw these logical tiles, in this order (comma-separated)")
                      ->type_name("LIST")
                      ->allow_extra_args(false)
                      ->delimiter(',')
                      ->transform(unsigned_decimal(0, kU32))
                      ->default_str("");
    auto* busiest = app.add_option("--busiest", options.rows,
                                   "Draw the critical chain's tiles and the busiest others, this many rows in all")
                        ->type_name("N")
                        ->transform(unsigned_decimal(1, std::numeric_limits<std::uint16_t>::max()));
    app.add_option("-o,--output", options.output, "SVG file to write, or - for standard output")
        ->required()
        ->type_name("FILE");
    tiles->excludes(busiest);
    if (const auto status = tarn_tools::parse_or_exit(app, argc, argv)) return *status;
    for (const auto p : {ex::Priority::Combined, ex::Priority::Directional, ex::Priority::RemainingDirectional}) {
      if (ex::to_string(p) == priority) options.priority = p;
    }

    if (auto done = run(options); !done) return tarn_tools::report_failure(done.error(), 1);
    return 0;
  } catch (const std::exception& e) {
    // Only resource exhaustion can get here; report it like any other failure.
    std::fflush(stdout);
    std::fprintf(stderr, "Error: %s\n", e.what());
    return 1;
  }
}
