// tarn-snapshot-gen: every family at many sizes writes snapshots that read
// back as generated and keep the snapshot rules; each family has the shape it
// is for; the bytes are a function of the options; the program's exit
// statuses, and the bundled examples are what their README commands write.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "codegen/exchange/core/hazards.h"
#include "codegen/exchange/error.h"
#include "codegen/exchange/input/snapshot_reader.h"
#include "exchange/topology.h"
#include "process.h"
#include "tools/snapshot_gen/generator.h"

// A family by its name in the test log, in place of a dump of its byte; found
// by argument-dependent lookup, so in the family's namespace.
namespace tarn_snapshot_gen {
void PrintTo(Family family, std::ostream* os) { *os << to_string(family); }
}  // namespace tarn_snapshot_gen

namespace {

namespace ex = tarn_codegen::exchange;
using tarn_snapshot_gen::Family;
using tarn_snapshot_gen::GeneratorError;
using tarn_snapshot_gen::GeneratorOptions;
using tarn_snapshot_gen::kFamilies;
using tarn_test_support::run_process;
using tarn_test_support::temp_path;

// Path of the built generator program, supplied by the build as a macro, for the tests that run it
// as a separate process.
const std::string kProgram = TARN_SNAPSHOT_GEN_BINARY;
// First address past tile memory; broken_promise rejects any span whose last byte reaches it or
// beyond.
constexpr std::uint64_t kTileMemory = 0xA0000;

// Two shapes that validation accepts but the scheduler always rejects: a
// Paired64 transfer of 4 words, whose two items' receive controls coincide,
// and a multicast that also delivers to its own sender of exactly 28 words
// from a tile whose physical id has bit 1 set, or 29 words when it is clear,
// which puts the sender's own teardown on the send's second cycle. Returns
// which one `t` is, or an empty string.
std::string never_schedules(const ex::ExchangeScheduleTransfer& t) {
  // A paired receive of 2 items, or of an odd count from 51 to 97 on some
  // receiver columns, puts two of its controls on one cycle.
  const std::uint32_t items = t.words / 2;
  // Only an even word count can be paired, and the item count is half of it. Words 4 gives 2 items
  // and is rejected. Words 102 gives 51 items, odd and inside 51..97, so it is rejected. Words 100
  // gives 50 items, even, so it passes.
  const bool unpairable = t.words % 2 == 0 && (items == 2 || (items >= 51 && items <= 97 && items % 2 == 1));
  if (t.width == ex::ExchangeItemWidth::Paired64 && unpairable) return "paired transfer of " + std::to_string(items) + " items";
  // A loopback needs at least two destinations, one of them the source tile itself; a lone
  // delivery back to the sender does not count here.
  const bool loopback = t.destinations.size() >= 2 &&
                        std::ranges::any_of(t.destinations, [&](const auto& d) { return d.tile == t.source; });
  const bool bit_1 = (tarn_exchange::standard_physical_tile(t.source) & 2) != 0;
  // The rejected length depends on bit 1 of the source's physical id. A 28-word loopback multicast
  // is flagged only when that bit is set, and a 29-word one only when it is clear.
  if (loopback && t.words == (bit_1 ? 28u : 29u)) return "loopback multicast of " + std::to_string(t.words) + " words";
  return {};
}

// The generator's promises beyond validity: every span lies in tile memory,
// no paired transfer leaves from a tile without a partner, and no transfer
// is one the scheduler always rejects. Returns the first broken promise, or
// an empty string.
std::string broken_promise(const ex::ExchangeScheduleSnapshot& snapshot) {
  // Phases and transfers are checked in order, and the first failure is returned with its phase
  // and transfer index, so a report names one concrete transfer.
  for (const auto& problem : snapshot.phases) {
    for (std::size_t i = 0; i < problem.transfers.size(); ++i) {
      const auto& t = problem.transfers[i];
      const std::string at = "phase " + std::to_string(problem.phase) + " transfer " + std::to_string(i) + ": ";
      // Each word is four bytes; computing in 64 bits keeps address plus length from wrapping
      // before the comparison with kTileMemory.
      const std::uint64_t bytes = 4ull * t.words;
      for (const std::uint64_t a : t.source_addresses) {
        if (a + bytes > kTileMemory) return at + "source span beyond tile memory";
      }
      for (const auto& d : t.destinations) {
        if (std::uint64_t{d.address} + bytes > kTileMemory) return at + "destination span beyond tile memory";
      }
      // A paired source's partner is the tile whose id differs in the lowest bit: 5 pairs with 4,
      // 6 with 7. With 7 tiles, source 6 has no partner because tile 7 does not exist.
      if (t.width == ex::ExchangeItemWidth::Paired64 && (t.source ^ 1u) >= snapshot.tile_count) {
        return at + "paired source without a partner tile";
      }
      if (const std::string shape = never_schedules(t); !shape.empty()) return at + shape;
    }
  }
  return {};
}

// One-line summary of the options, shown in scoped traces and failure messages so a failing size
// or seed can be rerun.
std::string describe(const GeneratorOptions& o) {
  std::ostringstream s;
  s << tarn_snapshot_gen::to_string(o.family) << " tiles=" << o.tile_count << " transfers=" << o.transfers_per_phase
    << " phases=" << o.phases << " seed=" << o.seed << " paired=" << o.paired_percent;
  return s.str();
}

// Generates, reads back and checks one snapshot; returns the records.
ex::ExchangeScheduleSnapshot generate_checked(const GeneratorOptions& options) {
  // Every expectation below, and every one a caller makes on the result, carries this description
  // in its failure message.
  SCOPED_TRACE(describe(options));
  const auto text = tarn_snapshot_gen::generate(options);
  EXPECT_TRUE(text.has_value());
  // On failure an empty snapshot is returned, so later checks here do not read text that was never
  // produced.
  if (!text) return {};
  const auto read = ex::parse_snapshot(*text);
  EXPECT_TRUE(read.has_value()) << read.error().message;
  if (!read) return {};
  const auto records = tarn_snapshot_gen::generate_snapshot(options);
  EXPECT_TRUE(records.has_value());
  // The two routes must agree: text written by generate, once parsed, must equal the records
  // generate_snapshot builds from the same options.
  EXPECT_TRUE(records && *read == *records) << "the text does not read back as the generated records";
  const auto valid = read->validate();
  EXPECT_TRUE(valid.has_value()) << valid.error().message();
  EXPECT_EQ(broken_promise(*read), "");
  EXPECT_EQ(read->tile_count, options.tile_count);
  EXPECT_EQ(read->phases.size(), options.phases);
  // With a single tile there is nothing to send to, so every phase is empty; otherwise each phase
  // holds exactly the requested number of transfers.
  const std::size_t expected = options.tile_count > 1 ? options.transfers_per_phase : 0;
  for (std::size_t p = 0; p < read->phases.size(); ++p) {
    // Phases are numbered from 0 in the order they appear.
    EXPECT_EQ(read->phases[p].phase, p);
    EXPECT_EQ(read->phases[p].transfers.size(), expected) << "phase " << p;
  }
  return *read;
}

// Googletest parameter names allow only letters, digits and underscores, so the dash is dropped:
// "all-to-all" becomes "alltoall".
std::string family_name(const testing::TestParamInfo<Family>& info) {
  std::string name(tarn_snapshot_gen::to_string(info.param));
  std::erase(name, '-');
  return name;
}

// Parameterised over every family in kFamilies by the instantiation below.
class EveryFamily : public testing::TestWithParam<Family> {};

TEST_P(EveryFamily, ReadsBackAsGeneratedAndKeepsTheRulesAtEverySize) {
  // The sizes cover 1 tile (no transfers), the smallest pair and odd counts (2, 3), and the top of
  // the accepted range, since 1473 is refused further down.
  for (const std::uint16_t tiles : {1, 2, 3, 16, 1471, 1472}) {
    for (const std::uint32_t transfers : {1u, 7u, 300u}) {
      // Paired_percent 50 exercises both widths in one snapshot.
      GeneratorOptions options{.family = GetParam(), .tile_count = tiles, .transfers_per_phase = transfers,
                               .phases = 2, .seed = 11, .paired_percent = 50};
      generate_checked(options);
    }
  }
}

// Many transfers on few tiles fill the memory areas, so buffers start over.
TEST_P(EveryFamily, CrowdedPhasesKeepTheRules) {
  // 3000 transfers on 2, 5 or 16 tiles overrun the send and receive areas many times over, which
  // exercises the wrap-around of buffer placement.
  for (const std::uint16_t tiles : {2, 5, 16}) {
    generate_checked({.family = GetParam(), .tile_count = tiles, .transfers_per_phase = 3000, .phases = 1, .seed = 3,
                      .paired_percent = 50});
  }
}

// The output bytes must be a pure function of the options: two calls agree exactly, and changing
// only the seed changes the bytes.
TEST_P(EveryFamily, SameSeedSameBytesOtherSeedOtherBytes) {
  GeneratorOptions options{.family = GetParam(), .tile_count = 16, .transfers_per_phase = 100, .phases = 2, .seed = 5};
  const auto first = tarn_snapshot_gen::generate(options);
  const auto again = tarn_snapshot_gen::generate(options);
  ASSERT_TRUE(first && again);
  EXPECT_EQ(*first, *again);
  options.seed = 6;
  const auto other = tarn_snapshot_gen::generate(options);
  ASSERT_TRUE(other);
  EXPECT_NE(*first, *other);
}

// A phase depends on the options and its index only, not on how many follow.
TEST_P(EveryFamily, PhaseDoesNotDependOnThePhaseCount) {
  GeneratorOptions options{.family = GetParam(), .tile_count = 40, .transfers_per_phase = 60, .phases = 1, .seed = 9};
  const auto one = tarn_snapshot_gen::generate_snapshot(options);
  options.phases = 3;
  const auto three = tarn_snapshot_gen::generate_snapshot(options);
  ASSERT_TRUE(one && three);
  EXPECT_EQ(one->phases[0], three->phases[0]);
  // The phases must also differ from one another, so the equality above shows the first phase is
  // independent of the count, not that all phases are the same.
  EXPECT_NE(three->phases[0].transfers, three->phases[1].transfers);
}

// Every generated phase must schedule, so that benchmarks measure scheduling
// rather than failures: no family writes a transfer the scheduler always
// rejects, and the paired family writes no 4-word transfer at all, as width
// selection may turn an ordinary one into a paired one. The shapes are rare,
// so this looks at many transfers.
TEST_P(EveryFamily, WritesNoTransferTheSchedulerAlwaysRejects) {
  // Each family is run at 5 tile counts × 3 seeds × 2 percents, with 2000 transfers in each of 2
  // phases, so rare shapes get many chances to appear. Percent 0 and 100 are the two ends of width
  // selection.
  for (const std::uint16_t tiles : {2, 3, 16, 64, 1472}) {
    for (const std::uint64_t seed : {1, 2, 3}) {
      for (const std::uint32_t paired_percent : {0u, 100u}) {
        const GeneratorOptions options{.family = GetParam(), .tile_count = tiles, .transfers_per_phase = 2000,
                                       .phases = 2, .seed = seed, .paired_percent = paired_percent};
        SCOPED_TRACE(describe(options));
        const auto snapshot = tarn_snapshot_gen::generate_snapshot(options);
        ASSERT_TRUE(snapshot);
        for (const auto& problem : snapshot->phases) {
          for (std::size_t i = 0; i < problem.transfers.size(); ++i) {
            const auto& t = problem.transfers[i];
            ASSERT_EQ(never_schedules(t), "") << "phase " << problem.phase << " transfer " << i;
            if (GetParam() == Family::Paired) {
              // Unlike never_schedules, which allows a 4-word transfer written as ordinary width,
              // the paired family forbids 4 words at any width.
              ASSERT_NE(t.words, 4u) << "phase " << problem.phase << " transfer " << i;
            }
          }
        }
      }
    }
  }
}

// Generates one suite instance per entry of kFamilies, named by family_name.
INSTANTIATE_TEST_SUITE_P(SnapshotGen, EveryFamily, testing::ValuesIn(kFamilies), family_name);

TEST(SnapshotGen, RandomOptionsAlwaysGiveValidSnapshots) {
  // A fixed seed makes the sequence of random options the same on every run, so a failing
  // combination can be reproduced.
  std::mt19937_64 random(20240611);
  for (int run = 0; run < 60; ++run) {
    GeneratorOptions options;
    options.family = kFamilies[random() % kFamilies.size()];
    // Small tile counts, where the corner cases are, half of the time.
    options.tile_count = static_cast<std::uint16_t>(random() % 2 == 0 ? 1 + random() % 12 : 1 + random() % 1472);
    // Transfers range over 0..399 and phases over 0..3, so empty snapshots and empty phases are
    // included; paired_percent covers its whole accepted range 0..100.
    options.transfers_per_phase = static_cast<std::uint32_t>(random() % 400);
    options.phases = static_cast<std::uint32_t>(random() % 4);
    options.seed = random();
    options.paired_percent = static_cast<std::uint32_t>(random() % 101);
    generate_checked(options);
  }
}

TEST(SnapshotGen, OptionsOutOfRangeAreRefusedBeforeAnyOutput) {
  // Each set of options is one step outside its accepted range: zero tiles, 1473 tiles and 101
  // percent, with every other field at its default.
  for (const GeneratorOptions& options : {GeneratorOptions{.tile_count = 0}, GeneratorOptions{.tile_count = 1473},
                                          GeneratorOptions{.paired_percent = 101}}) {
    bool called = false;
    // The sink records whether it was ever called. Invalid options must be refused before any
    // block reaches it.
    const auto written = tarn_snapshot_gen::write_snapshot(options, [&](std::string_view) { return called = true; });
    ASSERT_FALSE(written) << describe(options);
    EXPECT_EQ(written.error().kind, GeneratorError::Kind::InvalidOptions);
    EXPECT_FALSE(called);
    EXPECT_FALSE(tarn_snapshot_gen::generate_snapshot(options));
  }
}

TEST(SnapshotGen, RefusedBlockStopsTheOutput) {
  int blocks = 0;
  // 5000 transfers in each of 20 phases on 1472 tiles make far more text than one block, so the
  // writer has more output pending when the sink refuses.
  const GeneratorOptions options{.family = Family::Mix, .tile_count = 1472, .transfers_per_phase = 5000, .phases = 20};
  const auto written = tarn_snapshot_gen::write_snapshot(options, [&](std::string_view) {
    ++blocks;
    return false;
  });
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().kind, GeneratorError::Kind::OutputStopped);
  // Exactly one call: after the first refusal the writer passes no further block.
  EXPECT_EQ(blocks, 1);
}

