// Independent validation of a scheduled phase: every check as a mutation of
// one correct phase, the order between checks, and the swept bus and memory
// checks against a literal reading of them.
#include "codegen/exchange/check/validation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "codegen/exchange/core/hazards.h"
#include "exchange/words.h"

namespace {

using namespace tarn_codegen::exchange;
using tarn_exchange::delay_word;
using tarn_exchange::kReturnWord;
using Kind = ExchangeActivityKind;
using Width = ExchangeItemWidth;

// Phase id given to both the problem and every phase built here. The validator reports a mismatch
// between them before any other check, as the first case shows.
constexpr std::uint32_t kPhase = 7;

// Fields go in aggregate order: source tile, source addresses, destinations (tile, address), word
// count, width. Word32 is the default, so only paired transfers spell out their width.
ExchangeScheduleTransfer transfer(std::uint16_t source, SourceAddressList sources, DestinationList destinations,
                                  std::uint32_t words, Width width = Width::Word32) {
  return {source, std::move(sources), std::move(destinations), words, width};
}

// Word count and destination count are copied from the transfer, so an activity agrees with the
// problem until a case edits it. The destination count is narrowed to 16 bits.
ExchangeActivity activity(Kind kind, std::uint32_t index, std::uint32_t start, std::uint32_t bus_end,
                          std::uint32_t end, std::uint32_t address, const ExchangeScheduleTransfer& of) {
  return {index,
          start,
          bus_end,
          end,
          address,
          of.words,
          static_cast<std::uint16_t>(of.destinations.size()),
          kind,
          of.width};
}

// The validator decodes each tile's horizon back out of its program and compares it with
// tile_horizons. A program built here therefore matches unless a case swaps it, as in "decoded
// horizon", where 39 is compared against 40.
std::vector<std::uint32_t> program_of(std::uint32_t horizon) {
  // An idle tile's program is the return word alone. EmptyPhases relies on this for tiles of
  // horizon 0.
  if (horizon == 0) return {kReturnWord};
  return {delay_word(horizon), kReturnWord};
}

// A problem and a phase that passes every check. Tile 7 is idle; tile 5 is
// the partner borrowed by the paired transfer 2.
//
//   0: tile 0 -> tile 2                 (point to point)
//   1: tile 1 -> tiles 3, 4             (multicast, two source addresses)
//   2: tile 4 -> tiles 2, 3, Paired64   (partner tile 5)
//   3: tile 0 -> tile 3                 (its send touches transfer 0's on the bus)
//   4: tile 5 -> tile 6                 (sent right after the borrowing ends)
struct Fixture {
  // Eight tiles, matching the eight activity lists below, with tile 7 left empty.
  std::uint16_t tile_count = 8;
  ExchangeScheduleProblem problem;
  PhysicalExchangePhase phase;

