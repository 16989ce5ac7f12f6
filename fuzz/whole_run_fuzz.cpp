// Fuzz target: a whole run of the benchmark on the snapshot in the bytes,
// without files or timing.
//
// The snapshot is read and validated, every phase is estimated, scheduled
// under each priority and through the schedule cache (twice, the second time
// with every address moved, so that the recipe replays), and every scheduled
// phase is validated and its programs replayed over the fabric.
// Any step may fail with an error value that has a message (and a failed
// cache call keeps the recipe it had); a phase that was scheduled must pass
// validation and deliver its transfers, and scheduling the same phase twice
// must give the same result.
//
// Some inputs are legitimately slow to schedule, so the target only takes
// small ones: at most 16 tiles and the caps below. Larger inputs return at
// once, before any scheduling.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "codegen/estimate/exchange_storage.h"
#include "codegen/exchange/check/replay.h"
#include "codegen/exchange/error.h"
#include "codegen/exchange/reuse/cache.h"
#include "codegen/exchange/scheduling.h"
#include "codegen/exchange/input/snapshot_reader.h"
#include "codegen/exchange/check/validation.h"

namespace {

namespace ex = tarn_codegen::exchange;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "whole run fuzz: %s\n", what.c_str());
  std::abort();
}

constexpr std::uint16_t kMaximumTiles = 16;
constexpr std::size_t kMaximumPhases = 4;
constexpr std::size_t kMaximumTransfers = 24;  // per phase
constexpr std::uint32_t kMaximumWords = 512;   // per transfer
constexpr std::size_t kMaximumSourceAddresses = 4;

bool small_enough(const ex::ExchangeScheduleSnapshot& snapshot) {
  if (snapshot.tile_count > kMaximumTiles || snapshot.phases.size() > kMaximumPhases) return false;
  for (const auto& problem : snapshot.phases) {
    if (problem.transfers.size() > kMaximumTransfers) return false;
    for (const auto& transfer : problem.transfers) {
      if (transfer.words > kMaximumWords || transfer.source_addresses.size() > kMaximumSourceAddresses) return false;
    }
  }
  return true;
}

// A failure must say what went wrong. An Invariant error is a fault of the
// scheduler itself, never an answer to its input.
void check_failure(const ex::ExchangeLoweringError& error, std::string_view step) {
  if (error.message().empty()) fail(std::string(step) + " fails without a message: " + error.debug_string());
  if (std::holds_alternative<ex::ExchangeLoweringError::Invariant>(error.value)) {
    fail(std::string(step) + " breaks an invariant: " + error.message());
  }
}

void check_scheduled(std::uint16_t tile_count, const ex::ExchangeScheduleProblem& problem,
                     const ex::PhysicalExchangePhase& phase, std::string_view step) {
  if (phase.phase != problem.phase) fail(std::string(step) + " gives another phase id");
  if (auto valid = ex::validate_exchange_schedule(tile_count, problem, phase); !valid) {
    fail(std::string(step) + " gives a phase that fails validation: " + valid.error().debug_string());
  }
  if (auto replayed = ex::replay_exchange_phase(tile_count, problem, phase); !replayed) {
    fail(std::string(step) + " gives programs that do not deliver the transfers: " + replayed.error().render());
  }
}

// Every address moved by `by` bytes; none when one would pass 32 bits.
std::optional<ex::ExchangeScheduleProblem> relocated(const ex::ExchangeScheduleProblem& problem, std::uint32_t by) {
  ex::ExchangeScheduleProblem moved = problem;
  const auto move = [by](std::uint32_t& address) { return !__builtin_add_overflow(address, by, &address); };
  for (auto& transfer : moved.transfers) {
    for (auto& address : transfer.source_addresses) {
      if (!move(address)) return std::nullopt;
    }
    for (auto& destination : transfer.destinations) {
      if (!move(destination.address)) return std::nullopt;
    }
  }
  return moved;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto snapshot = ex::parse_snapshot(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!snapshot) {
    if (snapshot.error().message.empty()) fail("a read error without a message");
    return 0;
  }
  if (!small_enough(*snapshot)) return 0;
  if (auto valid = snapshot->validate(); !valid) {
    check_failure(valid.error(), "validation");
    return 0;
  }

  const std::uint16_t tiles = snapshot->tile_count;
  tarn_codegen::estimate::ExchangeStorageEstimator estimator(tiles);
  for (const auto& problem : snapshot->phases) {
    const auto rows = estimator.add_phase(problem);
    if (rows.size() != tiles) fail("the estimate has the wrong number of tiles");
    for (const std::uint64_t bytes : rows) {
      if (bytes < 8 || bytes % 8 != 0) fail("an estimated row is not a positive multiple of 8 bytes");
    }

    for (const ex::Priority priority :
         {ex::Priority::Combined, ex::Priority::Directional, ex::Priority::RemainingDirectional}) {
      const std::string step = "scheduling with priority " + std::string(ex::to_string(priority));
      const auto phase = ex::schedule_exchange_problem_with_priority(tiles, problem, priority);
      if (!phase) {
        check_failure(phase.error(), step);
        continue;
      }
      check_scheduled(tiles, problem, *phase, step);
      if (priority == ex::Priority::Combined) {
        const auto again = ex::schedule_exchange_problem_with_priority(tiles, problem, priority);
        if (!again || *again != *phase) fail(step + " gives another result the second time");
      }
    }

    // The second call sees every address moved, as a relocated replay does:
    // the recipe replays when the address-free rows still match.
    ex::reuse::ExchangeScheduleCache cache;
    const std::optional<ex::ExchangeScheduleProblem> moved = relocated(problem, 8 * (problem.phase % 32));
    const std::pair<const char*, const ex::ExchangeScheduleProblem*> calls[] = {
        {"the schedule cache", &problem}, {"the schedule cache's replay", moved ? &*moved : nullptr}};
    for (const auto& [step, input] : calls) {
      if (input == nullptr) break;
      const auto recipe = cache.recipe(problem.phase);
      const auto scheduled = cache.schedule_problem(tiles, *input);
      if (!scheduled) {
        check_failure(scheduled.error(), step);
        if (cache.recipe(problem.phase) != recipe) fail(std::string(step) + " fails but changes the recipe");
        break;
      }
      check_scheduled(tiles, scheduled->first, scheduled->second, step);
    }
  }
  if (estimator.totals().size() != tiles) fail("the estimator has the wrong number of tiles");
  return 0;
}