// --- What each family is for ---------------------------------------------

bool within(std::uint64_t address, std::uint32_t words, std::uint64_t low, std::uint64_t high) {
  // The span is half-open, words·4 bytes from address. For example, address 0x4FFF0 with 4 words
  // ends exactly at 0x50000 and still fits below high.
  return address >= low && address + 4ull * words <= high;
}

TEST(SnapshotGen, SendReceiveAndHazardBuffersKeepToTheirAreas) {
  for (const Family family : kFamilies) {
    const auto snapshot = generate_checked(
        {.family = family, .tile_count = 64, .transfers_per_phase = 400, .phases = 3, .seed = 2});
    for (const auto& problem : snapshot.phases) {
      for (const auto& t : problem.transfers) {
        bool apart = true;  // sources in the send area, destinations in the receive area
        bool hazard = true;  // everything in the hazard area
        for (const auto a : t.source_addresses) {
          apart = apart && within(a, t.words, 0x10000, 0x50000);
          hazard = hazard && within(a, t.words, 0x90000, 0xA0000);
        }
        for (const auto& d : t.destinations) {
          apart = apart && within(d.address, t.words, 0x50000, 0x90000);
          hazard = hazard && within(d.address, t.words, 0x90000, 0xA0000);
        }
        // Hazard transfers must lie wholly in the hazard area. Mix may use either layout for each
        // transfer. Every other family keeps sources in the send area and destinations in the
        // receive area.
        const bool expected = family == Family::Hazard ? hazard : family == Family::Mix ? apart || hazard : apart;
        ASSERT_TRUE(expected) << tarn_snapshot_gen::to_string(family) << " phase " << problem.phase;
      }
    }
  }
}