  Fixture() {
    problem.phase = kPhase;
    auto& t = problem.transfers;
    t.push_back(transfer(0, {0x1000}, {{2, 0x2000}}, 8));
    t.push_back(transfer(1, {0x3000, 0x3400}, {{3, 0x4000}, {4, 0x4000}}, 4));
    // The paired transfer's partner is tile 5, which is 4 ^ 1, the same pairing RandomPhase uses.
    t.push_back(transfer(4, {0x5000}, {{2, 0x6000}, {3, 0x6000}}, 16, Width::Paired64));
    t.push_back(transfer(0, {0x9000}, {{3, 0x7000}}, 4));
    t.push_back(transfer(5, {0xA000}, {{6, 0x8000}}, 4));

    phase.phase = kPhase;
    // On each tile, Send bus intervals [start, bus_end) do not overlap each other, and neither do
    // Receive bus intervals. For example, tile 0 sends on [10,20) then [20,24), which only touch.
    // Tile 4's receive ends at 24 before its send starts at 26. Tile 5 is borrowed on [26,37) and
    // sends from 37.
    phase.activities = {
        {activity(Kind::Send, 0, 10, 20, 22, 0x1000, t[0]), activity(Kind::Send, 3, 20, 24, 26, 0x9000, t[3])},
        {activity(Kind::Send, 1, 12, 16, 18, 0x3000, t[1])},
        {activity(Kind::Receive, 0, 15, 25, 27, 0x2000, t[0]), activity(Kind::Receive, 2, 30, 38, 40, 0x6000, t[2])},
        {activity(Kind::Receive, 1, 17, 21, 23, 0x4000, t[1]), activity(Kind::Receive, 3, 25, 29, 31, 0x7000, t[3]),
         activity(Kind::Receive, 2, 31, 39, 41, 0x6000, t[2])},
        {activity(Kind::Receive, 1, 18, 22, 24, 0x4000, t[1]), activity(Kind::Send, 2, 26, 34, 37, 0x5000, t[2])},
        {activity(Kind::PartnerBusy, 2, 26, 37, 37, 0x5000, t[2]), activity(Kind::Send, 4, 37, 41, 43, 0xA000, t[4])},
        {activity(Kind::Receive, 4, 42, 46, 48, 0x8000, t[4])},
        {},
    };
    // Each per-tile vector is sized to tile_count. A wrong length in any of them is among the
    // first things the validator reports.
    phase.active.assign(tile_count, false);
    phase.programs.assign(tile_count, {});
    phase.tile_horizons.assign(tile_count, 0);
    // Each value is the largest end on that tile: tile 6 ends at 48, tile 2 at 40, and idle tile 7
    // at 0. The phase horizon is therefore 48.
    const std::uint32_t horizons[] = {26, 18, 40, 41, 37, 43, 48, 0};
    for (std::uint16_t tile = 0; tile < tile_count; ++tile) {
      // A tile is active exactly when its horizon is nonzero. "active tile with horizon 0" breaks
      // this pairing.
      phase.active[tile] = horizons[tile] != 0;
      set_horizon(tile, horizons[tile]);
    }
    phase.incoming_bases.assign(tile_count, 0x2000);
    // Left empty because a standalone phase must contain no repeat patches.
    phase.repeat_patches.assign(tile_count, {});
  }

  // The tile's program and horizon, and the phase horizon with them.
  void set_horizon(std::uint16_t tile, std::uint32_t horizon) {
    phase.programs[tile] = program_of(horizon);
    phase.tile_horizons[tile] = horizon;
    // Recomputed on every call, so the phase horizon stays the maximum tile horizon even after
    // add() raises one tile.
    phase.horizon = std::ranges::max(phase.tile_horizons);
  }

  // Returns a reference so cases edit the activity in place.
  ExchangeActivity& at(std::uint16_t tile, std::size_t index) { return phase.activities[tile][index]; }

  // One more activity of transfer `index` on `tile`, its horizon raised to
  // cover it.
  void add(std::uint16_t tile, Kind kind, std::uint32_t index, std::uint32_t start, std::uint32_t bus_end,
           std::uint32_t end, std::uint32_t address) {
    // Words and destination count come from problem.transfers[index], so index must already name a
    // transfer. The horizon only rises: adding an end of 50 on tile 2 sets its horizon to 50 and
    // the phase horizon to 50.
    phase.activities[tile].push_back(activity(kind, index, start, bus_end, end, address, problem.transfers[index]));
    set_horizon(tile, std::max(phase.tile_horizons[tile], end));
  }

