// Width selection: which transfers get a paired alternative, how its
// destinations are regrouped, and which candidate schedule is kept.
#include "codegen/exchange/improvement/widths.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "captured_log.h"
#include "codegen/exchange/scheduling.h"
#include "codegen/pending_fixtures.h"
#include "codegen/scheduler_fixtures.h"

namespace {

using namespace tarn_codegen::exchange;
using problem_test::pending;
using scheduler_test::as_vector;
using test_support::CapturedLog;
using Destinations = std::vector<ExchangeScheduleDestination>;

constexpr auto kWord32 = ExchangeItemWidth::Word32;
constexpr auto kPaired64 = ExchangeItemWidth::Paired64;

tarn_exchange::Topology topology_of(std::uint16_t tiles) { return phase_topology(tiles).value(); }

// The phase of `transfers` prepared and optimized on its own, as width
// selection does with each candidate.
std::expected<ScheduledPending, ExchangeLoweringError> optimize(const tarn_exchange::Topology& topology,
                                                                std::vector<PendingTransfer> transfers) {
  auto phase = PreparedPhase::create(topology, std::move(transfers));
  if (!phase) return std::unexpected(phase.error());
  return optimize_owned_pending(std::move(*phase));
}

std::expected<ScheduledPending, ExchangeLoweringError> select(std::uint32_t phase,
                                                              const tarn_exchange::Topology& topology,
                                                              std::vector<PendingTransfer> transfers) {
  return select_transfer_widths(phase, ConvertedPhase{topology, std::move(transfers)});
}

std::vector<std::uint16_t> tiles_of(const DestinationList& destinations) {
  std::vector<std::uint16_t> tiles;
  for (const auto& d : destinations) tiles.push_back(d.tile);
  return tiles;
}

// ---------------------------------------------------------------------------
// Alternatives.

TEST(PairedTransferAlternatives, EightWordsToOnePairBecomePaired) {
  // Logical tiles 2 and 3 are physical 64 and 66: one pair. Tile 0's partner is 1.
  PendingTransfer captured = pending(0, {0x1000}, {{2, 0x2000}, {3, 0x3000}}, 8);
  captured.value = 5;
  captured.value_part = 2;
  const std::vector<PendingTransfer> transfers = {captured};
  const auto alternatives = paired_transfer_alternatives(transfers, topology_of(48), 48);
  ASSERT_TRUE(alternatives) << alternatives.error().message();
  ASSERT_EQ(alternatives->size(), 1u);
  ASSERT_TRUE((*alternatives)[0]);
  const PendingTransfer& paired = *(*alternatives)[0];

  PendingTransfer expected = captured;
  expected.width = kPaired64;
  expected.partner = 1;
  EXPECT_EQ(paired, expected);  // addresses, elements, value and words copied; destinations in place
  EXPECT_EQ(paired.item_count(), 4u);
}

struct AlternativeCase {
  const char* name;
  PendingTransfer transfer;
  std::uint16_t tile_count;
  // The alternative's destination tiles in order, or empty for none.
  std::vector<std::uint16_t> expected;
};

TEST(PairedTransferAlternatives, WhichTransfersConvert) {
  const Destinations pair = {{2, 0x2000}, {3, 0x3000}};
  const std::vector<AlternativeCase> cases = {
      // Physical 66, 1410, 64, 1408: pair keys 64 (tiles 3, 2) and 1408 (tiles 45, 44).
      {"regrouped by ascending pair key",
       pending(0, {0x1000}, {{3, 0x2000}, {45, 0x2100}, {2, 0x2200}, {44, 0x2300}}, 8), 48, {3, 2, 45, 44}},
      {"the higher pair first", pending(0, {0x1000}, {{44, 0x2000}, {2, 0x2100}, {45, 0x2200}, {3, 0x2300}}, 8), 48,
       {2, 3, 44, 45}},
      {"2 words", pending(0, {0x1000}, pair, 2), 48, {2, 3}},
      {"1 word", pending(0, {0x1000}, pair, 1), 48, {}},
      {"7 words", pending(0, {0x1000}, pair, 7), 48, {}},
      {"every source address 8-aligned", pending(0, {0x1000, 0x1008, 0x1400}, pair, 2), 48, {2, 3}},
      {"one source address 0x1004", pending(0, {0x1000, 0x1004, 0x1400}, pair, 2), 48, {}},
      {"first destination 4-aligned", pending(0, {0x1000}, {{2, 0x2004}, {3, 0x3000}}, 8), 48, {}},
      {"second destination 4-aligned", pending(0, {0x1000}, {{2, 0x2000}, {3, 0x3004}}, 8), 48, {}},
      {"4-aligned destination in the second pair",
       pending(0, {0x1000}, {{2, 0x2000}, {3, 0x3000}, {44, 0x2000}, {45, 0x300c}}, 8), 48, {}},
      {"single tile", pending(0, {0x1000}, {{2, 0x2000}}, 8), 48, {}},
      {"three tiles", pending(0, {0x1000}, {{2, 0x2000}, {3, 0x3000}, {4, 0x2000}}, 8), 48, {}},
      {"two tiles of different pairs", pending(0, {0x1000}, {{2, 0x2000}, {4, 0x3000}}, 8), 48, {}},
      {"two complete pairs and a half", pending(0, {0x1000}, {{2, 0x2000}, {3, 0x3000}, {4, 0x2000}, {44, 0x2000},
                                                               {45, 0x2000}}, 8), 48, {}},
      {"already paired", pending(0, {0x1000}, pair, 8, kPaired64), 48, {}},
      // The partner of tile 2 is tile 3, outside three tiles.
      {"source partner beyond the tile count", pending(2, {0x1000}, {{4, 0x2000}, {5, 0x3000}}, 8), 3, {}},
      // Two paired items: the route probe refuses the plan.
      {"route cannot be assembled", pending(0, {0x1000}, pair, 4), 48, {}},
      {"source partner inside", pending(4, {0x1000}, {{2, 0x2000}, {3, 0x3000}}, 8), 6, {2, 3}},
  };
  const auto topology = topology_of(48);
  for (const auto& c : cases) {
    const std::vector<PendingTransfer> transfers = {c.transfer};
    const auto alternatives = paired_transfer_alternatives(transfers, topology, c.tile_count);
    ASSERT_TRUE(alternatives) << c.name << ": " << alternatives.error().message();
    ASSERT_EQ(alternatives->size(), 1u) << c.name;
    const auto& alternative = (*alternatives)[0];
    if (c.expected.empty()) {
      EXPECT_FALSE(alternative) << c.name;
      continue;
    }
    ASSERT_TRUE(alternative) << c.name;
    EXPECT_EQ(tiles_of(alternative->destinations), c.expected) << c.name;
    EXPECT_EQ(alternative->width, kPaired64) << c.name;
    EXPECT_EQ(alternative->partner, c.transfer.source ^ 1) << c.name;
    // Every (tile, address) entry survives the regrouping.
    for (const auto& d : c.transfer.destinations) {
      EXPECT_NE(std::ranges::find(alternative->destinations, d), alternative->destinations.end()) << c.name;
    }
  }
}

// With an odd tile count the last tile's partner lies outside the phase
// topology: that source keeps its width, and the other transfers are still
// considered.
TEST(PairedTransferAlternatives, LastTileOfAnOddTileCountKeepsItsWidth) {
  const std::vector<PendingTransfer> transfers = {pending(4, {0x1000}, {{2, 0x2000}, {3, 0x3000}}, 8),
                                                  pending(0, {0x1000}, {{2, 0x2100}, {3, 0x3100}}, 8)};
  const auto alternatives = paired_transfer_alternatives(transfers, topology_of(5), 5);
  ASSERT_TRUE(alternatives) << alternatives.error().message();
  ASSERT_EQ(alternatives->size(), 2u);
  EXPECT_FALSE((*alternatives)[0]);
  EXPECT_TRUE((*alternatives)[1]);

  // Width selection goes on with the ordinary transfer.
  const auto selected = select(0, topology_of(5), transfers);
  ASSERT_TRUE(selected) << selected.error().message();
  EXPECT_EQ(selected->phase.transfers()[0].width, kWord32);
}

TEST(PairedTransferAlternatives, DestinationOutsideTheTableFails) {
  const auto topology = topology_of(4);
  const tarn_exchange::ExchangeError tile5 = tarn_exchange::tile_error(5);
  const ExchangeLoweringError expected = tile5;
  const std::vector<std::pair<const char*, std::vector<PendingTransfer>>> failing = {
      {"lone destination", {pending(0, {0x1000}, {{5, 0x2000}}, 8)}},
      // Grouping sees every destination before any group is judged.
      {"after a group that fails", {pending(0, {0x1000}, {{2, 0x2000}, {5, 0x3000}}, 8)}},
      {"in a later transfer", {pending(0, {0x1000}, {{2, 0x2000}, {3, 0x3000}}, 8),
                               pending(1, {0x1000}, {{2, 0x2100}, {5, 0x3000}}, 8)}},
  };
  for (const auto& [name, transfers] : failing) {
    const auto alternatives = paired_transfer_alternatives(transfers, topology, 4);
    ASSERT_FALSE(alternatives) << name;
    EXPECT_EQ(alternatives.error(), expected) << name;
    EXPECT_FALSE(select(0, topology, transfers)) << name;
  }
  // The payload and source checks come first: such a transfer has no
  // alternative and the destination is never looked at.
  const std::vector<PendingTransfer> odd = {pending(0, {0x1000}, {{5, 0x2000}}, 7),
                                            pending(0, {0x1004}, {{5, 0x2000}}, 8)};
  const auto alternatives = paired_transfer_alternatives(odd, topology, 4);
  ASSERT_TRUE(alternatives);
  EXPECT_FALSE((*alternatives)[0]);
  EXPECT_FALSE((*alternatives)[1]);
}

// ---------------------------------------------------------------------------
// Choosing a candidate.

// The repair orders of the optimization log under a target of their own.
constexpr std::string_view kWidthEvents = "tarn_codegen::exchange=debug,tarn_codegen::exchange::order=off";

std::string event(std::string_view level, std::string_view message, std::string_view fields) {
  return std::string(R"("level":")") + std::string(level) + R"(","target":"tarn_codegen::exchange","message":")" +
         std::string(message) + R"(","fields":{)" + std::string(fields) + "}}";
}