TEST(SnapshotGen, BroadcastsReachManyTilesAndSometimesTheirRoot) {
  const auto snapshot = generate_checked(
      {.family = Family::Broadcast, .tile_count = 100, .transfers_per_phase = 1000, .phases = 1, .seed = 4});
  std::size_t widest = 0;
  std::size_t loopbacks = 0;
  for (const auto& t : snapshot.phases[0].transfers) {
    widest = std::max(widest, t.destinations.size());
    // Counts transfers that also deliver back to their own source tile.
    loopbacks += static_cast<std::size_t>(std::ranges::any_of(t.destinations, [&](const auto& d) {
      return d.tile == t.source;
    }));
  }
  // With 100 tiles and 1000 transfers, at least one broadcast must reach 32 or more tiles.
  EXPECT_GE(widest, 32u);
  EXPECT_GT(loopbacks, 0u);
}

TEST(SnapshotGen, RepeatTransfersHaveSeveralDistinctSourceAddresses) {
  const auto snapshot =
      generate_checked({.family = Family::Repeat, .tile_count = 16, .transfers_per_phase = 200, .phases = 2});
  for (const auto& problem : snapshot.phases) {
    for (const auto& t : problem.transfers) {
      const std::set<std::uint32_t> distinct(t.source_addresses.begin(), t.source_addresses.end());
      EXPECT_GE(distinct.size(), 2u);
      // Equal counts show that no source address repeats within a transfer.
      EXPECT_EQ(distinct.size(), t.source_addresses.size());
    }
  }
}

