// Figures of the scheduler on generated 1472-tile phases:
//  - one greedy run (materialize_greedy_schedule_with_priority, priority
//    combined) as a ratio to reading and validating the same phase from its
//    JSON text, per family;
//  - the greedy run at 2N against N transfers at constant density (N on half
//    the tiles, 2N on all of them) and at doubled density (same tiles);
//  - how often the fast run fails on SENDPICP alignment and is redone with
//    incremental validation;
//  - with --improve, the improvement step as a ratio to one greedy run, the
//    repair calls it made (from the repair's debug events), the orders it
//    materialized, how many repairs gave up on their queue-work budget and
//    how many passes were kept, the horizons before and after next to the
//    endpoint lower bound, and the whole scheduling call at 2N against N
//    transfers at constant density;
//  - the peak memory of the process.
// Usage: scheduler-bench [ROUNDS] [N] [--improve] [--family NAME]...
// Times are medians over the rounds of this thread's CPU time.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/timing.h"
#include "codegen/exchange/core/greedy.h"
#include "codegen/exchange/improvement/improvement.h"
#include "codegen/exchange/improvement/order/critical_neighborhood.h"
#include "codegen/exchange/improvement/order/matching_waves.h"
#include "codegen/exchange/core/problem.h"
#include "codegen/exchange/scheduling.h"
#include "codegen/exchange/input/snapshot_reader.h"
#include "runtime/logging.h"
#include "tools/snapshot_gen/generator.h"

