// The schedule cache: the shape fingerprint, normalized rows, when a recorded
// recipe is replayed and when the full width selection runs instead, and the
// recipes it keeps per phase.
#include "codegen/exchange/reuse/cache.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "captured_log.h"
#include "codegen/exchange/scheduling.h"
#include "codegen/exchange/check/validation.h"
#include "codegen/exchange/improvement/widths.h"
#include "codegen/pending_fixtures.h"
#include "codegen/scheduler_fixtures.h"
#include "exchange/words.h"
#include "runtime/siphash.h"
#include "tools/snapshot_gen/generator.h"

namespace {

using namespace tarn_codegen::exchange;
using namespace tarn_codegen::exchange::reuse;
using problem_test::pending;
using scheduler_test::transfer;
using test_support::CapturedLog;

// The one-word row expected for a tile that has no program. Every tile of an empty phase records
// it, and it is also what normalized_rows gives such a tile.
constexpr auto kWord32 = ExchangeItemWidth::Word32;
constexpr auto kPaired64 = ExchangeItemWidth::Paired64;
constexpr std::uint32_t kReturn = 0x43a00000;

// Hashes a byte list with siphash13, the hash shape_fingerprint is expected to match, so a test
// can state a fingerprint by the bytes it covers.
std::uint64_t siphash_of(std::span<const std::uint8_t> bytes) {
  return tarn_runtime::siphash13(std::as_bytes(bytes));
}

// ---------------------------------------------------------------------------
// Shape fingerprint.

TEST(ShapeFingerprint, HashesTheListedBytes) {
  std::vector<PendingTransfer> transfers = {
      pending(1, {0x1000, 0x2000}, {{2, 0x3000}, {3, 0x4000}}, 8),
      pending(5, {0x1004}, {{0, 0x5000}}, 3),
  };
  // Integers are written low byte first. A 2-byte tile count (6) and an 8-byte transfer count (2)
  // come first. Each transfer then adds a 2-byte source, 4-byte words, 8-byte counts of source
  // addresses and of destinations, and a 2-byte tile per destination. The second transfer
  // therefore reads 5, 3, 1, 1 and tile 0.
  const std::uint8_t bytes[] = {
      0x06, 0x00,                                      // tile count
      0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // transfers
      0x01, 0x00,                                      // source
      0x08, 0x00, 0x00, 0x00,                          // words
      0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // source addresses
      0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // destinations
      0x02, 0x00, 0x03, 0x00,                          // their tiles
      0x05, 0x00,                                      //
      0x03, 0x00, 0x00, 0x00,                          //
      0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  //
      0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  //
      0x00, 0x00,                                      //
  };
  const std::uint64_t expected = siphash_of(bytes);
  EXPECT_EQ(shape_fingerprint(6, transfers), expected);

  // Addresses, widths, partners and values are not part of the shape.
  std::vector<PendingTransfer> moved = transfers;
  // Everything changed below is left out of the hashed bytes, so the fingerprint must not move. A
  // changed width or partner is therefore not caught by the shape alone.
  moved[0].source_addresses = {0x9000, 0x9100};
  moved[0].destinations[1].address = 0x7000;
  moved[0].width = kPaired64;
  moved[0].partner = 0;
  moved[1].value = 9;
  moved[1].value_part = 1;
  EXPECT_EQ(shape_fingerprint(6, moved), expected);

  // With no transfers only the tile count and a zero transfer count are hashed. 260 is 0x0104,
  // written as 0x04, 0x01, followed by eight zero bytes.
  const std::uint8_t empty[] = {0x04, 0x01, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(shape_fingerprint(260, {}), siphash_of(empty));
}

TEST(ShapeFingerprint, EveryShapeFieldCounts) {
  const std::vector<PendingTransfer> base = {pending(1, {0x1000, 0x2000}, {{2, 0x3000}, {3, 0x4000}}, 8),
                                             pending(5, {0x1004}, {{0, 0x5000}}, 3)};
  const std::uint64_t fingerprint = shape_fingerprint(6, base);
  // Each change alters exactly one field the shape covers. Swapping destinations or transfers also
  // counts, so the fingerprint follows sequences, not sets.
  const std::vector<std::pair<const char*, void (*)(std::vector<PendingTransfer>&)>> changes = {
      {"source", [](auto& t) { t[1].source = 4; }},
      {"words", [](auto& t) { t[0].words = 10; }},
      {"one more source address", [](auto& t) { t[1].source_addresses.push_back(0x2000); }},
      {"one more destination", [](auto& t) { t[1].destinations.push_back({4, 0x5000}); }},
      {"destination tile", [](auto& t) { t[0].destinations[1].tile = 4; }},
      {"destination order", [](auto& t) { std::swap(t[0].destinations[0], t[0].destinations[1]); }},
      {"transfer order", [](auto& t) { std::swap(t[0], t[1]); }},
      {"one transfer less", [](auto& t) { t.pop_back(); }},
  };
  for (const auto& [name, change] : changes) {
    // A fresh copy of the base for each change, so the changes never add up.
    std::vector<PendingTransfer> changed = base;
    change(changed);
    EXPECT_NE(shape_fingerprint(6, changed), fingerprint) << name;
  }
  EXPECT_NE(shape_fingerprint(7, base), fingerprint) << "tile count";
}

// ---------------------------------------------------------------------------
// Normalized rows.

ExchangeScheduleProblem moved_by(ExchangeScheduleProblem problem, std::uint32_t delta) {
  // Every source and destination address moves by the same delta while tiles, words and order
  // stay. The shape fingerprint is unchanged, and only what depends on the addresses themselves,
  // such as alignment or overlap, can change.
  for (auto& t : problem.transfers) {
    for (auto& a : t.source_addresses) a += delta;
    for (auto& d : t.destinations) d.address += delta;
  }
  return problem;
}

// Tile 5 of six takes no part.
const ExchangeScheduleProblem kSmallPhase{
    7,
    {transfer(0, {0x10000}, {{2, 0x50000}, {3, 0x50000}}, 40), transfer(4, {0x10000}, {{1, 0x50000}}, 20),
     transfer(2, {0x20000}, {{0, 0x60000}}, 12)}};

TEST(NormalizedRows, ProgramsWithAddressesCleared) {
  std::vector<std::vector<std::uint32_t>> rows_of_first;
  std::vector<std::optional<std::vector<std::uint32_t>>> programs_of_first;
  for (const std::uint32_t delta : {0u, 0x1000u}) {
    // Prepared for 6 tiles, so tile 5 of the fixture has nothing to do.
    const PreparedPhase phase = scheduler_test::prepare(moved_by(kSmallPhase, delta), 6);
    auto schedule = optimize_pending_schedule(phase);
    ASSERT_TRUE(schedule);
    const auto rows = normalized_rows(schedule->schedule);
    ASSERT_TRUE(rows) << rows.error().message();
    const auto finished = schedule->schedule.finish().value();
    ASSERT_EQ(rows->size(), 6u);
    for (std::size_t tile = 0; tile < 6; ++tile) {
      const auto& program = finished.programs[tile];
      // A tile with no program is compared against the one-word row kReturn.
      const std::vector<std::uint32_t> words = program ? *program : std::vector<std::uint32_t>{kReturn};
      EXPECT_EQ((*rows)[tile], tarn_exchange::normalized_exchange_address_words(words)) << tile;
      // Normalizing clears address fields in place, so a row has as many words as its program.
      EXPECT_EQ((*rows)[tile].size(), words.size()) << tile;
    }
    EXPECT_FALSE(finished.programs[5]);
    EXPECT_EQ((*rows)[5], std::vector<std::uint32_t>{kReturn});
    if (delta == 0) {
      rows_of_first = *rows;
      programs_of_first = finished.programs;
    } else {
      // Moved buffers change the programs but not their normalized rows.
      EXPECT_NE(finished.programs, programs_of_first);
      EXPECT_EQ(*rows, rows_of_first);
    }
  }
}

// ---------------------------------------------------------------------------
// The cache.

constexpr std::string_view kReuseEvents = "tarn_codegen::exchange::reuse=debug";

// The single INFO line a replay logs, with the phase as its only field.
std::string reused_event(std::uint32_t phase) {
  return R"("level":"INFO","target":"tarn_codegen::exchange::reuse",)"
         R"("message":"reused exchange optimization after validating relocated rows","fields":{"phase":)" +
         std::to_string(phase) + "}}";
}

// The result pairs the problem as scheduled, with any widths the cache chose, and the physical
// phase. The log holds what the reuse target logged at debug level during the call.
struct Outcome {
  std::expected<std::pair<ExchangeScheduleProblem, PhysicalExchangePhase>, ExchangeLoweringError> result;
  std::string log;
};

Outcome schedule(ExchangeScheduleCache& cache, std::uint16_t tile_count, const ExchangeScheduleProblem& problem) {
  // Created before the call and read after it, so the log holds only this call's events.
  const CapturedLog log(kReuseEvents);
  auto result = cache.schedule_problem(tile_count, problem);
  return {std::move(result), log.text()};
}

void expect_replayed(const Outcome& outcome, std::uint32_t phase) {
  ASSERT_TRUE(outcome.result) << outcome.result.error().message();
  const PhysicalExchangePhase& scheduled = outcome.result->second;
  EXPECT_TRUE(scheduled.reused);
  EXPECT_EQ(scheduled.improvements, 0u);
  // A replay runs no improvement rounds, so the horizon stays the initial one.
  EXPECT_EQ(scheduled.initial_horizon, scheduled.horizon);
  // Exactly one line: the reuse event and nothing else.
  EXPECT_EQ(std::ranges::count(outcome.log, '\n'), 1) << outcome.log;
  EXPECT_NE(outcome.log.find(reused_event(phase)), std::string::npos) << outcome.log;
}

void expect_full_path(const Outcome& outcome) {
  ASSERT_TRUE(outcome.result) << outcome.result.error().message();
  EXPECT_FALSE(outcome.result->second.reused);
  // The full path logs nothing under the reuse target: a miss is silent.
  EXPECT_EQ(outcome.log, "");
}

// Schedules `problem` on a miss and returns the recipe stored for it.
std::shared_ptr<const ScheduleRecipe> record(ExchangeScheduleCache& cache, std::uint16_t tile_count,
                                             const ExchangeScheduleProblem& problem) {
  expect_full_path(schedule(cache, tile_count, problem));
  auto recipe = cache.recipe(problem.phase);
  EXPECT_TRUE(recipe);
  return recipe;
}

// Tile 0 to the pair of tiles 2 and 3 is far shorter paired; the others
// cannot pair (one destination).
const ExchangeScheduleProblem kPairable{
    7,
    {transfer(0, {0x10000}, {{3, 0x50000}, {45, 0x58000}, {2, 0x50000}, {44, 0x58000}}, 1000),
     transfer(4, {0x20000}, {{6, 0x60000}}, 40), transfer(6, {0x20000}, {{5, 0x60000}}, 24)}};

TEST(ExchangeScheduleCache, SecondCallReplaysTheRecipe) {
  ExchangeScheduleCache cache;
  const Outcome first = schedule(cache, 48, kPairable);
  expect_full_path(first);
  // Recipes are kept per phase id, here 7.
  const auto recipe = cache.recipe(7);
  ASSERT_TRUE(recipe);
  // One width per transfer, in the problem's order: only the four-destination transfer is paired.
  EXPECT_EQ(recipe->widths, (std::vector{kPaired64, kWord32, kWord32}));
  // The fingerprint covers the transfers converted for 48 tiles, not the problem as given.
  EXPECT_EQ(recipe->fingerprint, shape_fingerprint(48, pending_from_problem(kPairable, 48).value()));
  // The converted transfer is handed back paired, its destinations by pair.
  const ExchangeScheduleTransfer& converted = first.result->first.transfers[0];
  EXPECT_EQ(converted.width, kPaired64);
  // Input order 3, 45, 2, 44 is regrouped so each pair's tiles are adjacent, in the order the
  // pairs first appear: 3 and 2, then 45 and 44.
  EXPECT_EQ(converted.destinations,
            (DestinationList{{3, 0x50000}, {2, 0x50000}, {45, 0x58000}, {44, 0x58000}}));

  const Outcome second = schedule(cache, 48, kPairable);
  expect_replayed(second, 7);
  // The very same recipe object is kept, compared by pointer.
  EXPECT_EQ(cache.recipe(7), recipe);
  EXPECT_EQ(second.result->first.transfers, first.result->first.transfers);
  EXPECT_EQ(second.result->second.programs, first.result->second.programs);
  EXPECT_EQ(second.result->second.horizon, first.result->second.horizon);
  EXPECT_EQ(second.result->second.endpoint_lower_bound, first.result->second.endpoint_lower_bound);
}

TEST(ExchangeScheduleCache, RelocationKeepsPairedRecipeOnlyWhenAlignmentSurvives) {
  ExchangeScheduleCache cache;
  const auto recipe = record(cache, 48, kPairable);
  ASSERT_TRUE(recipe);

  // By 16 bytes every paired address stays 8-byte aligned.
  const Outcome by16 = schedule(cache, 48, moved_by(kPairable, 16));
  expect_replayed(by16, 7);
  EXPECT_EQ(cache.recipe(7), recipe);
  EXPECT_EQ(by16.result->first.transfers[0].width, kPaired64);
  EXPECT_EQ(by16.result->first.transfers[0].source_addresses[0], 0x10010u);

  // By 4 bytes the transfer no longer pairs: a silent miss, and the full
  // path's recipe takes the place of the old one.
  const Outcome by4 = schedule(cache, 48, moved_by(kPairable, 4));
  expect_full_path(by4);
  EXPECT_EQ(by4.result->first.transfers[0].width, kWord32);
  const auto replaced = cache.recipe(7);
  ASSERT_TRUE(replaced);
  // A new recipe object, with every transfer in the ordinary width.
  EXPECT_NE(replaced, recipe);
  EXPECT_EQ(replaced->widths, (std::vector{kWord32, kWord32, kWord32}));

  // At the same delta the replacement recipe now replays.
  expect_replayed(schedule(cache, 48, moved_by(kPairable, 4)), 7);
  EXPECT_EQ(cache.recipe(7), replaced);
}

// Tile 1 sends 40 words from 0x10000 (transfer 0) and receives `words`
// words at `received` (transfer 1).
ExchangeScheduleProblem tile_1_sends_and_receives(std::uint32_t received, std::uint32_t words) {
  // Transfer 0 has tile 1 read 40 words at 0x10000. Transfer 1 writes `words` words into tile 1 at
  // `received`.
  return {7, {transfer(1, {0x10000}, {{2, 0x50000}}, 40), transfer(3, {0x20000}, {{1, received}}, words)}};
}

// Moved onto the bytes that transfer 0 reads, transfer 1 must come after it.
ExchangeScheduleProblem reader_then_writer(std::uint32_t written) { return tile_1_sends_and_receives(written, 200); }

TEST(ExchangeScheduleCache, RecordedOrderThatIsNoLongerTopologicalIsLoggedAndReplaced) {
  ExchangeScheduleCache cache;
  // At 0x60000 the two transfers share no byte, so either order is valid.
  const auto recipe = record(cache, 4, reader_then_writer(0x60000));
  ASSERT_TRUE(recipe);
  ASSERT_EQ(recipe->order, (std::vector<std::uint32_t>{1, 0})) << "the fixture needs transfer 1 placed first";

  // At 0x10000 the 200 words written cover the 160 bytes transfer 0 reads, so transfer 0 must come
  // first. The recorded order 1, 0 breaks that.
  const Outcome moved = schedule(cache, 4, reader_then_writer(0x10000));
  ASSERT_TRUE(moved.result) << moved.result.error().message();
  EXPECT_FALSE(moved.result->second.reused);
  // Unlike a silent miss, this failure leaves one DEBUG line naming the phase and the invariant
  // that failed.
  EXPECT_EQ(std::ranges::count(moved.log, '\n'), 1) << moved.log;
  EXPECT_NE(moved.log.find(R"("level":"DEBUG","target":"tarn_codegen::exchange::reuse",)"
                           R"("message":"exchange choices require reoptimization after placement",)"
                           R"("fields":{"phase":7,"error":"exchange-schedule invariant failed: )"
                           R"(exchange order is not a topological permutation"}})"),
            std::string::npos)
      << moved.log;
  const auto replaced = cache.recipe(7);
  ASSERT_NE(replaced, recipe);
  // The full path's recipe puts the reader first.
  EXPECT_EQ(replaced->order, (std::vector<std::uint32_t>{0, 1}));
  expect_replayed(schedule(cache, 4, reader_then_writer(0x10000)), 7);
}