TEST(SnapshotGen, GatherSendsEverythingIntoOneHotTile) {
  const auto snapshot =
      generate_checked({.family = Family::Gather, .tile_count = 50, .transfers_per_phase = 120, .phases = 3});
  for (const auto& problem : snapshot.phases) {
    // The first transfer's receiver is taken as the hot tile, and every other transfer in the
    // phase must target it.
    const auto hot = problem.transfers[0].destinations[0].tile;
    std::set<std::uint16_t> senders;
    for (const auto& t : problem.transfers) {
      ASSERT_EQ(t.destinations.size(), 1u);
      EXPECT_EQ(t.destinations[0].tile, hot);
      senders.insert(t.source);
    }
    EXPECT_EQ(senders.size(), 49u);  // 120 transfers: two full rounds of every other tile
  }
}

// One step of a ring sends exactly once from and once into every tile.
TEST(SnapshotGen, RingStepIsAPermutationOfTheTiles) {
  // Transfers equal tiles, so each phase is exactly one ring step; the seed varies with the size.
  for (const std::uint16_t tiles : {2, 3, 17, 1472}) {
    const auto snapshot = generate_checked(
        {.family = Family::Ring, .tile_count = tiles, .transfers_per_phase = tiles, .phases = 3, .seed = tiles});
    for (const auto& problem : snapshot.phases) {
      // Counts indexed by tile id; a permutation leaves every count at exactly 1.
      std::vector<int> sent(tiles), received(tiles);
      for (const auto& t : problem.transfers) {
        ASSERT_EQ(t.destinations.size(), 1u);
        ++sent[t.source];
        ++received[t.destinations[0].tile];
      }
      EXPECT_TRUE(std::ranges::all_of(sent, [](int n) { return n == 1; }));
      EXPECT_TRUE(std::ranges::all_of(received, [](int n) { return n == 1; }));
    }
  }
}

