// The scheduler's figures of cost as ratios measured in one run, on generated
// one-phase snapshots (seed 7) of T tiles and N transfers, per family:
//  - the whole scheduling call (schedule_exchange_problem_with_priority,
//    priority combined, as tarn-tests times it) against the validation of its
//    result (validate_exchange_schedule, tarn-tests' validationMedianMs);
//  - one greedy run (materialize_greedy_schedule_with_priority) against
//    reading the phase's JSON text with the snapshot reader plus snapshot
//    validation;
//  - the greedy run with incremental validation against the fast run without
//    it (materialize_greedy_schedule_impl), both measured even where the fast
//    run's programs encode; such a family's figure is shown in parentheses;
//  - the whole call at N against N/2 transfers on T/2 tiles;
//  - the peak resident memory of tarn-tests --iterations 1 run as a child
//    process on the snapshot written to a file, against the file's size,
//    and in MB;
//  - width selection (the schedule cache emptied, as tarn-tests
//    --select-widths) against replaying the cached recipe on the phase
//    relocated by 64 bytes (--replay-cache --relocate-by 64), on every family
//    whose capture allows width selection and whose replay is accepted (the
//    paired family, by default the last column, appears in this row only);
//  - unless --skip-growth, the halo family's whole call at 2N and 4N against
//    N transfers on T tiles.
// Times are this thread's CPU time, medians over the rounds; every round
// measures each family and figure once, so that load on the machine falls on
// all of them alike.
// Usage: scheduler-table-bench [--rounds R] [--tiles T] [--transfers N]
//          [--family F]... [--tarn-tests PATH] [--skip-growth]
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "bench/timing.h"
#include "codegen/exchange/check/validation.h"
#include "codegen/exchange/core/greedy.h"
#include "codegen/exchange/input/snapshot_reader.h"
#include "codegen/exchange/reuse/cache.h"
#include "codegen/exchange/scheduling.h"
#include "tools/bench/child_process.h"
#include "tools/snapshot_gen/generator.h"
#include "tools/tarn_tests/scheduling_runs.h"

namespace {

namespace ex = tarn_codegen::exchange;
using tarn_snapshot_gen::Family;
using Samples = std::vector<double>;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "scheduler-table-bench: %s\n", what.c_str());
  std::exit(1);
}

template <class T, class E>
T value_or_fail(std::expected<T, E> result, const std::string& what) {
  if (!result) fail(what);
  return std::move(*result);
}

std::string name_of(Family family) { return std::string(tarn_snapshot_gen::to_string(family)); }

tarn_snapshot_gen::GeneratorOptions options_for(Family family, std::uint16_t tiles, std::uint32_t transfers) {
  return {.family = family, .tile_count = tiles, .transfers_per_phase = transfers, .phases = 1, .seed = 7};
}

ex::ExchangeScheduleSnapshot snapshot_of(Family family, std::uint16_t tiles, std::uint32_t transfers) {
  return value_or_fail(tarn_snapshot_gen::generate_snapshot(options_for(family, tiles, transfers)),
                       "cannot generate " + name_of(family));
}

// The CPU time of `make`, whose result must hold a value. The result is
// destroyed after the measurement, as tarn-tests keeps its output.
template <class Make>
double cpu_ms(const char* what, Make make) {
  std::optional<std::invoke_result_t<Make&>> result;
  const double ms = tarn_bench::cpu_time_ms([&] { result.emplace(make()); });
  if (!result->has_value()) fail(std::string(what) + " failed");
  return ms;
}

using Scheduled = std::expected<ex::PhysicalExchangePhase, ex::ExchangeLoweringError>;

// One scheduling call as tarn-tests makes it without width selection.
Scheduled schedule(const ex::ExchangeScheduleSnapshot& snapshot) {
  return ex::schedule_exchange_problem_with_priority(snapshot.tile_count, snapshot.phases.front(),
                                                     ex::Priority::Combined);
}

double call_ms(const ex::ExchangeScheduleSnapshot& snapshot) {
  return cpu_ms("scheduling", [&] { return schedule(snapshot); });
}

// Width selection and the replay of its recipe on the relocated phase.
struct WidthSelection {
  ex::ExchangeScheduleProblem relocated;
  ex::reuse::ExchangeScheduleCache filled;  // holds the recipe of the phase as generated
  Samples select_ms;
  Samples replay_ms;
};