// In another 16 KiB memory element than the one tile 1 sends from, the
// receive runs at the same time as the send; moved into the sending element
// (no byte in common, so no dependency) it must wait, and the rows of the
// recorded order no longer match.
ExchangeScheduleProblem send_while_receiving(std::uint32_t received) { return tile_1_sends_and_receives(received, 40); }

TEST(ExchangeScheduleCache, ReplayWithOtherRowsIsASilentMiss) {
  ExchangeScheduleCache cache;
  // 0x20000 is element 8 (0x20000 / 0x4000), while tile 1 sends from element 4.
  const auto recipe = record(cache, 4, send_while_receiving(0x20000));
  ASSERT_TRUE(recipe);

  // 0x10800 is in element 4 with the send, but past the 160 bytes (0x10000 to 0x1009F) that are
  // read, so there is no dependency. The receive must simply wait.
  const ExchangeScheduleProblem moved = send_while_receiving(0x10800);
  const auto transfers = pending_from_problem(moved, 4).value();
  // Replaying directly succeeds but gives nothing: the rows disagree, which is a miss and not an
  // error.
  const auto replayed = recipe->replay(phase_topology(4).value(), transfers, 4);
  ASSERT_TRUE(replayed) << replayed.error().message();
  EXPECT_FALSE(*replayed);

  const Outcome outcome = schedule(cache, 4, moved);
  expect_full_path(outcome);
  ASSERT_NE(cache.recipe(7), recipe);
  EXPECT_NE(cache.recipe(7)->rows, recipe->rows);
  expect_replayed(schedule(cache, 4, moved), 7);
}