// Neighbours on the grid of ceil(sqrt(n)) columns differ by at most one row and one column.
TEST(SnapshotGen, HaloTransfersGoToGridNeighbours) {
  for (const std::uint16_t tiles : {2, 3, 16, 1471}) {
    // The loop below raises columns to ceil(sqrt(tiles)): 3 tiles give 2, 16 give 4, and 1471 give
    // 39, since 38² = 1444 < 1471 ≤ 1521.
    std::uint16_t columns = 1;
    while (columns * columns < tiles) ++columns;
    const auto snapshot = generate_checked(
        {.family = Family::Halo, .tile_count = tiles, .transfers_per_phase = 500, .phases = 1, .seed = 8});
    for (const auto& t : snapshot.phases[0].transfers) {
      ASSERT_EQ(t.destinations.size(), 1u);
      const int to = t.destinations[0].tile;
      // Tile t sits at column t % columns and row t / columns. With 4 columns, 5 → 10 moves one
      // column and one row and passes, while 5 → 7 moves two columns and fails.
      EXPECT_LE(std::abs(t.source % columns - to % columns), 1) << t.source << " -> " << to;
      EXPECT_LE(std::abs(t.source / columns - to / columns), 1) << t.source << " -> " << to;
    }
  }
}

// Groups are aligned runs of 2 to 64 tiles, and 1472 transfers never exceed
// one round: no route twice, and each receiver's blocks sit in slots of one
// block size.
TEST(SnapshotGen, AllToAllStaysWithinGroupsOneBlockPerRoute) {
  // 1472 transfers on 1472 tiles fill at most one round, so no route may repeat.
  const auto snapshot =
      generate_checked({.family = Family::AllToAll, .tile_count = 1472, .transfers_per_phase = 1472, .phases = 3});
  for (const auto& problem : snapshot.phases) {
    const std::uint32_t words = problem.transfers[0].words;
    std::set<std::pair<std::uint16_t, std::uint16_t>> routes;
    std::map<std::uint16_t, std::vector<std::uint32_t>> received;
    for (const auto& t : problem.transfers) {
      ASSERT_EQ(t.destinations.size(), 1u);
      const auto to = t.destinations[0].tile;
      EXPECT_EQ(t.words, words);
      // Both ends must lie in the same block of 64 ids: 63 → 64 fails, and 64 → 127 passes.
      EXPECT_EQ(t.source / 64, to / 64) << t.source << " -> " << to;
      // emplace reports false for a route already present, so a route that appears twice fails
      // here.
      EXPECT_TRUE(routes.emplace(t.source, to).second) << t.source << " -> " << to;
      received[to].push_back(t.destinations[0].address);
    }
    for (const auto& [tile, addresses] : received) {
      const auto lowest = *std::ranges::min_element(addresses);
      // Every address a receiver gets sits a whole number of blocks above its lowest one. With
      // 16-word blocks, the offsets must be multiples of 64 bytes.
      for (const auto a : addresses) EXPECT_EQ((a - lowest) % (4 * words), 0u) << "tile " << tile;
    }
  }
}