// Width selection of a phase whose capture allows it and whose relocated
// replay is accepted, with a note on stderr when it does not apply.
std::optional<WidthSelection> width_selection(const ex::ExchangeScheduleSnapshot& snapshot, Family family) {
  const ex::ExchangeScheduleProblem& problem = snapshot.phases.front();
  WidthSelection selection{value_or_fail(tarn_tests::relocated(problem, 64), "relocation failed"), {}, {}, {}};
  if (auto filled = selection.filled.schedule_problem(snapshot.tile_count, problem); !filled) {
    std::fprintf(stderr, "%s: no width selection: %s\n", name_of(family).c_str(), filled.error().message().c_str());
    return std::nullopt;
  }
  auto replayed = selection.filled.schedule_problem(snapshot.tile_count, selection.relocated);
  if (!replayed || !replayed->second.reused) {
    std::fprintf(stderr, "%s: relocated replay %s\n", name_of(family).c_str(),
                 replayed ? "not accepted (full selection ran)" : replayed.error().message().c_str());
    return std::nullopt;
  }
  return selection;
}

void measure_width_selection(WidthSelection& selection, std::uint16_t tiles, const ex::ExchangeScheduleProblem& problem) {
  ex::reuse::ExchangeScheduleCache empty;
  selection.select_ms.push_back(cpu_ms("width selection", [&] { return empty.schedule_problem(tiles, problem); }));
  selection.replay_ms.push_back(
      cpu_ms("replay", [&] { return selection.filled.schedule_problem(tiles, selection.relocated); }));
}

// A child starts in its parent's memory until it executes its program, and
// its peak counts that memory too. So tarn-tests is started by a fresh, small
// instance of this program, which prints the peak of its own child in KiB.
constexpr std::string_view kPeakMemoryOf = "--peak-memory-of";

int print_peak_memory_of(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  auto child = tarn_bench::run_child(argv[0], args);
  if (!child) fail(child.error().render());
  if (!child->succeeded()) fail(std::string(argv[0]) + " " + child->ending() + ": " + child->err);
  std::printf("%ld\n", child->peak_rss_kib);
  return 0;
}

// Peak resident memory, in KiB, of tarn-tests scheduling `text` once.
long tarn_tests_peak_kib(const std::string& tarn_tests, std::string_view text) {
  std::string path = (std::filesystem::temp_directory_path() / "scheduler-table-bench-XXXXXX.json").string();
  const int fd = mkstemps(path.data(), 5);
  if (fd < 0) fail("cannot create a temporary snapshot file");
  const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  if (!written) {
    std::filesystem::remove(path);
    fail("cannot write " + path);
  }
  auto child = tarn_bench::run_child("/proc/self/exe", {std::string(kPeakMemoryOf), tarn_tests, "--iterations", "1", path});
  std::filesystem::remove(path);
  if (!child) fail(child.error().render());
  if (!child->succeeded()) fail(child->err);
  const long kib = std::strtol(child->out.c_str(), nullptr, 10);
  if (kib <= 0) fail("no peak memory reported for " + tarn_tests);
  return kib;
}

struct FamilyRun {
  Family family{};
  bool scheduled = true;  // measured in every row, not only for width selection
  std::string text;       // the JSON text, followed by the reader's padding
  std::size_t text_size = 0;
  ex::ExchangeScheduleSnapshot snapshot;
  ex::ExchangeScheduleSnapshot half;  // N/2 transfers on T/2 tiles
  std::optional<ex::PreparedPhase> phase;
  bool fast_run_encodes = false;
  long peak_kib = 0;
  std::optional<WidthSelection> widths;
  Samples call, validation, greedy, read, incremental, fast, half_call;
};

FamilyRun prepare(Family family, std::uint16_t tiles, std::uint32_t transfers, const std::string& tarn_tests) {
  FamilyRun run;
  run.family = family;
  run.snapshot = snapshot_of(family, tiles, transfers);
  run.widths = width_selection(run.snapshot, family);
  // The paired family is there for what width selection gains.
  run.scheduled = family != Family::Paired;
  if (!run.scheduled) return run;
  run.text = value_or_fail(tarn_snapshot_gen::generate(options_for(family, tiles, transfers)), "cannot write text");
  run.text_size = run.text.size();
  run.text.append(ex::kSnapshotPadding, '\0');
  run.half = snapshot_of(family, static_cast<std::uint16_t>(tiles / 2), transfers / 2);
  auto converted = value_or_fail(ex::convert_phase(tiles, run.snapshot.phases.front()), "conversion failed");
  run.phase.emplace(value_or_fail(ex::PreparedPhase::create(std::move(converted.topology), std::move(converted.transfers)),
                                  "preparation failed"));
  auto fast = value_or_fail(ex::materialize_greedy_schedule_impl(*run.phase, false, ex::Priority::Combined),
                            "fast run failed");
  run.fast_run_encodes = fast.builder().finish().has_value();
  std::fprintf(stderr, "running %s on %s\n", tarn_tests.c_str(), name_of(family).c_str());
  run.peak_kib = tarn_tests_peak_kib(tarn_tests, std::string_view(run.text).substr(0, run.text_size));
  return run;
}