  // Transfer `index` received on `tile` at a new address, in the problem and
  // in the activity, with the activity lasting until `end`.
  void move_receive(std::uint16_t tile, std::size_t activity_index, std::uint32_t address, std::uint32_t end) {
    ExchangeActivity& receive = at(tile, activity_index);
    // Every destination of the transfer on this tile moves. The problem and the activity keep
    // agreeing, so the receive-address check passes and only the memory-overlap check is
    // exercised.
    for (auto& destination : problem.transfers[receive.transfer].destinations) {
      if (destination.tile == tile) destination.address = address;
    }
    receive.address = address;
    receive.end = end;
  }
};

// The validator stops at its first failed check, so one string captures the whole outcome: "ok" or
// that first message.
std::string outcome(const Fixture& f) {
  const auto result = validate_exchange_schedule(f.tile_count, f.problem, f.phase);
  return result ? "ok" : result.error().message();
}

// Most messages carry this prefix. The out-of-range tile and non-encodable program messages do
// not.
std::string invariant(const std::string& message) { return "exchange-schedule invariant failed: " + message; }

// `change` is applied to a fresh Fixture, and `expected` is the full message or "ok".
struct Case {
  const char* name;
  std::function<void(Fixture&)> change;
  std::string expected;
};

// The case's name in the test log, in place of a dump of its bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class Mutation : public testing::TestWithParam<Case> {};

TEST_P(Mutation, GivesTheFirstBrokenCheck) {
  // A new Fixture per case keeps mutations from leaking between cases.
  Fixture f;
  GetParam().change(f);
  EXPECT_EQ(outcome(f), GetParam().expected);
}

// The cases follow the validator's check order. Cases with several mutations pin down which check
// runs first.
const Case kCases[] = {
    {"correct phase", [](Fixture&) {}, "ok"},

    // Phase-level checks.
    {"phase id wins over everything",
     [](Fixture& f) {
       // Four faults at once; only the phase id is reported.
       f.phase.phase = 8;
       f.phase.tile_horizons.pop_back();
       f.phase.repeat_patches[0].push_back({});
       f.phase.horizon = 1;
     },
     invariant("phase id 8 differs from snapshot phase 7")},
    {"active short", [](Fixture& f) { f.phase.active.pop_back(); },
     invariant("phase 7 has 7 active entries for 8 tiles")},
    {"active long", [](Fixture& f) { f.phase.active.push_back(false); },
     invariant("phase 7 has 9 active entries for 8 tiles")},
    {"programs short", [](Fixture& f) { f.phase.programs.pop_back(); },
     invariant("phase 7 has 7 programs entries for 8 tiles")},
    {"incoming bases short", [](Fixture& f) { f.phase.incoming_bases.pop_back(); },
     invariant("phase 7 has 7 incoming bases entries for 8 tiles")},
    {"tile horizons short", [](Fixture& f) { f.phase.tile_horizons.pop_back(); },
     invariant("phase 7 has 7 tile horizons entries for 8 tiles")},
    {"activities short", [](Fixture& f) { f.phase.activities.pop_back(); },
     invariant("phase 7 has 7 activities entries for 8 tiles")},
    {"repeat patches short", [](Fixture& f) { f.phase.repeat_patches.pop_back(); },
     invariant("phase 7 has 7 repeat patches entries for 8 tiles")},
    {"first wrong vector in listed order",
     [](Fixture& f) {
       // Three vectors are wrong, yet the tile-horizons message wins. Tile horizons are checked
       // before activities and repeat patches, and the message gives the actual length 3.
       f.phase.repeat_patches.clear();
       f.phase.activities.pop_back();
       f.phase.tile_horizons.resize(3);
     },
     invariant("phase 7 has 3 tile horizons entries for 8 tiles")},
    {"repeat patch", [](Fixture& f) { f.phase.repeat_patches[3].push_back({2, {1, 2}}); },
     invariant("standalone phase 7 unexpectedly contains repeat patches")},
    {"repeat patch before horizon",
     [](Fixture& f) {
       // The patch sits on idle tile 7 while the horizon is also wrong; the repeat-patch check
       // comes before the horizon check.
       f.phase.repeat_patches[7].push_back({});
       f.phase.horizon = 47;
     },
     invariant("standalone phase 7 unexpectedly contains repeat patches")},
    {"phase horizon", [](Fixture& f) { f.phase.horizon = 47; },
     invariant("phase 7 horizon 47 differs from maximum tile horizon 48")},
    {"paired source without partner", [](Fixture& f) { f.problem.transfers[2].source = 1500; },
     "logical tile 1500 is out of range"},

    // Per-tile checks before the activities.
    {"program cut inside a SENDPICP", [](Fixture& f) { f.phase.programs[3] = {0xF0000000u}; },
     "exchange schedule is not encodable: truncated SENDPICP payload"},
    {"decoded horizon", [](Fixture& f) { f.phase.programs[2] = program_of(39); },
     invariant("phase 7 tile 2 decoded horizon 39 differs from 40")},
    {"idle tile marked active", [](Fixture& f) { f.phase.active[7] = true; },
     invariant("phase 7 tile 7 has inconsistent active state")},
    {"busy tile marked inactive", [](Fixture& f) { f.phase.active[1] = false; },
     invariant("phase 7 tile 1 has inconsistent active state")},
    {"active tile with horizon 0", [](Fixture& f) { f.set_horizon(1, 0); },
     invariant("phase 7 tile 1 has inconsistent active state")},
    {"inactive partner tile without activities",
     [](Fixture& f) {
       // Tile 5 has no activities, is inactive and has horizon 0. It is still partner to paired
       // transfer 2 from tile 4, and the expected message shows that alone makes its active state
       // inconsistent.
       f.phase.activities[5].clear();
       f.phase.active[5] = false;
       f.set_horizon(5, 0);
     },
     invariant("phase 7 tile 5 has inconsistent active state")},
    {"active partner tile without activities",
     [](Fixture& f) { f.phase.activities[5].clear(); },
     invariant("phase 7 transfer 4 has 0 send activities")},

    // Each activity.
    {"start after bus end", [](Fixture& f) { f.at(0, 0).start = 21; },
     invariant("phase 7 tile 0 transfer 0 has invalid cycle interval")},
    {"bus end after end", [](Fixture& f) { f.at(2, 1).bus_end = 41; },
     invariant("phase 7 tile 2 transfer 2 has invalid cycle interval")},
    {"end after tile horizon", [](Fixture& f) { f.at(6, 0).end = 49; },
     invariant("phase 7 tile 6 transfer 4 has invalid cycle interval")},
    {"interval before transfer index",
     [](Fixture& f) {
       // start 21 is after bus_end 20, and transfer 99 does not exist. The interval check runs
       // first, and its message names the bad index.
       f.at(0, 0).start = 21;
       f.at(0, 0).transfer = 99;
     },
     invariant("phase 7 tile 0 transfer 99 has invalid cycle interval")},
    {"missing transfer", [](Fixture& f) { f.at(0, 1).transfer = 5; },
     invariant("phase 7 tile 0 references missing transfer 5")},
    {"word count", [](Fixture& f) { f.at(3, 0).words = 5; },
     invariant("phase 7 tile 3 transfer 1 has wrong word count")},
    {"send from a later source address", [](Fixture& f) { f.at(1, 0).address = 0x3400; },
     invariant("phase 7 transfer 1 has a mismatched send activity")},
    {"send on a destination tile", [](Fixture& f) { f.at(2, 0).kind = Kind::Send; },
     invariant("phase 7 transfer 0 has a mismatched send activity")},
    {"receive at an address no destination names", [](Fixture& f) { f.at(2, 0).address = 0x2004; },
     invariant("phase 7 transfer 0 has an unexpected receive activity on tile 2")},
    {"receive at another transfer's address on this tile",
     [](Fixture& f) { f.at(4, 0).transfer = 3; },
     invariant("phase 7 transfer 3 has an unexpected receive activity on tile 4")},
    {"partner busy for an ordinary transfer", [](Fixture& f) { f.at(1, 0).kind = Kind::PartnerBusy; },
     invariant("phase 7 transfer 1 has a mismatched partner-busy activity")},
    {"width tested before the partner lookup",
     [](Fixture& f) {
       // A Word32 transfer given a partner-busy activity with a source out of range. The width
       // mismatch is reported, not the range failure a partner lookup would give.
       f.problem.transfers[0].source = 1500;
       f.at(0, 0).kind = Kind::PartnerBusy;
     },
     invariant("phase 7 transfer 0 has a mismatched partner-busy activity")},
    {"partner busy on the source tile", [](Fixture& f) { f.at(4, 1).kind = Kind::PartnerBusy; },
     invariant("phase 7 transfer 2 has a mismatched partner-busy activity")},
    {"partner busy at another address", [](Fixture& f) { f.at(5, 0).address = 0x5008; },
     invariant("phase 7 transfer 2 has a mismatched partner-busy activity")},
    {"a transfer naming one tile twice takes a receive at each address",
     [](Fixture& f) {
       // Tile 3 is named a second time at 0x4800. Receives are matched per address, so the extra
       // receive fits.
       f.problem.transfers[1].destinations.push_back({3, 0x4800});
       // [41,45) starts after tile 3's last receive bus end of 39. End 46 raises tile 3's horizon
       // but leaves the phase horizon at 48.
       f.add(3, Kind::Receive, 1, 41, 45, 46, 0x4800);
     },
     "ok"},

    // Bus intervals.
    {"overlapping send bus intervals", [](Fixture& f) { f.at(0, 1).start = 19; },
     invariant("phase 7 tile 0 has overlapping Send bus intervals")},
    {"overlapping receive bus intervals", [](Fixture& f) { f.at(3, 2).start = 28; },
     invariant("phase 7 tile 3 has overlapping Receive bus intervals")},
    {"touching receive bus intervals", [](Fixture& f) { f.at(3, 2).start = 29; }, "ok"},
    {"activity checks before bus checks",
     [](Fixture& f) {
       // The send bus intervals overlap (19 < 20) and the send address is wrong. The per-activity
       // check is reported first.
       f.at(0, 1).start = 19;
       f.at(0, 1).address = 0x9004;
     },
     invariant("phase 7 transfer 3 has a mismatched send activity")},

    // Send/receive memory overlap. Tile 4 receives transfer 1 at 0x4000 and
    // sends transfer 2 from 0x5000, one element, one after the other.
    {"receive lasting into a send of its element", [](Fixture& f) { f.at(4, 0).end = 27; },
     invariant("phase 7 tile 4 overlaps send/receive access to one SRAM element")},
    {"receive ending as the send starts", [](Fixture& f) { f.at(4, 0).end = 26; }, "ok"},
    {"overlap in time on different elements", [](Fixture& f) { f.move_receive(4, 0, 0x8000, 30); }, "ok"},
    {"overlap through a later source address",
     [](Fixture& f) {
       // The send activity still reads 0x5000, but the check covers every source address of the
       // transfer. The receive at 0x8000, lasting until 30, now overlaps the send that starts at
       // 26.
       f.problem.transfers[2].source_addresses.push_back(0x8000);
       f.move_receive(4, 0, 0x8000, 30);
     },
     invariant("phase 7 tile 4 overlaps send/receive access to one SRAM element")},
    {"receive span reaching into the send's element",
     [](Fixture& f) {
       // The receive starts below 0xC000. The expected message shows its four-word span shares an
       // element with the source address 0xC000.
       f.problem.transfers[2].source_addresses.push_back(0xC000);
       f.move_receive(4, 0, 0xBFF8, 30);
     },
     invariant("phase 7 tile 4 overlaps send/receive access to one SRAM element")},

    // Borrowed transmit intervals on tile 5.
    {"send while the tile is borrowed", [](Fixture& f) { f.at(5, 1).start = 36; },
     invariant("phase 7 tile 5 overlaps borrowed and local transmit intervals")},
    {"receive while the tile is borrowed",
     [](Fixture& f) {
       // Tile 5 receives on [30,34), inside its borrowed bus interval [26,37). This is accepted
       // because only non-receive activities count against a borrowing.
       f.problem.transfers[3].destinations.push_back({5, 0x7000});
       f.add(5, Kind::Receive, 3, 30, 34, 36, 0x7000);
     },
     "ok"},

    // Tiles in order, all checks of a tile before the next tile.
    {"late check on an earlier tile first",
     [](Fixture& f) {
       // Tile 5's borrowed overlap and tile 6's wrong decoded horizon. Tile 5 is reported: tiles
       // go in order, and each tile's checks all finish before the next tile, even though the
       // horizon check comes earlier within a tile.
       f.at(5, 1).start = 36;
       f.phase.programs[6] = program_of(47);
     },
     invariant("phase 7 tile 5 overlaps borrowed and local transmit intervals")},

    // Transfer counts, after every tile, each over all transfers in turn.
    {"no send", [](Fixture& f) { f.phase.activities[0].pop_back(); },
     invariant("phase 7 transfer 3 has 0 send activities")},
    {"two sends", [](Fixture& f) { f.add(0, Kind::Send, 0, 26, 34, 36, 0x1000); },
     invariant("phase 7 transfer 0 has 2 send activities")},
    {"no partner busy", [](Fixture& f) { f.phase.activities[5].erase(f.phase.activities[5].begin()); },
     invariant("phase 7 transfer 2 has 0 partner-busy activities, expected 1")},
    {"two partner busy", [](Fixture& f) { f.add(5, Kind::PartnerBusy, 2, 43, 45, 45, 0x5000); },
     invariant("phase 7 transfer 2 has 2 partner-busy activities, expected 1")},
    {"a transfer's own activities do not borrow from each other",
     [](Fixture& f) { f.phase.activities[5].push_back(f.at(5, 0)); },
     invariant("phase 7 transfer 2 has 2 partner-busy activities, expected 1")},
    {"destination received twice", [](Fixture& f) { f.add(2, Kind::Receive, 0, 40, 48, 50, 0x2000); },
     invariant("phase 7 transfer 0 does not have exactly one activity per destination")},
    {"destination not received", [](Fixture& f) { f.phase.activities[3].erase(f.phase.activities[3].begin()); },
     invariant("phase 7 transfer 1 does not have exactly one activity per destination")},
    {"send counts before receive counts",
     [](Fixture& f) {
       // Transfer 1 lacks a receive and transfer 3 lacks a send. Transfer 3 is reported despite
       // its higher index, because send counts are checked over all transfers before any receive
       // count.
       f.phase.activities[3].erase(f.phase.activities[3].begin());
       f.phase.activities[0].pop_back();
     },
     invariant("phase 7 transfer 3 has 0 send activities")},
    {"send counts before partner-busy counts",
     [](Fixture& f) {
       // As above, with partner-busy counts: a missing send on transfer 3 wins over transfer 2's
       // missing partner-busy.
       f.phase.activities[5].erase(f.phase.activities[5].begin());
       f.phase.activities[0].pop_back();
     },
     invariant("phase 7 transfer 3 has 0 send activities")},
};

INSTANTIATE_TEST_SUITE_P(ScheduleValidation, Mutation, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& param_info) {
                           // Test names may hold only letters, digits and underscores, so every
                           // other character becomes '_'. The cast avoids passing a negative char
                           // to isalnum. Case names must stay distinct after this replacement.
                           std::string name = param_info.param.name;
                           for (char& c : name) {
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           }
                           return name;
                         });