// Pair-friendly: what width selection can convert, whatever width is written.
TEST(SnapshotGen, PairedTransfersAreConvertibleAndOnlyTheirWidthFollowsThePercent) {
  // 4 tiles form two complete pairs, and 5 add a lone tile; 16 and 1471 cover larger even and odd
  // counts.
  for (const std::uint16_t tiles : {4, 5, 16, 1471}) {
    GeneratorOptions options{.family = Family::Paired, .tile_count = tiles, .transfers_per_phase = 300, .phases = 2};
    options.paired_percent = 0;
    const auto ordinary = generate_checked(options);
    options.paired_percent = 100;
    auto paired = generate_checked(options);
    for (std::size_t p = 0; p < paired.phases.size(); ++p) {
      for (auto& t : paired.phases[p].transfers) {
        EXPECT_EQ(t.width, ex::ExchangeItemWidth::Paired64);
        EXPECT_EQ(t.words % 2, 0u);
        // The source's partner, its id with the low bit flipped, must exist.
        EXPECT_LT(t.source ^ 1u, tiles);
        EXPECT_EQ(t.source_addresses[0] % 8, 0u);
        std::set<std::uint16_t> receivers;
        for (const auto& d : t.destinations) {
          EXPECT_EQ(d.address % 8, 0u);
          // Tiles 2k and 2k+1 form a pair, so equal halves mean the receiver is in the sender's
          // own pair.
          EXPECT_NE(d.tile / 2, t.source / 2) << "the source's own pair";
          receivers.insert(d.tile);
        }
        // Receivers come in complete pairs: if tile 6 receives, tile 7 must too.
        for (const auto r : receivers) EXPECT_TRUE(receivers.contains(r ^ 1)) << "incomplete pair at " << r;
        // Resetting the width lets the comparison below check every other field.
        t.width = ex::ExchangeItemWidth::Word32;
      }
    }
    // Equality shows paired_percent chooses only the width; addresses, sizes and routes are the
    // same at 0 and at 100 percent.
    EXPECT_EQ(paired, ordinary) << tiles << " tiles";
  }
}

// With 2 tiles the only pair is the sender's own. With 3 tiles, tile 2's partner does not exist.
// Either way no paired send has a complete receiving pair outside its own pair.
TEST(SnapshotGen, PairedFamilyWithoutTwoCompletePairsStaysOrdinary) {
  for (const std::uint16_t tiles : {2, 3}) {
    const auto snapshot = generate_checked({.family = Family::Paired, .tile_count = tiles, .transfers_per_phase = 50,
                                            .phases = 1, .paired_percent = 100});
    for (const auto& t : snapshot.phases[0].transfers) EXPECT_EQ(t.width, ex::ExchangeItemWidth::Word32);
  }
}

// Pairs (a, b), a before b, of accesses to overlapping bytes of one tile where
// at least one writes: each such pair is a dependency edge.
std::size_t dependent_pairs(const ex::ExchangeScheduleProblem& problem) {
  // A half-open byte range [start, end) on one tile, touched by one transfer, either read as a
  // source or written as a destination.
  struct Access {
    std::size_t transfer;
    std::uint16_t tile;
    std::uint64_t start;
    std::uint64_t end;
    bool write;
  };
  std::vector<Access> accesses;
  for (std::size_t i = 0; i < problem.transfers.size(); ++i) {
    const auto& t = problem.transfers[i];
    // Source spans are reads; the destination spans pushed below are writes.
    for (const auto a : t.source_addresses) accesses.push_back({i, t.source, a, a + 4ull * t.words, false});
    for (const auto& d : t.destinations) {
      accesses.push_back({i, d.tile, d.address, d.address + 4ull * t.words, true});
    }
  }
  std::set<std::pair<std::size_t, std::size_t>> edges;
  for (const auto& a : accesses) {
    for (const auto& b : accesses) {
      // Half-open ranges overlap when each starts before the other ends; two reads never conflict.
      // The set counts each ordered transfer pair once, even when several of their spans overlap.
      if (a.transfer < b.transfer && a.tile == b.tile && (a.write || b.write) && a.start < b.end && b.start < a.end) {
        edges.emplace(a.transfer, b.transfer);
      }
    }
  }
  return edges.size();
}

TEST(SnapshotGen, HazardPhasesAreRichInDependencies) {
  for (const std::uint16_t tiles : {2, 16, 1472}) {
    const auto snapshot = generate_checked(
        {.family = Family::Hazard, .tile_count = tiles, .transfers_per_phase = 200, .phases = 3, .seed = tiles});
    for (const auto& problem : snapshot.phases) {
      // Across 200 transfers, at least 100 distinct dependent pairs are required in every phase at
      // every size.
      EXPECT_GE(dependent_pairs(problem), 100u) << tiles << " tiles, phase " << problem.phase;
    }
  }
}

TEST(SnapshotGen, MixHoldsRepeatMulticastAndHazardTransfers) {
  const auto snapshot =
      generate_checked({.family = Family::Mix, .tile_count = 256, .transfers_per_phase = 500, .phases = 24});
  std::size_t repeated = 0;
  std::size_t multicast = 0;
  std::size_t hazard = 0;
  for (const auto& problem : snapshot.phases) {
    for (const auto& t : problem.transfers) {
      repeated += t.source_addresses.size() > 1;
      multicast += t.destinations.size() > 1;
      // A source address in the hazard area, which starts at 0x90000, marks a transfer laid out as
      // a hazard one.
      hazard += t.source_addresses[0] >= 0x90000;
    }
  }
  EXPECT_GT(repeated, 0u);
  EXPECT_GT(multicast, 0u);
  EXPECT_GT(hazard, 0u);
}