TEST(ExchangeScheduleCache, OtherShapeTakesTheFullPathSilently) {
  const std::vector<std::pair<const char*, void (*)(ExchangeScheduleProblem&)>> changes = {
      {"one more destination", [](auto& p) { p.transfers[1].destinations.push_back({7, 0x60000}); }},
      {"other word count", [](auto& p) { p.transfers[2].words = 26; }},
      {"other source tile", [](auto& p) { p.transfers[1].source = 8; }},
  };
  for (const auto& [name, change] : changes) {
    SCOPED_TRACE(name);
    // A fresh cache for each change, so every case starts from the recipe of kPairable alone.
    ExchangeScheduleCache cache;
    const auto recipe = record(cache, 48, kPairable);
    ASSERT_TRUE(recipe);
    ExchangeScheduleProblem changed = kPairable;
    change(changed);
    expect_full_path(schedule(cache, 48, changed));
    ASSERT_NE(cache.recipe(7), recipe);
    // The replacing recipe carries the changed problem's fingerprint.
    EXPECT_EQ(cache.recipe(7)->fingerprint, shape_fingerprint(48, pending_from_problem(changed, 48).value()));
  }
}

TEST(ExchangeScheduleCache, PhasesKeepTheirOwnRecipes) {
  ExchangeScheduleCache cache;
  ExchangeScheduleProblem other = kSmallPhase;
  // kSmallPhase's transfers under phase 8, next to phase 7's recipe.
  other.phase = 8;
  const auto seventh = record(cache, 48, kPairable);
  ASSERT_TRUE(seventh);
  const auto eighth = record(cache, 48, other);
  ASSERT_TRUE(eighth);
  EXPECT_EQ(cache.recipe(7), seventh);
  EXPECT_NE(eighth, seventh);

  expect_replayed(schedule(cache, 48, kPairable), 7);
  expect_replayed(schedule(cache, 48, other), 8);
  EXPECT_EQ(cache.recipe(7), seventh);
  EXPECT_EQ(cache.recipe(8), eighth);

  // Phase 7's transfers under another phase id find no recipe.
  ExchangeScheduleProblem ninth = kPairable;
  // Same transfers as phase 7, but a new phase id misses, records its own recipe and leaves phase
  // 7's alone.
  ninth.phase = 9;
  EXPECT_TRUE(record(cache, 48, ninth));
  EXPECT_EQ(cache.recipe(7), seventh);
}