namespace {

namespace ex = tarn_codegen::exchange;
using tarn_snapshot_gen::Family;

using tarn_bench::median;
// CPU time of this thread: the figures stay comparable on a busy machine.
const auto time_ms = [](auto&& f) { return tarn_bench::cpu_time_ms(f); };

tarn_snapshot_gen::GeneratorOptions options_for(Family family, std::uint16_t tiles, std::uint32_t transfers) {
  tarn_snapshot_gen::GeneratorOptions options;
  options.family = family;
  options.tile_count = tiles;
  options.transfers_per_phase = transfers;
  options.phases = 1;
  options.seed = 7;
  return options;
}

using Phase = ex::PreparedPhase;

// Everything the scheduler takes, built once outside the timed region.
Phase prepared(const ex::ExchangeScheduleSnapshot& snapshot) {
  auto converted = ex::convert_phase(snapshot.tile_count, snapshot.phases.front()).value();
  return ex::PreparedPhase::create(std::move(converted.topology), std::move(converted.transfers)).value();
}

ex::MaterializedSchedule greedy(const Phase& phase) {
  auto schedule = ex::materialize_greedy_schedule_with_priority(phase, ex::Priority::Combined);
  if (!schedule) {
    std::fprintf(stderr, "scheduling failed: %s\n", schedule.error().message().c_str());
    std::exit(1);
  }
  return std::move(*schedule);
}

double greedy_ms(const Phase& phase, int rounds) {
  std::vector<double> times;
  for (int r = 0; r < rounds; ++r) times.push_back(time_ms([&] { (void)greedy(phase); }));
  return median(times);
}

// Whether the fast run of this phase needs the incremental retry.
bool needs_alignment_retry(const Phase& phase) {
  auto fast = ex::materialize_greedy_schedule_impl(phase, false, ex::Priority::Combined);
  if (!fast) return false;
  const auto& finished = fast->finish();
  return !finished && finished.error().is_schedule(tarn_exchange::ScheduleFailure::SendpicpInstructionAlignment);
}

ex::ExchangeScheduleSnapshot snapshot_of(Family family, std::uint16_t tiles, std::uint32_t transfers) {
  auto snapshot = tarn_snapshot_gen::generate_snapshot(options_for(family, tiles, transfers));
  if (!snapshot) std::exit(1);
  return std::move(*snapshot);
}

struct RepairCounts {
  std::size_t calls = 0;          // repair orders asked for
  std::size_t out_of_budget = 0;  // broader repairs that gave up
  std::size_t materializations = 0;  // orders materialized: matching waves, then one per repair pass that moved
};

std::size_t count_lines(const std::string& text, std::string_view what) {
  std::size_t count = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
  return count;
}

// One untimed improvement with the repair's debug events captured.
RepairCounts count_repairs(const Phase& phase) {
  std::FILE* log = std::tmpfile();
  if (log == nullptr || !tarn_runtime::install_logger("tarn_codegen::exchange::order=debug", tarn_runtime::LogFormat::Text, log)) {
    std::exit(1);
  }
  auto initial = greedy(phase);
  const std::vector<std::uint32_t> greedy_order(initial.order().begin(), initial.order().end());
  const auto improved = ex::improve_pending_schedule(phase, std::move(initial));
  tarn_runtime::reset_logger_for_testing();
  std::string text;
  std::rewind(log);
  char buffer[4096];
  for (std::size_t n = 0; (n = std::fread(buffer, 1, sizeof buffer, log)) > 0;) text.append(buffer, n);
  std::fclose(log);
  RepairCounts counts;
  counts.out_of_budget = count_lines(text, "reached its queue-work budget");
  counts.calls = count_lines(text, "finished exchange repair ordering") + counts.out_of_budget;
  // The loop materializes the matching-wave order when it tries it, every
  // kept pass, and the last pass unless its order was the current one.
  if (ex::matching_waves_worth_trying(phase.problem()) &&
      ex::order::point_to_point_matching_wave_order(phase.problem(), greedy_order)) {
    ++counts.materializations;
  }
  counts.materializations += improved.improvements;
  auto last = ex::order::critical_neighborhood_order(phase.problem(), improved.schedule, false);
  if (!last) last = ex::order::critical_neighborhood_order(phase.problem(), improved.schedule, true);
  if (last && !std::ranges::equal(*last, improved.schedule.order())) ++counts.materializations;
  return counts;
}

void family_figures(Family family, std::uint32_t n, int rounds, bool improve) {
  const auto text = tarn_snapshot_gen::generate(options_for(family, 1472, n));
  if (!text) std::exit(1);
  std::vector<double> read_times;
  ex::ExchangeScheduleSnapshot snapshot;
  for (int r = 0; r < rounds; ++r) {
    read_times.push_back(time_ms([&] {
      auto read = ex::parse_snapshot(*text);
      if (!read || !read->validate()) std::exit(1);
      snapshot = std::move(*read);
    }));
  }
  const double read_ms = median(read_times);
  const Phase phase = prepared(snapshot);
  const double greedy_time = greedy_ms(phase, rounds);
  const bool retry = needs_alignment_retry(phase);
  std::printf("%-9s N=%u: read+validate %.3f ms, greedy %.3f ms, greedy/read %.2f, alignment retry %s\n",
              std::string(tarn_snapshot_gen::to_string(family)).c_str(), n, read_ms, greedy_time,
              greedy_time / read_ms, retry ? "yes" : "no");

  if (improve) {
    std::vector<double> times;
    ex::ImprovedSchedule improved;
    for (int r = 0; r < rounds; ++r) {
      auto initial = greedy(phase);
      times.push_back(time_ms([&] {
        improved = ex::improve_pending_schedule(phase, std::move(initial));
      }));
    }
    const double improve_ms = median(times);
    const RepairCounts counts = count_repairs(phase);
    std::printf("%-9s   improve %.3f ms = %.2f greedy runs; horizon %u -> %u (bound %u), %.*s; "
                "%zu repair calls, %zu materializations, %zu out of budget, %llu passes kept\n",
                "", improve_ms, improve_ms / greedy_time, improved.initial_horizon, improved.schedule.horizon(),
                improved.endpoint_lower_bound, static_cast<int>(improved.strategy.size()), improved.strategy.data(),
                counts.calls, counts.materializations, counts.out_of_budget, static_cast<unsigned long long>(improved.improvements));
  }
}

// The whole scheduling call (greedy, improvement, finish) of a phase.
double scheduling_ms(const ex::ExchangeScheduleSnapshot& snapshot, int rounds) {
  std::vector<double> times;
  for (int r = 0; r < rounds; ++r) {
    times.push_back(time_ms([&] {
      auto phase = ex::schedule_exchange_problem_with_priority(snapshot.tile_count, snapshot.phases.front(),
                                                               ex::Priority::Combined);
      if (!phase) std::exit(1);
    }));
  }
  return median(times);
}

void growth_figures(Family family, std::uint32_t n, int rounds, bool improve) {
  if (improve) {
    const double half_ms = scheduling_ms(snapshot_of(family, 736, n), rounds);
    const double full_ms = scheduling_ms(snapshot_of(family, 1472, 2 * n), rounds);
    std::printf("%-9s scheduling call 2N/N: %.2f at constant density (%u on 736 tiles %.3f ms, %u on 1472 %.3f ms)\n",
                std::string(tarn_snapshot_gen::to_string(family)).c_str(), full_ms / half_ms, n, half_ms, 2 * n,
                full_ms);
  }
  const Phase half = prepared(snapshot_of(family, 736, n));
  const Phase full = prepared(snapshot_of(family, 1472, 2 * n));
  const Phase dense = prepared(snapshot_of(family, 1472, n));
  const Phase denser = prepared(snapshot_of(family, 1472, 2 * n));
  const double half_ms = greedy_ms(half, rounds);
  const double full_ms = greedy_ms(full, rounds);
  const double dense_ms = greedy_ms(dense, rounds);
  const double denser_ms = greedy_ms(denser, rounds);
  std::printf("%-9s greedy 2N/N: %.2f at constant density (%u on 736 tiles %.3f ms, %u on 1472 %.3f ms), "
              "%.2f at doubled density\n",
              std::string(tarn_snapshot_gen::to_string(family)).c_str(), full_ms / half_ms, n, half_ms, 2 * n,
              full_ms, denser_ms / dense_ms);
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 5;
  std::uint32_t n = 20000;
  bool improve = false;
  std::vector<Family> families;
  int positional = 0;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--improve") == 0) {
      improve = true;
    } else if (std::strcmp(argv[i], "--family") == 0 && i + 1 < argc) {
      const auto family = tarn_snapshot_gen::parse_family(argv[++i]);
      if (!family) {
        std::fprintf(stderr, "unknown family %s\n", argv[i]);
        return 2;
      }
      families.push_back(*family);
    } else if (positional == 0) {
      rounds = std::atoi(argv[i]);
      ++positional;
    } else {
      n = static_cast<std::uint32_t>(std::atoi(argv[i]));
    }
  }
  if (families.empty()) families = {Family::Mix, Family::Halo, Family::Broadcast, Family::Hazard, Family::AllToAll};

  for (const Family family : families) family_figures(family, n, rounds, improve);
  for (const Family family : families) growth_figures(family, n / 2, rounds, improve);

  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("peak memory (whole process): %.1f MiB\n", static_cast<double>(usage.ru_maxrss) / 1024.0);
  return 0;
}