// --- The program -----------------------------------------------------------


TEST(SnapshotGenProgram, WritesTheLibrarySnapshotToAFileOrStandardOutput) {
  // Over a mebibyte, so the text crosses block boundaries.
  const GeneratorOptions options{.family = Family::Mix, .tile_count = 1472, .transfers_per_phase = 4000,
                                 .phases = 3, .seed = 77};
  // The expected bytes are built in this process, so the program's output can be compared with
  // them exactly.
  const auto expected = tarn_snapshot_gen::generate(options);
  ASSERT_TRUE(expected);
  // The size floor keeps the text large enough to cross several output blocks.
  ASSERT_GT(expected->size(), 1u << 21);
  const std::vector<std::string> args{"--family", "mix", "--tiles", "1472", "--transfers", "4000",
                                      "--phases", "3",   "--seed",  "77"};

  const std::string path = temp_path("file.json");
  auto with_file = args;
  // When writing to a file, the program prints nothing on standard output or standard error.
  with_file.insert(with_file.end(), {"-o", path});
  const auto to_file = run_process(kProgram, with_file);
  EXPECT_EQ(to_file.status, 0) << to_file.err;
  EXPECT_EQ(to_file.out, "");
  EXPECT_EQ(to_file.err, "");
  // EXPECT_TRUE on == instead of EXPECT_EQ avoids printing megabytes of text when the check fails.
  EXPECT_TRUE(tarn_test_support::slurp(path) == *expected);
  std::remove(path.c_str());

  auto with_dash = args;
  with_dash.insert(with_dash.end(), {"--output", "-"});
  const auto to_stdout = run_process(kProgram, with_dash);
  EXPECT_EQ(to_stdout.status, 0) << to_stdout.err;
  EXPECT_TRUE(to_stdout.out == *expected);
  // With no output option, the program writes the same bytes to standard output.
  EXPECT_EQ(run_process(kProgram, args).out, to_stdout.out) << "standard output is the default";
}