void measure_round(FamilyRun& run) {
  if (run.widths) measure_width_selection(*run.widths, run.snapshot.tile_count, run.snapshot.phases.front());
  if (!run.scheduled) return;
  const ex::ExchangeScheduleProblem& problem = run.snapshot.phases.front();
  std::optional<Scheduled> output;
  run.call.push_back(tarn_bench::cpu_time_ms([&] { output.emplace(schedule(run.snapshot)); }));
  if (!*output) fail("scheduling failed: " + output->error().message());
  run.validation.push_back(
      cpu_ms("validation", [&] { return ex::validate_exchange_schedule(run.snapshot.tile_count, problem, **output); }));
  output.reset();
  run.read.push_back(cpu_ms("reading", [&] {
    auto read = ex::parse_padded_snapshot(std::string_view(run.text).substr(0, run.text_size));
    if (read && !read->validate()) fail("the snapshot text does not validate");
    return read;
  }));
  const ex::PreparedPhase& phase = *run.phase;
  run.greedy.push_back(
      cpu_ms("greedy run", [&] { return ex::materialize_greedy_schedule_with_priority(phase, ex::Priority::Combined); }));
  run.incremental.push_back(
      cpu_ms("greedy run", [&] { return ex::materialize_greedy_schedule_impl(phase, true, ex::Priority::Combined); }));
  run.fast.push_back(
      cpu_ms("greedy run", [&] { return ex::materialize_greedy_schedule_impl(phase, false, ex::Priority::Combined); }));
  run.half_call.push_back(call_ms(run.half));
}

double ratio(const Samples& a, const Samples& b) { return tarn_bench::median(a) / tarn_bench::median(b); }

// One table row: a cell per family, then the goal.
template <class Cell>
void print_row(const char* figure, const std::vector<FamilyRun>& runs, const char* goal, Cell cell) {
  std::printf("| %s |", figure);
  for (const FamilyRun& run : runs) std::printf(" %s |", run.scheduled ? cell(run).c_str() : "·");
  std::printf(" %s |\n", goal);
}