TEST(ExchangeScheduleCache, RejectedCaptures) {
  ExchangeScheduleProblem paired = kPairable;
  // Transfer 1 comes in already paired. The cache takes only ordinary-width transfers and chooses
  // widths itself.
  paired.transfers[1].width = kPaired64;
  paired.transfers[1].source_addresses[0] = 0x20000;
  // Each case fails before anything is recorded, so no recipe for phase 7 exists afterwards.
  const std::vector<std::tuple<const char*, std::uint16_t, ExchangeScheduleProblem, ExchangeLoweringError>> cases = {
      {"a paired transfer", 48, paired, invalid_snapshot("width selection requires an ordinary-transfer capture")},
      {"no tiles", 0, ExchangeScheduleProblem{7, {}}, invalid_snapshot("tile count 0 is outside the S1472 topology")},
      {"too many tiles", 1473, kPairable, invalid_snapshot("tile count 1473 is outside the S1472 topology")},
  };
  for (const auto& [name, tiles, problem, error] : cases) {
    ExchangeScheduleCache cache;
    const auto result = cache.schedule_problem(tiles, problem);
    ASSERT_FALSE(result) << name;
    EXPECT_EQ(result.error(), error) << name;
    EXPECT_FALSE(cache.recipe(7)) << name;
  }
}