TEST(SnapshotGenProgram, NumbersAreDecimalAndDefaultsAreDocumented) {
  // "010" must parse as decimal ten, not octal eight; 0 transfers is allowed.
  const auto result = run_process(kProgram, {"--tiles", "010", "--transfers", "0"});
  EXPECT_EQ(result.status, 0) << result.err;
  // The other options keep their defaults, so there is one phase, numbered 0, with no transfers.
  EXPECT_EQ(result.out, "{\"schema_version\":3,\"tile_count\":10,\"phases\":[\n{\"phase\":0,\"transfers\":[\n]}\n]}\n");

  const auto help = run_process(kProgram, {"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.err, "");
  // Each default named in the help text must match the value the program uses, for example 1472
  // tiles and output "-".
  for (const std::string text : {"Usage: tarn-snapshot-gen [OPTIONS]", "halo,all-to-all,broadcast,ring,gather,paired,"
                                 "repeat,hazard,mix}=mix", "--tiles TILES=1472", "--transfers TRANSFERS=1000",
                                 "--phases PHASES=1", "--seed SEED=1", "--paired-percent PERCENT=0",
                                 "-o,--output PATH=-"}) {
    EXPECT_NE(help.out.find(text), std::string::npos) << text << "\n" << help.out;
  }
  const auto version = run_process(kProgram, {"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "tarn-snapshot-gen 0.1.0\n");
}

struct UsageErrorCase {
  std::vector<std::string> args;
  // A fragment that must appear in standard error, not the whole message.
  std::string message;  // part of the parser's message on standard error
};

// Names a case in the test log by its quoted arguments; it is found through argument-dependent
// lookup in the same namespace as UsageErrorCase.
void PrintTo(const UsageErrorCase& c, std::ostream* os) {
  for (const auto& a : c.args) *os << "'" << a << "' ";
}

class SnapshotGenUsageErrors : public testing::TestWithParam<UsageErrorCase> {};

TEST_P(SnapshotGenUsageErrors, ExitTwoWithTheMessageAndNoOutput) {
  const std::string path = temp_path("usage-error.json");
  // Removes any file left by an earlier run, so the final existence check sees only what this run
  // created.
  std::remove(path.c_str());
  // -o comes first, so any output the program wrongly produced would land in that file and be
  // caught.
  std::vector<std::string> args{"-o", path};
  args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
  const auto result = run_process(kProgram, args);
  EXPECT_EQ(result.status, 2) << result.err;
  EXPECT_EQ(result.out, "");
  EXPECT_NE(result.err.find(GetParam().message), std::string::npos) << result.err;
  EXPECT_NE(result.err.find("Usage: tarn-snapshot-gen [OPTIONS]"), std::string::npos) << result.err;
  EXPECT_FALSE(std::filesystem::exists(path));
}

// The cases cover values out of range; non-decimal forms such as hex, a sign, a leading space or
// an empty value; one past the 32-bit and 64-bit limits; a repeated option; a case mismatch in the
// family name; a missing value; a stray positional argument; and an unknown option.
INSTANTIATE_TEST_SUITE_P(
    SnapshotGenProgram, SnapshotGenUsageErrors,
    testing::Values(UsageErrorCase{{"--tiles", "0"}, "--tiles"}, UsageErrorCase{{"--tiles", "1473"}, "--tiles"},
                    UsageErrorCase{{"--tiles", "0x10"}, "--tiles"}, UsageErrorCase{{"--tiles", ""}, "--tiles"},
                    UsageErrorCase{{"--tiles", "-1"}, "--tiles"}, UsageErrorCase{{"--tiles", " 3"}, "--tiles"},
                    UsageErrorCase{{"--tiles", "+5"}, "--tiles"},
                    UsageErrorCase{{"--transfers", "4294967296"}, "--transfers"},
                    UsageErrorCase{{"--transfers", "1.5"}, "--transfers"},
                    UsageErrorCase{{"--phases", "1e3"}, "--phases"},
                    UsageErrorCase{{"--seed", "18446744073709551616"}, "--seed"},
                    UsageErrorCase{{"--seed", "-1"}, "--seed"},
                    UsageErrorCase{{"--seed", "1", "--seed", "2"}, "--seed"},
                    UsageErrorCase{{"--paired-percent", "101"}, "--paired-percent"},
                    UsageErrorCase{{"--family", "bogus"}, "halo,all-to-all,broadcast"},
                    UsageErrorCase{{"--family", "Halo"}, "--family"},
                    UsageErrorCase{{"--family"}, "--family"},
                    UsageErrorCase{{"snapshot.json"}, "snapshot.json"},
                    UsageErrorCase{{"--bogus"}, "--bogus"}));

struct OutputFailureCase {
  std::string path;
  std::string err;  // the start of standard error
};

// Output failures exit with 1, while usage errors exit with 2. The message names the operation,
// create or write, and the path, then the operating-system cause. /dev/full opens but fails on
// write, and a directory fails at create.
TEST(SnapshotGenProgram, OutputThatCannotBeWrittenExitsOne) {
  for (const auto& c : {
           OutputFailureCase{"/nonexistent-dir/snapshot.json",
                             "Error: create /nonexistent-dir/snapshot.json\n\nCaused by:\n    No such file or "
                             "directory (os error 2)\n"},
           OutputFailureCase{testing::TempDir(), "Error: create " + testing::TempDir() + "\n\nCaused by:\n    Is a "
                                                 "directory (os error 21)\n"},
           OutputFailureCase{"/dev/full",
                             "Error: write /dev/full\n\nCaused by:\n    No space left on device (os error 28)\n"},
       }) {
    const auto result = run_process(kProgram, {"--tiles", "16", "--transfers", "100", "-o", c.path});
    EXPECT_EQ(result.status, 1) << c.path;
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, c.err);
  }
}

// Every command in examples/README.md writes exactly the bundled file it names.
TEST(SnapshotGenProgram, BundledExamplesAreWhatTheirCommandsWrite) {
  // TARN_SOURCE_DIR is supplied by the build, so the README and the bundled files are read from
  // the source tree.
  std::ifstream readme(std::string(TARN_SOURCE_DIR) + "/examples/README.md");
  ASSERT_TRUE(readme) << "examples/README.md is missing";
  std::size_t commands = 0;
  for (std::string line; std::getline(readme, line);) {
    // Only lines that start with the program name are treated as commands.
    if (!line.starts_with("tarn-snapshot-gen ")) continue;
    ++commands;
    std::istringstream words(line.substr(std::string("tarn-snapshot-gen ").size()));
    std::vector<std::string> args;
    std::string path;
    for (std::string word; words >> word;) {
      // The word after -o becomes the path of the bundled file and is not passed to the program,
      // which therefore writes to standard output for comparison.
      if (word == "-o" && words >> path) continue;
      args.push_back(word);
    }
    // Every command must name the file it writes.
    ASSERT_FALSE(path.empty()) << line;
    const auto result = run_process(kProgram, args);
    EXPECT_EQ(result.status, 0) << line << "\n" << result.err;
    EXPECT_TRUE(result.out == tarn_test_support::slurp(std::string(TARN_SOURCE_DIR) + "/" + path)) << line;
  }
  // Requires at least one command, so a README with none cannot pass by default.
  EXPECT_GT(commands, 0u);
}

}  // namespace