std::string fixed(double value, int decimals) {
  char text[32];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

void print_table(const std::vector<FamilyRun>& runs, std::uint16_t tiles, std::uint32_t transfers) {
  std::printf("\n%u tiles x %u transfers, seed 7, one phase; thread CPU time, medians\n\n| figure |", tiles, transfers);
  for (const FamilyRun& run : runs) std::printf(" %s |", name_of(run.family).c_str());
  std::printf(" goal |\n|---|");
  for (std::size_t i = 0; i <= runs.size(); ++i) std::printf("---|");
  std::printf("\n");
  print_row("whole scheduling call / validation", runs, "≤ 30 (aim 15)",
            [](const FamilyRun& r) { return fixed(ratio(r.call, r.validation), 0); });
  print_row("one greedy run / (read + snapshot validation)", runs, "≤ 10",
            [](const FamilyRun& r) { return fixed(ratio(r.greedy, r.read), 0); });
  print_row("incremental (retry) run / fast run", runs, "≤ 1.3", [](const FamilyRun& r) {
    const std::string figure = fixed(ratio(r.incremental, r.fast), 1);
    return r.fast_run_encodes ? "(" + figure + ")" : figure;
  });
  print_row("whole call 2N/N (N on half the tiles)", runs, "≤ 2.3",
            [](const FamilyRun& r) { return fixed(ratio(r.call, r.half_call), 2); });
  print_row("peak RSS / snapshot file", runs, "≤ 8 (aim 4)", [](const FamilyRun& r) {
    return fixed(static_cast<double>(r.peak_kib) * 1024.0 / static_cast<double>(r.text_size), 1);
  });
  print_row("peak RSS (MB)", runs, "",
            [](const FamilyRun& r) { return fixed(static_cast<double>(r.peak_kib) * 1024.0 / 1e6, 1); });
  std::printf("| width selection / replay (`--relocate-by 64`) |");
  for (const FamilyRun& run : runs) {
    std::printf(" %s |", run.widths ? fixed(ratio(run.widths->select_ms, run.widths->replay_ms), 1).c_str() : "–");
  }
  std::printf(" ≥ 5 on every family |\n");

  std::printf("\nmedians in ms\n%-10s %9s %9s %9s %9s %9s %9s %9s %9s %9s\n", "family", "call", "validate", "greedy",
              "read", "increm.", "fast", "half call", "widths", "replay");
  const auto ms = [](const Samples& s) { return s.empty() ? std::string("-") : fixed(tarn_bench::median(s), 1); };
  for (const FamilyRun& run : runs) {
    std::printf("%-10s %9s %9s %9s %9s %9s %9s %9s %9s %9s\n", name_of(run.family).c_str(), ms(run.call).c_str(),
                ms(run.validation).c_str(), ms(run.greedy).c_str(), ms(run.read).c_str(), ms(run.incremental).c_str(),
                ms(run.fast).c_str(), ms(run.half_call).c_str(), run.widths ? ms(run.widths->select_ms).c_str() : "-",
                run.widths ? ms(run.widths->replay_ms).c_str() : "-");
  }
}

// The halo family's whole call at N, 2N and 4N transfers on the same tiles.
void halo_growth(std::uint16_t tiles, std::uint32_t transfers, int rounds) {
  std::vector<ex::ExchangeScheduleSnapshot> sizes;
  for (const std::uint32_t factor : {1u, 2u, 4u}) sizes.push_back(snapshot_of(Family::Halo, tiles, factor * transfers));
  std::vector<Samples> times(sizes.size());
  for (int round = 0; round < rounds; ++round) {
    std::fprintf(stderr, "halo growth: round %d of %d\n", round + 1, rounds);
    for (std::size_t i = 0; i < sizes.size(); ++i) times[i].push_back(call_ms(sizes[i]));
  }
  std::printf("\nhalo at %u tiles, whole call: 2N/N %.2f, 4N/N %.2f (goal 4N/N ≤ 4.6); "
              "%u / %u / %u transfers: %.1f / %.1f / %.1f ms\n",
              tiles, ratio(times[1], times[0]), ratio(times[2], times[0]), transfers, 2 * transfers, 4 * transfers,
              tarn_bench::median(times[0]), tarn_bench::median(times[1]), tarn_bench::median(times[2]));
}

// tarn-tests of the same build: build/<preset>/src/tarn-tests beside build/<preset>/bench.
std::string tarn_tests_beside_this_program() {
  std::error_code error;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
  return (self.parent_path().parent_path() / "src" / "tarn-tests").string();
}

[[noreturn]] void usage() {
  std::fprintf(stderr,
               "usage: scheduler-table-bench [--rounds R] [--tiles T] [--transfers N] [--family F]... "
               "[--tarn-tests PATH] [--skip-growth]\n");
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2 && argv[1] == kPeakMemoryOf) return print_peak_memory_of(argc - 2, argv + 2);
  int rounds = 3;
  long tiles = tarn_snapshot_gen::kMaxTileCount;
  long transfers = 20000;
  std::vector<Family> families;
  std::string tarn_tests = tarn_tests_beside_this_program();
  bool growth = true;
  for (int i = 1; i < argc; ++i) {
    const std::string_view option = argv[i];
    const bool has_value = i + 1 < argc;
    if (option == "--skip-growth") {
      growth = false;
    } else if (option == "--rounds" && has_value) {
      rounds = std::atoi(argv[++i]);
    } else if (option == "--tiles" && has_value) {
      tiles = std::atol(argv[++i]);
    } else if (option == "--transfers" && has_value) {
      transfers = std::atol(argv[++i]);
    } else if (option == "--tarn-tests" && has_value) {
      tarn_tests = argv[++i];
    } else if (option == "--family" && has_value) {
      const auto family = tarn_snapshot_gen::parse_family(argv[++i]);
      if (!family) usage();
      families.push_back(*family);
    } else {
      usage();
    }
  }
  if (rounds < 1 || tiles < 2 || tiles > tarn_snapshot_gen::kMaxTileCount || transfers < 2 ||
      transfers > 100'000'000) {
    usage();
  }
  if (families.empty()) {
    families = {Family::Mix, Family::Halo, Family::Broadcast, Family::Hazard, Family::AllToAll, Family::Paired};
  }
  const auto tile_count = static_cast<std::uint16_t>(tiles);
  const auto transfer_count = static_cast<std::uint32_t>(transfers);

  std::vector<FamilyRun> runs;
  for (const Family family : families) {
    std::fprintf(stderr, "preparing %s\n", name_of(family).c_str());
    runs.push_back(prepare(family, tile_count, transfer_count, tarn_tests));
  }
  for (int round = 0; round < rounds; ++round) {
    for (FamilyRun& run : runs) {
      std::fprintf(stderr, "round %d of %d: %s\n", round + 1, rounds, name_of(run.family).c_str());
      measure_round(run);
    }
  }
  print_table(runs, tile_count, transfer_count);
  if (growth) halo_growth(tile_count, transfer_count, rounds);
  return 0;
}