struct SelectionCase {
  const char* name;
  std::vector<PendingTransfer> transfers;
  // The one event written: "compared" for the info event, "ordinary" or
  // "paired" for the debug event of the candidate that failed.
  std::string_view event;
  bool paired_kept;
};

std::string expected_event(const std::expected<ScheduledPending, ExchangeLoweringError>& ordinary,
                      const std::expected<ScheduledPending, ExchangeLoweringError>& paired, std::string_view kind) {
  if (kind == "compared") {
    const std::uint32_t a = ordinary->improved.schedule.horizon();
    const std::uint32_t b = paired->improved.schedule.horizon();
    return event("INFO", "compared ordinary and paired exchange schedules",
                 R"("phase":3,"candidates":1,"ordinary_horizon":)" + std::to_string(a) + R"(,"paired_horizon":)" +
                     std::to_string(b) + R"(,"use_paired":)" + (b < a ? "true" : "false"));
  }
  const auto& failed = kind == "ordinary" ? ordinary : paired;
  return event("DEBUG", std::string(kind) + " exchange candidate is not encodable",
               R"("phase":3,"error":")" + failed.error().message() + "\"");
}

// Each case's two candidates are scheduled here as well, one after the
// other, for the horizons and errors the selection must report.
TEST(SelectTransferWidths, KeepsTheShorterCandidateAndSaysWhy) {
  const std::vector<SelectionCase> cases = {
      {"paired shorter", {pending(0, {0x10000}, {{2, 0x50000}, {3, 0x50000}}, 1000)}, "compared", true},
      // The 1001-word transfer sets the horizon either way: equal horizons keep the ordinary one.
      {"equal horizons", {pending(0, {0x10000}, {{2, 0x50000}, {3, 0x50000}}, 8),
                          pending(4, {0x10000}, {{6, 0x50000}}, 1001)}, "compared", false},
      // A 28-word loopback from tile 1 cannot be encoded as an ordinary transfer.
      {"ordinary not encodable", {pending(1, {0x10000}, {{0, 0x50000}, {1, 0x50000}}, 28)}, "ordinary", true},
      // A 29-item paired loopback cannot be encoded.
      {"paired not encodable", {pending(0, {0x10000}, {{0, 0x50000}, {1, 0x50000}, {2, 0x50000}, {3, 0x50000}}, 58)},
       "paired", false},
      // Both lists hold the unconvertible loopback of 28 words from tile 1.
      {"neither encodable", {pending(0, {0x10000}, {{0, 0x50000}, {1, 0x50000}, {2, 0x50000}, {3, 0x50000}}, 58),
                             pending(1, {0x20000}, {{1, 0x60000}, {2, 0x60000}, {3, 0x60000}}, 28)},
       "paired", false},
  };
  const auto topology = topology_of(8);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<PendingTransfer> paired_list;
    const auto alternatives = paired_transfer_alternatives(c.transfers, topology, 8).value();
    for (const auto& alternative : alternatives) {
      paired_list.push_back(alternative ? *alternative : c.transfers[paired_list.size()]);
    }
    const auto ordinary = optimize(topology, c.transfers);
    const auto paired = optimize(topology, paired_list);
    if (c.event == "compared" && !c.paired_kept) {
      ASSERT_EQ(ordinary->improved.schedule.horizon(), paired->improved.schedule.horizon()) << "the fixture is a tie";
    }

    std::string text;
    std::expected<ScheduledPending, ExchangeLoweringError> selected = std::unexpected(invalid_snapshot(""));
    {
      const CapturedLog log(kWidthEvents);
      selected = select(3, topology, c.transfers);
      text = log.text();
    }
    EXPECT_EQ(std::ranges::count(text, '\n'), 1) << text;
    EXPECT_NE(text.find(expected_event(ordinary, paired, c.event)), std::string::npos) << text;

    const auto& kept = c.paired_kept ? paired : ordinary;
    ASSERT_EQ(selected.has_value(), kept.has_value());
    if (!kept) {
      EXPECT_EQ(selected.error(), kept.error());
      continue;
    }
    EXPECT_EQ(as_vector(selected->phase.transfers()), as_vector(kept->phase.transfers()));
    EXPECT_EQ(selected->phase.transfers()[0].width, c.paired_kept ? kPaired64 : kWord32);
    EXPECT_EQ(as_vector(selected->improved.schedule.order()), as_vector(kept->improved.schedule.order()));
    EXPECT_EQ(selected->improved.schedule.horizon(), kept->improved.schedule.horizon());
    EXPECT_EQ(as_vector(selected->phase.incoming_bases()), as_vector(kept->phase.incoming_bases()));
    EXPECT_EQ(as_vector(selected->phase.receive_counts()), as_vector(kept->phase.receive_counts()));
  }
}