TEST(ExchangeScheduleCache, EmptyPhase) {
  ExchangeScheduleCache cache;
  const ExchangeScheduleProblem empty{3, {}};
  const auto recipe = record(cache, 4, empty);
  ASSERT_TRUE(recipe);
  EXPECT_TRUE(recipe->widths.empty());
  EXPECT_TRUE(recipe->order.empty());
  // Every one of the four tiles is idle, so each row is the single kReturn word.
  EXPECT_EQ(recipe->rows, std::vector<std::vector<std::uint32_t>>(4, {kReturn}));
  // Tile count 4, then a zero transfer count.
  const std::uint8_t bytes[] = {0x04, 0x00, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(recipe->fingerprint, siphash_of(bytes));

  const Outcome second = schedule(cache, 4, empty);
  // Even an empty phase replays, logging the event, with a horizon of 0.
  expect_replayed(second, 3);
  EXPECT_EQ(second.result->second.horizon, 0u);
  EXPECT_EQ(cache.recipe(3), recipe);
}

// A 28-word loopback from tile 1 to tiles 1 to 3 cannot be encoded, and
// cannot be paired either.
TEST(ExchangeScheduleCache, FailedCallKeepsThePreviousRecipe) {
  ExchangeScheduleCache cache;
  const auto recipe = record(cache, 48, kPairable);
  ASSERT_TRUE(recipe);

  ExchangeScheduleProblem failing = kPairable;
  failing.transfers.push_back(transfer(1, {0x30000}, {{1, 0x70000}, {2, 0x70000}, {3, 0x70000}}, 28));
  const Outcome failed = schedule(cache, 48, failing);
  ASSERT_FALSE(failed.result);
  // The cache hands on the scheduler's own error for the prepared phase unchanged.
  EXPECT_EQ(failed.result.error(), optimize_owned_pending(scheduler_test::prepare(failing, 48)).error());
  // A failed call stores nothing and keeps the earlier recipe.
  EXPECT_EQ(cache.recipe(7), recipe);

  ExchangeScheduleProblem paired = kPairable;
  paired.transfers[0].width = kPaired64;
  // A capture that is already paired is refused as well, again without touching the recipe.
  EXPECT_FALSE(cache.schedule_problem(48, paired));
  EXPECT_EQ(cache.recipe(7), recipe);

  expect_replayed(schedule(cache, 48, kPairable), 7);
}

// On generated phases of every family: every result checks out against the
// problem as scheduled, scheduling again replays the same programs, and
// after buffers moved the cache replays or schedules afresh, valid either way.
TEST(ExchangeScheduleCache, GeneratedPhases) {
  int replays = 0;
  int misses = 0;
  for (const auto family : tarn_snapshot_gen::kFamilies) {
    for (const std::uint16_t tiles : {8, 48}) {
      const auto snapshot = tarn_snapshot_gen::generate_snapshot(
          {.family = family, .tile_count = tiles, .transfers_per_phase = 80, .phases = 3, .seed = 3});
      ASSERT_TRUE(snapshot);
      for (const auto& problem : snapshot->phases) {
        SCOPED_TRACE(fmt::format("{} {} tiles phase {}", tarn_snapshot_gen::to_string(family), tiles, problem.phase));
        // One cache per phase, so the first call always takes the full path.
        ExchangeScheduleCache cache;
        const auto first = cache.schedule_problem(tiles, problem);
        ASSERT_TRUE(first) << first.error().message();
        EXPECT_TRUE(validate_exchange_schedule(tiles, first->first, first->second));
        const auto second = cache.schedule_problem(tiles, problem);
        ASSERT_TRUE(second) << second.error().message();
        EXPECT_TRUE(second->second.reused);
        EXPECT_EQ(second->second.programs, first->second.programs);
        // Each call may replace the recipe, so each delta is matched against what the previous
        // call left. 16 and 64 keep 8-byte alignment; 4 need not.
        for (const std::uint32_t delta : {16u, 64u, 4u}) {
          const auto moved = cache.schedule_problem(tiles, moved_by(problem, delta));
          ASSERT_TRUE(moved) << delta << ": " << moved.error().message();
          const auto valid = validate_exchange_schedule(tiles, moved->first, moved->second);
          EXPECT_TRUE(valid) << delta << ": " << valid.error().message();
          ++(moved->second.reused ? replays : misses);
        }
      }
    }
  }
  // Both a replay and a fresh schedule occurred at least once across all families.
  EXPECT_GT(replays, 0);
  EXPECT_GT(misses, 0);
}

}  // namespace