TEST(ScheduleValidation, EmptyPhases) {
  // With zero tiles, every per-tile vector is empty and passes its size check.
  const ExchangeScheduleProblem no_transfers{kPhase, {}};
  PhysicalExchangePhase no_tiles;
  no_tiles.phase = kPhase;
  EXPECT_TRUE(validate_exchange_schedule(0, no_transfers, no_tiles));

  const ExchangeScheduleProblem one_transfer{kPhase, {transfer(0, {0x1000}, {{1, 0x2000}}, 4)}};
  // With no tiles there are no activities at all, so the first failure is the transfer's send
  // count.
  const auto result = validate_exchange_schedule(0, one_transfer, no_tiles);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), invariant("phase 7 transfer 0 has 0 send activities"));

  PhysicalExchangePhase idle;
  idle.phase = kPhase;
  idle.active.assign(3, false);
  idle.programs.assign(3, program_of(0));
  idle.incoming_bases.assign(3, 0);
  idle.tile_horizons.assign(3, 0);
  idle.activities.assign(3, {});
  idle.repeat_patches.assign(3, {});
  // Three idle tiles pass, with their programs of horizon 0.
  EXPECT_TRUE(validate_exchange_schedule(3, no_transfers, idle));
  // A program decoding horizon 5 against tile horizon 0 is rejected.
  idle.programs[1] = program_of(5);
  EXPECT_FALSE(validate_exchange_schedule(3, no_transfers, idle));
}