// Without a convertible transfer the captured phase is optimized once, as
// it is, and nothing is compared or logged: success or failure.
TEST(SelectTransferWidths, NothingConvertibleIsOneOptimization) {
  const std::vector<std::pair<const char*, std::vector<PendingTransfer>>> phases = {
      {"point to point", {pending(0, {0x10000}, {{2, 0x50000}}, 8), pending(2, {0x10000}, {{4, 0x50000}}, 7)}},
      // Two paired items cannot be routed.
      {"route cannot be assembled", {pending(0, {0x10000}, {{2, 0x50000}, {3, 0x50000}}, 4)}},
      {"not encodable", {pending(0, {0x10000}, {{0, 0x50000}, {1, 0x50000}}, 29)}},
      {"empty", {}},
  };
  const auto topology = topology_of(8);
  for (const auto& [name, transfers] : phases) {
    SCOPED_TRACE(name);
    const auto alternatives = paired_transfer_alternatives(transfers, topology, 8);
    ASSERT_TRUE(alternatives);
    EXPECT_TRUE(std::ranges::none_of(*alternatives, [](const auto& a) { return a.has_value(); }));
    const auto alone = optimize(topology, transfers);

    const CapturedLog log(kWidthEvents);
    const auto selected = select(3, topology, transfers);
    EXPECT_EQ(log.text(), "");
    ASSERT_EQ(selected.has_value(), alone.has_value());
    if (!alone) {
      EXPECT_EQ(selected.error(), alone.error());
      continue;
    }
    EXPECT_EQ(as_vector(selected->phase.transfers()), transfers);
    EXPECT_EQ(as_vector(selected->improved.schedule.order()), as_vector(alone->improved.schedule.order()));
    EXPECT_EQ(selected->improved.schedule.horizon(), alone->improved.schedule.horizon());
    EXPECT_EQ(selected->improved.strategy, alone->improved.strategy);
  }
}

}  // namespace