// ---------------------------------------------------------------------------
// The memory-overlap and borrowed-transmit checks read literally: every send
// against every receive and every source address, every partner-busy
// activity against every activity. The validator sweeps instead; on random
// tiles crowded enough that both checks fail often, the first failure (or
// none) must be the same.

std::string literal_memory_and_borrowed_checks(const ExchangeScheduleProblem& problem,
                                               const PhysicalExchangePhase& phase) {
  // Messages are built with the same wording and prefix as the validator's, so the strings can be
  // compared directly.
  const std::string prefix = "phase " + std::to_string(problem.phase) + " tile ";
  // Tiles go in order and both checks of a tile run before the next tile, matching the validator's
  // order. A message names only the tile, so which pair fails first within a tile does not matter.
  for (std::size_t tile = 0; tile < phase.activities.size(); ++tile) {
    const auto& activities = phase.activities[tile];
    for (const ExchangeActivity& s : activities) {
      for (const ExchangeActivity& r : activities) {
        // Every ordered pair of a Send and a Receive on the same tile is tested, in whatever order
        // the list holds them.
        if (s.kind != Kind::Send || r.kind != Kind::Receive) continue;
        // Whole intervals [start, end) are compared half-open, so intervals that only touch pass.
        // For example, a receive ending at 26 against a send starting at 26 gives 26 < 26, which
        // is false.
        if (!(s.start < r.end && r.start < s.end)) continue;
        // Each source address of the send's transfer is tried, not only the address stored in the
        // activity.
        for (const std::uint32_t a : problem.transfers[s.transfer].source_addresses) {
          if (spans_share_effective_memory_element(a, s.words, r.address, r.words)) {
            return invariant(prefix + std::to_string(tile) + " overlaps send/receive access to one SRAM element");
          }
        }
      }
    }
    for (const ExchangeActivity& p : activities) {
      if (p.kind != Kind::PartnerBusy) continue;
      for (const ExchangeActivity& x : activities) {
        // A partner-busy activity conflicts on bus intervals with any send or partner-busy
        // activity of another transfer. Receives and the activity's own transfer are excluded.
        if (x.transfer != p.transfer && x.kind != Kind::Receive && x.start < p.bus_end && p.start < x.bus_end) {
          return invariant(prefix + std::to_string(tile) + " overlaps borrowed and local transmit intervals");
        }
      }
    }
  }
  return "ok";
}

// Random transfers on four tiles (two pairs). Each tile's sends and receives
// follow each other on the bus, so every check before the two under test
// passes, but whole intervals and borrowed intervals overlap freely, and
// zero-length intervals occur. Addresses sit around element boundaries,
// including spans that are empty at the top of the address space.
struct RandomPhase {
  // Problem and phase share kPhase, so the phase-id check passes.
  ExchangeScheduleProblem problem{kPhase, {}};
  PhysicalExchangePhase phase;

  explicit RandomPhase(std::mt19937& random) {
    constexpr std::uint16_t kTiles = 4;
    const auto pick = [&](std::uint32_t low, std::uint32_t high) {
      return std::uniform_int_distribution<std::uint32_t>(low, high)(random);
    };
    const std::uint32_t addresses[] = {0x0,     0x3FF0,  0x4000,   0x7FF8,   0x8000,     0x10000,   0x20000,
                                       0x7FFF0, 0x80000, 0x87FF8, 0x100000, 0xFFFFFFFC, 0xFFFFFFFF};
    const std::uint32_t word_counts[] = {1, 2, 4, 8, 64, 2048, 4100};
    const auto address = [&] { return addresses[pick(0, std::size(addresses) - 1)]; };

    phase.phase = kPhase;
    phase.activities.assign(kTiles, {});
    // Sends and receives each keep their own ready cycle per tile. Sends follow sends and receives
    // follow receives on the bus, which keeps the bus-overlap checks passing, while the two kinds
    // interleave freely.
    std::uint32_t send_ready[kTiles];
    std::uint32_t receive_ready[kTiles];
    for (std::uint16_t tile = 0; tile < kTiles; ++tile) {
      send_ready[tile] = pick(0, 4);
      receive_ready[tile] = pick(0, 4);
    }
    // A third of the steps are 0, so that starts coincide and intervals are empty.
    const auto step = [&](std::uint32_t most) { return pick(0, 2) == 0 ? 0 : pick(1, most); };
    // [start, bus end, end) from `ready` on, the next one no earlier than the bus end.
    const auto interval = [&](std::uint32_t& ready, ExchangeActivity& a) {
      // For example, with ready 3 and steps 2, 0 and 5, the interval is start 5, bus_end 5, end
      // 10, and ready becomes 5. The next activity may then start before 10, so whole intervals
      // overlap while bus intervals do not.
      a.start = ready + step(6);
      a.bus_end = a.start + step(5);
      a.end = a.bus_end + step(12);
      ready = a.bus_end;
    };

    // At least one transfer per round, at most 12.
    const std::uint32_t count = pick(1, 12);
    for (std::uint32_t index = 0; index < count; ++index) {
      ExchangeScheduleTransfer t;
      t.source = static_cast<std::uint16_t>(pick(0, kTiles - 1));
      t.width = pick(0, 1) == 0 ? Width::Paired64 : Width::Word32;
      t.words = word_counts[pick(0, std::size(word_counts) - 1)];
      // One or two source addresses. The send uses the first, which the validator requires.
      for (std::uint32_t k = pick(1, 2); k > 0; --k) t.source_addresses.push_back(address());
      for (std::uint16_t tile = 0; tile < kTiles; ++tile) {
        // Each tile other than the source becomes a destination with probability one half, so no
        // tile is named twice.
        if (tile != t.source && pick(0, 1) == 0) t.destinations.push_back({tile, address()});
      }
      // Guarantees at least one destination. source ^ 2 lies in the other pair and never equals
      // the source.
      if (t.destinations.empty()) t.destinations.push_back({static_cast<std::uint16_t>(t.source ^ 2), address()});

      // Times are zero here and filled in by interval().
      ExchangeActivity send = activity(Kind::Send, index, 0, 0, 0, t.source_addresses.front(), t);
      interval(send_ready[t.source], send);
      phase.activities[t.source].push_back(send);
      if (t.width == Width::Paired64) {
        ExchangeActivity busy = activity(Kind::PartnerBusy, index, 0, 0, 0, t.source_addresses.front(), t);
        // The borrowing starts from its own random cycle, not the partner's ready cycle, so it can
        // overlap the partner tile's sends. This local cycle is discarded afterwards.
        std::uint32_t anywhere = pick(0, 30);
        interval(anywhere, busy);
        // The partner is source ^ 1, the other tile of the same pair.
        phase.activities[t.source ^ 1].push_back(busy);
      }
      for (const auto& d : t.destinations) {
        ExchangeActivity receive = activity(Kind::Receive, index, 0, 0, 0, d.address, t);
        interval(receive_ready[d.tile], receive);
        phase.activities[d.tile].push_back(receive);
      }
      problem.transfers.push_back(std::move(t));
    }

    // Shuffling keeps the validator from depending on the order in which activities are listed.
    for (auto& list : phase.activities) std::ranges::shuffle(list, random);
    for (const auto& list : phase.activities) {
      std::uint32_t horizon = 0;
      for (const auto& a : list) horizon = std::max(horizon, a.end);
      // A tile whose activities all end at 0 still gets horizon 1, so an active tile never has
      // horizon 0.
      if (!list.empty()) horizon = std::max(horizon, 1u);
      phase.active.push_back(!list.empty());
      phase.tile_horizons.push_back(horizon);
      phase.programs.push_back(program_of(horizon));
    }
    phase.horizon = std::ranges::max(phase.tile_horizons);
    // Only the lengths of these vectors are exercised here.
    phase.incoming_bases.assign(kTiles, 0);
    phase.repeat_patches.assign(kTiles, {});
  }
};

TEST(ScheduleValidation, SweptChecksAgreeWithTheirLiteralReading) {
  // A fixed seed makes a failing round reproducible from the round number in the assertion
  // message.
  std::mt19937 random(20240611);
  int passed = 0;
  int memory = 0;
  int borrowed = 0;
  for (int round = 0; round < 4000; ++round) {
    const RandomPhase r(random);
    const std::string expected = literal_memory_and_borrowed_checks(r.problem, r.phase);
    const auto result = validate_exchange_schedule(4, r.problem, r.phase);
    const std::string actual = result ? "ok" : result.error().message();
    // ASSERT stops at the first disagreement, so the logged round is the earliest one.
    ASSERT_EQ(actual, expected) << "round " << round;
    passed += expected == "ok";
    // "SRAM" and "borrowed" each appear only in the message of their own check.
    memory += expected.find("SRAM") != std::string::npos;
    borrowed += expected.find("borrowed") != std::string::npos;
  }
  // The rounds are only worth something if every outcome is common.
  EXPECT_GT(passed, 400);
  EXPECT_GT(memory, 400);
  EXPECT_GT(borrowed, 400);
}

}  // namespace
