#include "exchange/builder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "allocation_count.h"
#include "exchange/topology.h"
#include "exchange/words.h"

namespace {

using namespace tarn_exchange;
using Tiles = std::vector<std::uint16_t>;
using Kind = ReceiveEventKind;

// The first `count` tiles of the standard board. Logical i and i ^ 1 are
// pair partners there.
Topology first_tiles(std::size_t count) {
  const Topology standard = Topology::standard_1472();
  const std::vector<std::uint16_t> ids(standard.tiles().begin(),
                                       standard.tiles().begin() + static_cast<std::ptrdiff_t>(count));
  auto topology = Topology::create(ids);
  EXPECT_TRUE(topology);
  return *topology;
}

const Topology& eight_tiles() {
  static const Topology topology = first_tiles(8);
  return topology;
}

// A transfer as the scheduler hands it to the builder.
struct Transfer {
  PreparedTransfer prepared;  // owns the plan's rows
  std::uint16_t sender = 0;
  Tiles receivers;
  Tiles partners;
  std::uint32_t count = 0;

  [[nodiscard]] TransferRequest request() const {
    return {.sender = sender, .partners = partners, .receivers = receivers, .prepared = prepared, .count = count};
  }
};

std::optional<Transfer> transfer_of(std::expected<MulticastPlan, ExchangeError> plan, std::uint16_t sender,
                                    Tiles receivers, Tiles partners, std::uint32_t count) {
  if (!plan) return std::nullopt;
  Transfer transfer;
  auto prepared = std::move(*plan).prepare();
  if (!prepared) return std::nullopt;
  transfer.prepared = std::move(*prepared);
  transfer.sender = sender;
  transfer.receivers = std::move(receivers);
  transfer.partners = std::move(partners);
  transfer.count = count;
  return transfer;
}

std::optional<Transfer> try_point(const Topology& topology, std::uint16_t sender, std::uint16_t receiver,
                                  std::uint32_t count) {
  const auto exchange = topology.point_to_point(sender, receiver, count);
  if (!exchange) return std::nullopt;
  const auto row = finalize_point_receiver(exchange->receiver, topology.tiles()[sender]);
  if (!row) return std::nullopt;
  return transfer_of(MulticastPlan{{*row}, exchange->sender}, sender, {receiver}, {}, count);
}

Transfer point(const Topology& topology, std::uint16_t sender, std::uint16_t receiver, std::uint32_t count) {
  auto transfer = try_point(topology, sender, receiver, count);
  EXPECT_TRUE(transfer);
  return std::move(*transfer);
}

Transfer multicast(const Topology& topology, std::uint16_t sender, Tiles receivers, std::uint32_t count) {
  auto transfer = transfer_of(topology.multicast(sender, receivers, count, 0), sender, receivers, {}, count);
  EXPECT_TRUE(transfer);
  return std::move(*transfer);
}

// A paired transfer borrows the sender's pair partner.
Transfer paired(const Topology& topology, std::uint16_t sender, Tiles receivers, std::uint32_t count) {
  auto transfer = transfer_of(topology.paired_multicast(sender, receivers, count), sender, receivers,
                              {static_cast<std::uint16_t>(sender ^ 1)}, count);
  EXPECT_TRUE(transfer);
  return std::move(*transfer);
}

std::expected<std::uint32_t, ExchangeError> search(PhaseProgramBuilder& builder, const Transfer& t,
                                                   std::uint32_t start) {
  return builder.earliest_transfer_offset(t.request(), start);
}

std::expected<std::uint32_t, ExchangeError> deferred(const PhaseProgramBuilder& builder, const Transfer& t,
                                                     std::uint32_t start) {
  return builder.earliest_transfer_offset_deferred(t.request(), start);
}

std::expected<PhaseTransferTiming, ExchangeError> append(PhaseProgramBuilder& builder, const Transfer& t,
                                                         std::uint32_t offset) {
  PhaseTransferTiming timing;
  if (auto done = builder.append_transfer_at(t.request(), offset, timing); !done) return std::unexpected(done.error());
  return timing;
}

std::expected<PhaseTransferTiming, ExchangeError> timing_at(const PhaseProgramBuilder& builder, const Transfer& t,
                                                            std::uint32_t offset) {
  PhaseTransferTiming timing;
  if (auto done = builder.transfer_timing_at(t.request(), offset, timing); !done) return std::unexpected(done.error());
  return timing;
}

std::expected<TileScheduleCopies, ExchangeError> prepare(const PhaseProgramBuilder& builder, const Transfer& t,
                                                         std::uint32_t offset, bool validate) {
  return prepare_transfer_at(builder.tiles(), t.request(), offset, validate);
}

// Searches eagerly from `start` and appends at the offset found.
std::uint32_t place(PhaseProgramBuilder& builder, const Transfer& t, std::uint32_t start) {
  const auto offset = search(builder, t, start);
  EXPECT_TRUE(offset) << offset.error().debug_string();
  if (!offset) return 0;
  const auto timing = append(builder, t, *offset);
  EXPECT_TRUE(timing) << timing.error().debug_string();
  return *offset;
}

// What a schedule plans, leaving out how its encoding is cached.
bool same_plan(const TileProgramSchedule& a, const TileProgramSchedule& b) {
  return a.senders() == b.senders() && a.receives() == b.receives() && a.receive_state == b.receive_state &&
         a.busy_until == b.busy_until && a.horizon() == b.horizon();
}

::testing::AssertionResult same_tiles(const PhaseProgramBuilder& a, const PhaseProgramBuilder& b) {
  if (a.tiles().size() != b.tiles().size()) return ::testing::AssertionFailure() << "tile counts differ";
  for (std::size_t i = 0; i < a.tiles().size(); ++i) {
    if (!same_plan(a.tiles()[i], b.tiles()[i])) return ::testing::AssertionFailure() << "tile " << i << " differs";
  }
  return ::testing::AssertionSuccess();
}

std::vector<std::pair<std::uint32_t, Kind>> controls_of(const TileProgramSchedule& tile) {
  std::vector<std::pair<std::uint32_t, Kind>> controls;
  for (const ReceiveEvent& e : tile.receives()) controls.emplace_back(e.cycle, e.kind);
  return controls;
}

// Success, or the failure as text.
template <class T>
::testing::AssertionResult succeeds(const std::expected<T, ExchangeError>& result) {
  if (result) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "failed with " << result.error().debug_string();
}

template <class T>
::testing::AssertionResult fails_with(const std::expected<T, ExchangeError>& result, const ExchangeError& error) {
  if (result) return ::testing::AssertionFailure() << "succeeded";
  if (result.error() == error) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "failed with " << result.error().debug_string() << " instead of "
                                       << error.debug_string();
}

// The offset found, or -1 after reporting the failure.
std::int64_t found(const std::expected<std::uint32_t, ExchangeError>& offset) {
  if (!offset) {
    ADD_FAILURE() << "search failed with " << offset.error().debug_string();
    return -1;
  }
  return *offset;
}

::testing::AssertionResult finishes(const PhaseProgramBuilder& builder) { return succeeds(builder.finish()); }

TEST(PhaseProgramBuilder, EmptyBuilderFinishesWithNothingToRun) {
  for (const std::uint16_t tile_count : {0, 5}) {
    SCOPED_TRACE(tile_count);
    const PhaseProgramBuilder builder(tile_count);
    EXPECT_EQ(builder.tiles().size(), tile_count);
    EXPECT_EQ(builder.event_cycles(), 0u);
    EXPECT_FALSE(builder.remaining_validation_budget());
    const auto programs = builder.finish();
    ASSERT_TRUE(programs) << programs.error().debug_string();
    EXPECT_EQ(programs->programs, std::vector<std::optional<std::vector<std::uint32_t>>>(tile_count));
    EXPECT_EQ(programs->tile_horizons, std::vector<std::uint32_t>(tile_count, 0));
    EXPECT_EQ(programs->horizon, 0u);
  }
}

// Tile 1 has received one word from tile 0: its controls take effect at 113
// (source), 114 (teardown) and 165 (pointer). A send of tile 1 may not start
// on one of them or one cycle before: the search moves it one cycle at a time
// until neither of its first two cycles carries a control.
TEST(SendPlacement, ControlOnFirstTwoCyclesOfSendMovesItOneCycleAtATime) {
  PhaseProgramBuilder builder(8);
  ASSERT_EQ(place(builder, point(eight_tiles(), 0, 1, 1), 0), 0u);
  ASSERT_EQ(controls_of(builder.tiles()[1]),
            (std::vector<std::pair<std::uint32_t, Kind>>{{113, Kind::Source}, {114, Kind::Teardown},
                                                         {165, Kind::Pointer}}));
  const Transfer send = multicast(eight_tiles(), 1, {3}, 10);
  const std::uint32_t lead = send.prepared.send_start;
  ASSERT_LT(lead, 111u);

  struct Case {
    std::uint32_t asked;     // send start the search starts from
    std::uint32_t expected;  // send start it returns
  };
  const Case cases[] = {{111, 111}, {112, 115}, {113, 115}, {114, 115}, {115, 115},
                        {163, 163}, {164, 166}, {165, 166}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.asked);
    PhaseProgramBuilder trial = builder;
    EXPECT_EQ(found(deferred(trial, send, c.asked - lead)), c.expected - lead);
    EXPECT_EQ(found(search(trial, send, c.asked - lead)), c.expected - lead);
    // The offset found holds a program that encodes and validates.
    ASSERT_TRUE(succeeds(append(trial, send, c.expected - lead)));
    EXPECT_TRUE(finishes(trial));
    for (std::uint32_t start = c.asked; start < c.expected; ++start) {
      for (const bool validate : {false, true}) {
        EXPECT_TRUE(fails_with(prepare(builder, send, start - lead, validate),
                               schedule_error(ScheduleFailure::UnencodableInitialSendControl)));
      }
    }
  }
}

// Tile 1 sends over [200, 210). Another send of tile 1 may end exactly at 200
// or start exactly at 210, but not overlap.
TEST(SendPlacement, SendsMayTouchButNotOverlap) {
  PhaseProgramBuilder builder(8);
  const Transfer first = multicast(eight_tiles(), 1, {3}, 10);
  ASSERT_EQ(place(builder, first, 200 - first.prepared.send_start), 200 - first.prepared.send_start);
  ASSERT_EQ(builder.tiles()[1].senders().len(), 1u);
  ASSERT_EQ(builder.tiles()[1].senders()[0].start, 200u);
  ASSERT_EQ(builder.tiles()[1].senders()[0].end, 210u);

  const Transfer second = multicast(eight_tiles(), 1, {5}, 10);
  const std::uint32_t lead = second.prepared.send_start;
  ASSERT_EQ(second.prepared.send_end - lead, 10u);
  for (const std::uint32_t start : {190u, 210u}) {
    SCOPED_TRACE(start);
    for (const bool validate : {false, true}) EXPECT_TRUE(succeeds(prepare(builder, second, start - lead, validate)));
  }
  for (const std::uint32_t start : {191u, 195u, 200u, 209u}) {
    SCOPED_TRACE(start);
    for (const bool validate : {false, true}) {
      EXPECT_TRUE(fails_with(prepare(builder, second, start - lead, validate),
                             schedule_error(ScheduleFailure::OverlappingOutgoingMessages)));
    }
  }
  struct Case {
    std::uint32_t asked;
    std::uint32_t expected;
  };
  for (const Case c : {Case{180, 180}, Case{190, 190}, Case{191, 210}, Case{205, 210}, Case{210, 210}}) {
    SCOPED_TRACE(c.asked);
    PhaseProgramBuilder trial = builder;
    EXPECT_EQ(found(deferred(trial, second, c.asked - lead)), c.expected - lead);
    EXPECT_EQ(found(search(trial, second, c.asked - lead)), c.expected - lead);
  }
}

// A receiver listed twice is refused; a receiver equal to the sender is a
// loopback whose receive controls go to the sender's own copy.
TEST(Receivers, DuplicateRefusedAndLoopbackSharesTheSendersCopy) {
  PhaseProgramBuilder builder(8);
  Transfer twice = multicast(eight_tiles(), 2, {5, 6}, 10);
  twice.receivers = {5, 5};
  EXPECT_TRUE(fails_with(prepare(builder, twice, 0, false), duplicate_tile_error()));
  EXPECT_TRUE(fails_with(search(builder, twice, 0), duplicate_tile_error()));
  EXPECT_TRUE(fails_with(append(builder, twice, 0), duplicate_tile_error()));
  Transfer loop_twice = multicast(eight_tiles(), 2, {2, 5}, 10);
  loop_twice.receivers = {2, 2};
  EXPECT_TRUE(fails_with(append(builder, loop_twice, 0), duplicate_tile_error()));
  EXPECT_TRUE(same_tiles(builder, PhaseProgramBuilder(8)));

  const Transfer loopback = multicast(eight_tiles(), 2, {2, 5}, 10);
  const auto copies = prepare(builder, loopback, 0, true);
  ASSERT_TRUE(copies) << copies.error().debug_string();
  ASSERT_EQ(copies->size(), 2u);
  EXPECT_EQ((*copies)[0].first, 2);
  EXPECT_EQ((*copies)[1].first, 5);
  EXPECT_EQ((*copies)[0].second.senders().len(), 1u);
  EXPECT_EQ((*copies)[0].second.receives().len(), (*copies)[1].second.receives().len());
  EXPECT_TRUE((*copies)[0].second.receive_state);

  const std::uint32_t offset = place(builder, loopback, 0);
  EXPECT_EQ(offset, 0u);
  EXPECT_TRUE(same_plan(builder.tiles()[2], (*copies)[0].second));
  EXPECT_TRUE(finishes(builder));
}

// Every failing placement leaves every tile as it was, whichever step fails.
TEST(PlacementFailures, LeaveTheBuilderUnchanged) {
  PhaseProgramBuilder builder(8);
  const Transfer received = point(eight_tiles(), 0, 1, 1);  // tile 1: controls at 113, 114, 165
  ASSERT_EQ(place(builder, received, 0), 0u);
  place(builder, point(eight_tiles(), 1, 3, 10), 300);
  const std::uint32_t sent_from = builder.tiles()[1].senders()[0].start;
  const Transfer pair = paired(eight_tiles(), 4, {6, 7}, 5);
  place(builder, pair, 0);

  const Transfer into_one = point(eight_tiles(), 2, 1, 1);
  const Transfer from_one = multicast(eight_tiles(), 1, {5}, 10);
  Transfer wrong_rows = multicast(eight_tiles(), 2, {5, 6}, 10);
  wrong_rows.receivers = {5};
  Transfer duplicate = multicast(eight_tiles(), 2, {5, 6}, 10);
  duplicate.receivers = {6, 6};
  Transfer out_of_range_receiver = point(eight_tiles(), 2, 5, 10);
  out_of_range_receiver.receivers = {9};
  Transfer lent_to_itself = point(eight_tiles(), 2, 5, 10);
  lent_to_itself.partners = {2};
  Transfer lent_twice = point(eight_tiles(), 2, 5, 10);
  lent_twice.partners = {3, 3};
  Transfer lent_out_of_range = point(eight_tiles(), 2, 5, 10);
  lent_out_of_range.partners = {3, 12};
  Transfer out_of_range_sender = point(eight_tiles(), 2, 5, 10);
  out_of_range_sender.sender = 8;
  Transfer huge_count = point(eight_tiles(), 2, 5, 10);
  huge_count.count = 0x40000000;  // 4 bytes each: past the address space

  struct Case {
    std::string_view name;
    const Transfer& transfer;
    std::uint32_t offset;
    ExchangeError error;
  };
  const Case cases[] = {
      {"receiver row count", wrong_rows, 0, schedule_error(ScheduleFailure::ReceiverRowCount)},
      {"sender out of range", out_of_range_sender, 0, tile_error(8)},
      {"receiver out of range", out_of_range_receiver, 0, tile_error(9)},
      {"horizon overflow", from_one, 0xfffffff0, schedule_error(ScheduleFailure::SenderEventHorizonOverflow)},
      {"overlapping send", from_one, sent_from + 5 - from_one.prepared.send_start,
       schedule_error(ScheduleFailure::OverlappingOutgoingMessages)},
      {"control on send start", from_one, 113 - from_one.prepared.send_start,
       schedule_error(ScheduleFailure::UnencodableInitialSendControl)},
      {"receive before the last one ended", into_one, 0, schedule_error(ScheduleFailure::OverlappingReceiveStreams)},
      {"receiver listed twice", duplicate, 1000, duplicate_tile_error()},
      {"address overflow", huge_count, 1000, schedule_error(ScheduleFailure::ReceiveAddressOverflow)},
      {"partner is the sender", lent_to_itself, 1000, duplicate_tile_error()},
      {"partner listed twice", lent_twice, 1000, duplicate_tile_error()},
      {"partner out of range", lent_out_of_range, 1000, tile_error(12)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PhaseProgramBuilder trial = builder;
    EXPECT_TRUE(fails_with(append(trial, c.transfer, c.offset), c.error));
    EXPECT_TRUE(same_tiles(trial, builder));
  }
  EXPECT_TRUE(finishes(builder));
}

// The staged check is taken out by the next append once the transfer's
// timing is known, whether or not that append then succeeds; an append that
// uses it keeps the encodings the check made.
TEST(PlacementFailures, StagedCheckIsConsumedByTheNextAppend) {
  PhaseProgramBuilder builder(8);
  const Transfer transfer = point(eight_tiles(), 2, 5, 10);
  ASSERT_EQ(found(search(builder, transfer, 40)), 40);
  ASSERT_TRUE(builder.staged());
  EXPECT_EQ(builder.staged()->offset, 40u);

  Transfer bad_sender = point(eight_tiles(), 2, 5, 10);
  bad_sender.sender = 8;
  EXPECT_TRUE(fails_with(append(builder, bad_sender, 40), tile_error(8)));
  EXPECT_TRUE(builder.staged());  // the timing failed: nothing was taken

  Transfer lent_to_itself = point(eight_tiles(), 2, 5, 10);
  lent_to_itself.partners = {2};
  EXPECT_TRUE(fails_with(append(builder, lent_to_itself, 40), duplicate_tile_error()));
  EXPECT_FALSE(builder.staged());
  EXPECT_TRUE(same_tiles(builder, PhaseProgramBuilder(8)));

  // Unstaged, the append places without encoding; staged, it keeps the
  // encodings of the check.
  PhaseProgramBuilder unstaged = builder;
  ASSERT_TRUE(succeeds(append(unstaged, transfer, 40)));
  EXPECT_EQ(unstaged.tiles()[2].cached_encoding(), nullptr);
  ASSERT_EQ(found(search(builder, transfer, 40)), 40u);
  ASSERT_TRUE(succeeds(append(builder, transfer, 40)));
  EXPECT_FALSE(builder.staged());
  EXPECT_NE(builder.tiles()[2].cached_encoding(), nullptr);
  EXPECT_NE(builder.tiles()[5].cached_encoding(), nullptr);
  EXPECT_TRUE(same_tiles(builder, unstaged));

  // A staged check of another request is not used.
  ASSERT_EQ(found(search(builder, transfer, 100)), 100u);
  ASSERT_TRUE(succeeds(append(builder, transfer, 101)));
  EXPECT_EQ(builder.tiles()[2].senders()[1].start, 101 + transfer.prepared.send_start);
  EXPECT_EQ(builder.tiles()[2].cached_encoding(), nullptr);
}

// A validated copy starts from the builder's encoding, so that it re-encodes
// only what changed, and never changes what the builder's tile holds.
TEST(SearchValidation, CopiesResumeFromTheBuildersEncoding) {
  PhaseProgramBuilder builder(8);
  place(builder, point(eight_tiles(), 0, 1, 1), 0);
  place(builder, point(eight_tiles(), 1, 3, 10), 300);
  PhaseProgramBuilder unencoded = builder;
  ASSERT_TRUE(succeeds(append(unencoded, point(eight_tiles(), 2, 1, 1), 1)));  // tile 1 loses its cache
  ASSERT_EQ(unencoded.tiles()[1].cached_encoding(), nullptr);

  const Transfer next = point(eight_tiles(), 4, 1, 1);
  const auto offset = deferred(unencoded, next, 0);
  ASSERT_TRUE(offset);
  const auto copies = prepare(unencoded, next, *offset, true);
  ASSERT_TRUE(copies) << copies.error().debug_string();
  const auto& original = unencoded.tiles()[1];
  ASSERT_NE(original.cached_encoding(), nullptr);
  const TileProgramSchedule::Encoding encoding = original.cached_encoding();
  const std::vector<std::uint32_t> words_before = encoding->words.to_vector(0, encoding->words.len());
  const TileProgramSchedule& copy = (*copies)[1].second;
  EXPECT_EQ(copy.previous_encoding(), encoding);
  ASSERT_NE(copy.cached_encoding(), nullptr);
  EXPECT_NE(copy.cached_encoding(), encoding);
  EXPECT_EQ(original.cached_encoding(), encoding);
  EXPECT_EQ(encoding->words.to_vector(0, encoding->words.len()), words_before);
}

// A source selection starting exactly where the tile's last stream ended
// takes over that stream's teardown, and a paired receive continuing the
// tile's paired format takes over its format end. The search ignores exactly
// the controls that the placement removes.
TEST(SupersededControls, SearchIgnoresExactlyWhatPlacementRemoves) {
  {
    SCOPED_TRACE("ordinary receive after ordinary receive");
    PhaseProgramBuilder builder(8);
    place(builder, point(eight_tiles(), 0, 1, 1), 0);  // source 113, teardown 114, pointer 165
    const Transfer next = point(eight_tiles(), 2, 1, 1);
    EXPECT_EQ(found(deferred(builder, next, 0)), 1u);
    EXPECT_EQ(place(builder, next, 0), 1u);
    EXPECT_EQ(controls_of(builder.tiles()[1]),
              (std::vector<std::pair<std::uint32_t, Kind>>{{113, Kind::Source},
                                                           {114, Kind::Source},
                                                           {115, Kind::Teardown},
                                                           {165, Kind::Pointer},
                                                           {166, Kind::Pointer}}));
    EXPECT_TRUE(finishes(builder));
  }
  const Topology topology = first_tiles(48);
  {
    SCOPED_TRACE("paired receive continuing the paired format");
    PhaseProgramBuilder builder(48);
    ASSERT_EQ(place(builder, paired(topology, 4, {2, 3}, 5), 0), 0u);
    ASSERT_EQ(controls_of(builder.tiles()[2]),
              (std::vector<std::pair<std::uint32_t, Kind>>{{1, Kind::PairedSource},
                                                           {6, Kind::PairedTeardown},
                                                           {54, Kind::PairedFormat},
                                                           {56, Kind::PairedPointer},
                                                           {59, Kind::PairedFormat}}));
    const Transfer next = paired(topology, 0, {2, 3}, 5);
    EXPECT_EQ(found(deferred(builder, next, 0)), 5u);
    EXPECT_EQ(place(builder, next, 0), 5u);
    EXPECT_EQ(controls_of(builder.tiles()[2]),
              (std::vector<std::pair<std::uint32_t, Kind>>{{1, Kind::PairedSource},
                                                           {6, Kind::PairedSource},
                                                           {11, Kind::PairedTeardown},
                                                           {54, Kind::PairedFormat},
                                                           {56, Kind::PairedPointer},
                                                           {61, Kind::PairedPointer},
                                                           {64, Kind::PairedFormat}}));
    EXPECT_EQ(controls_of(builder.tiles()[3]),
              (std::vector<std::pair<std::uint32_t, Kind>>{{54, Kind::PairedFormat},
                                                           {56, Kind::PairedPointer},
                                                           {61, Kind::PairedPointer},
                                                           {64, Kind::PairedFormat}}));
    EXPECT_TRUE(finishes(builder));
  }
  {
    // Tile 3's stream ended at 59 with a format end. Sender 46's row selects
    // its source on tile 3 17 cycles in, with another format: at offset 42
    // the source would fall on that format end, which it does not take over.
    SCOPED_TRACE("paired receive with another format");
    PhaseProgramBuilder builder(48);
    ASSERT_EQ(place(builder, paired(topology, 4, {2, 3}, 5), 0), 0u);
    const Transfer next = paired(topology, 46, {2, 3}, 5);
    ASSERT_EQ(next.prepared.receivers[1].source, 17u);
    EXPECT_TRUE(fails_with(prepare(builder, next, 42, true),
                           schedule_error(ScheduleFailure::IncompatibleSimultaneousReceiveControls)));
    EXPECT_EQ(found(deferred(builder, next, 0)), 43u);
    EXPECT_EQ(place(builder, next, 0), 43u);
    EXPECT_EQ(controls_of(builder.tiles()[3]),
              (std::vector<std::pair<std::uint32_t, Kind>>{{54, Kind::PairedFormat},
                                                           {56, Kind::PairedPointer},
                                                           {59, Kind::PairedFormat},
                                                           {60, Kind::PairedSource},
                                                           {65, Kind::PairedTeardown},
                                                           {113, Kind::PairedFormat},
                                                           {115, Kind::PairedPointer},
                                                           {118, Kind::PairedFormat}}));
    EXPECT_TRUE(finishes(builder));
  }
}

// Tile 1 has received one word (controls at 113, 114, 165). One more word
// placed at 51 would put a single control at 164 and a pair at 165: the pair's
// SENDPICP cannot start on an even word. The eager search tries 52, drawing
// the cost of each check from the budget.
TEST(SearchValidation, AlignmentFailureTriesTheNextOffset) {
  PhaseProgramBuilder builder(8);
  place(builder, point(eight_tiles(), 0, 1, 1), 0);
  builder = std::move(builder).with_validation_budget(100);
  const Transfer next = point(eight_tiles(), 2, 1, 1);

  EXPECT_EQ(found(deferred(builder, next, 51)), 51u);
  EXPECT_TRUE(
      fails_with(prepare(builder, next, 51, true), schedule_error(ScheduleFailure::SendpicpInstructionAlignment)));
  EXPECT_TRUE(succeeds(prepare(builder, next, 51, false)));  // only the encoding fails
  EXPECT_EQ(found(search(builder, next, 51)), 52u);
  // Two checks, each of tile 2 (nothing yet) and tile 1 (three controls).
  EXPECT_EQ(builder.remaining_validation_budget(), 100u - 2 * (1 + 4));
  ASSERT_TRUE(succeeds(append(builder, next, 52)));
  EXPECT_TRUE(finishes(builder));
}

TEST(ValidationBudget, EagerSearchStopsWhereDeferredStillAnswers) {
  const Transfer transfer = point(eight_tiles(), 2, 5, 10);  // costs 1 + 1 on empty tiles
  PhaseProgramBuilder builder = PhaseProgramBuilder(8).with_validation_budget(1);
  EXPECT_TRUE(fails_with(search(builder, transfer, 7), validation_budget_exceeded()));
  EXPECT_EQ(found(deferred(builder, transfer, 7)), 7u);
  EXPECT_EQ(builder.remaining_validation_budget(), 1u);
  EXPECT_FALSE(builder.staged());

  builder = builder.with_validation_budget(2);
  PhaseProgramBuilder sharing = builder;  // copies draw from one counter
  EXPECT_EQ(found(search(builder, transfer, 7)), 7u);
  EXPECT_EQ(sharing.remaining_validation_budget(), 0u);
  EXPECT_EQ(found(search(builder, transfer, 7)), 7u);  // staged: nothing to check again
  EXPECT_TRUE(fails_with(search(builder, transfer, 8), validation_budget_exceeded()));
  EXPECT_TRUE(fails_with(search(sharing, transfer, 7), validation_budget_exceeded()));

  PhaseProgramBuilder renewed = sharing.with_validation_budget(10);
  EXPECT_EQ(found(search(renewed, transfer, 7)), 7u);
  EXPECT_EQ(renewed.remaining_validation_budget(), 8u);
  EXPECT_EQ(builder.remaining_validation_budget(), 0u);
}

TEST(ValidationBudget, ThreadsDrawFromOneBudgetNeverBelowZero) {
  const Transfer transfer = point(eight_tiles(), 2, 5, 10);  // each check costs 2
  const PhaseProgramBuilder shared = PhaseProgramBuilder(8).with_validation_budget(1001);
  std::atomic<int> checks{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&shared, &transfer, &checks, t] {
      PhaseProgramBuilder own = shared;
      // Bounded, so that a budget that never runs out fails rather than hangs.
      for (std::uint32_t start = static_cast<std::uint32_t>(t) * 1000; start < (t + 1) * 1000u; ++start) {
        const auto offset = search(own, transfer, start);
        if (!offset) {
          EXPECT_TRUE(fails_with(offset, validation_budget_exceeded()));
          return;
        }
        checks.fetch_add(1);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(checks.load(), 500);
  EXPECT_EQ(shared.remaining_validation_budget(), 1u);
}

// A paired transfer lends the sender's pair partner until the sender's row
// ends: the partner sends nothing, and is lent again, only after that.
TEST(Partners, LentUntilTheSendersRowEnds) {
  PhaseProgramBuilder builder(8);
  const Transfer pair = paired(eight_tiles(), 4, {2, 3}, 5);
  const std::uint32_t offset = place(builder, pair, 1000);
  ASSERT_EQ(offset, 1000u);
  const std::uint32_t lent_until = offset + pair.prepared.end;
  EXPECT_EQ(builder.tiles()[5].busy_until, lent_until);
  EXPECT_EQ(builder.tiles()[5].horizon(), lent_until);
  EXPECT_EQ(builder.tiles()[4].busy_until, 0u);

  const Transfer from_partner = point(eight_tiles(), 5, 7, 10);
  EXPECT_EQ(found(deferred(builder, from_partner, 0)), lent_until - from_partner.prepared.send_start);
  Transfer borrowing = point(eight_tiles(), 6, 0, 10);
  borrowing.partners = {5};
  EXPECT_EQ(found(deferred(builder, borrowing, 0)), lent_until);

  // A partner is also lent only after its own last send.
  const std::uint32_t sent_at = place(builder, from_partner, 0);
  const std::uint32_t sent_until = sent_at + from_partner.prepared.send_end;
  EXPECT_EQ(found(deferred(builder, borrowing, 0)), sent_until);
  EXPECT_TRUE(finishes(builder));
}

// A receive row that opens with a SENDPICP (source and pointer together),
// placed almost 2^32 cycles into the phase: the pair is the receiver's first
// control, reached from cycle 0 by Delay words of almost 2^32 cycles in all.
// The search proves the placement and the finished programs validate.
TEST(SearchValidation, PlacementNearTheTopOfTheCycleRange) {
  const Transfer route = point(eight_tiles(), 0, 1, 10);
  const Row receiver{kEntryWord, 0xf0000000u, 0x40u | (5u << 18), 0x64000640u | (20u << 14), kReturnWord};
  auto prepared = MulticastPlan{{receiver}, route.prepared.plan.sender}.prepare();
  ASSERT_TRUE(prepared) << prepared.error().debug_string();
  const Transfer t{std::move(*prepared), 0, {1}, {}, 10};
  ASSERT_EQ(t.prepared.receivers[0].source, 1u);
  ASSERT_EQ(t.prepared.receivers[0].pointer, 1u);
  const std::uint32_t last = 0xffffffffu - std::max(t.prepared.end, t.prepared.receivers[0].end);
  for (const std::uint32_t start : {0xfff00000u, last - 1001, last}) {
    SCOPED_TRACE(start);
    PhaseProgramBuilder builder(8);
    ASSERT_EQ(place(builder, t, start), start);
    ASSERT_EQ(controls_of(builder.tiles()[1]).front(), std::make_pair(start + 1, Kind::Source));
    const auto programs = builder.finish();
    ASSERT_TRUE(programs) << programs.error().debug_string();
  }
}

// Placements at offsets nobody proved can leave a tile that no longer
// encodes: here tile 0, after 1 -> 0 of 2 words at 146, 0 -> 1 of 13 words at
// 127 and 1 -> 0 of 1 word at 197, fails "SENDPICP instruction alignment" on
// its own. An eager search touching that tile fails at once with the tile's
// own error, after one check, whatever the offset; it used to retry one cycle
// at a time towards 2^32 (here the budget would have run out instead).
TEST(SearchValidation, TileThatNoLongerEncodesFailsTheSearchAtOnce) {
  const Topology topology = first_tiles(3);
  PhaseProgramBuilder builder(3);
  ASSERT_TRUE(succeeds(append(builder, point(topology, 1, 0, 2), 146)));
  ASSERT_TRUE(succeeds(append(builder, point(topology, 0, 1, 13), 127)));
  ASSERT_TRUE(succeeds(append(builder, point(topology, 1, 0, 1), 197)));
  const auto own = builder.tiles()[0].encoded();
  ASSERT_FALSE(own);
  ASSERT_TRUE(own.error().is_schedule(ScheduleFailure::SendpicpInstructionAlignment));

  const Transfer next = point(topology, 2, 0, 1);
  // One check costs the empty sender's 1 and the receiver's elements plus 1.
  const TileProgramSchedule& receiver = builder.tiles()[0];
  const std::uint64_t one_check = 1 + (receiver.senders().len() + receiver.receives().len() + 1);
  for (const std::uint32_t start : {0u, 200u, 100000u}) {
    SCOPED_TRACE(start);
    PhaseProgramBuilder trial = builder.with_validation_budget(1000000);
    EXPECT_TRUE(fails_with(search(trial, next, start), own.error()));
    EXPECT_EQ(trial.remaining_validation_budget(), 1000000 - one_check);
    EXPECT_TRUE(same_tiles(trial, builder));
    EXPECT_FALSE(trial.staged());
  }
  // Without the failing tile the same transfer finds its offset.
  const Transfer elsewhere = point(topology, 2, 1, 1);
  PhaseProgramBuilder trial = builder;
  EXPECT_TRUE(succeeds(search(trial, elsewhere, 0)));
}

// The eager search as it was first written: from each candidate it checks
// the placement, and after an alignment failure it goes on from the next
// cycle. Also the number of checks that made.
struct CheckedEveryOffset {
  std::expected<std::uint32_t, ExchangeError> offset;
  std::size_t checks = 0;
};

CheckedEveryOffset check_every_offset(const PhaseProgramBuilder& builder, const Transfer& t, std::uint32_t start) {
  CheckedEveryOffset out{start, 0};
  std::uint32_t from = start;
  while (true) {
    const auto candidate = deferred(builder, t, from);
    if (!candidate) return {std::unexpected(candidate.error()), out.checks};
    ++out.checks;
    const auto check = prepare(builder, t, *candidate, true);
    if (check) return {*candidate, out.checks};
    if (!check.error().is_schedule(ScheduleFailure::SendpicpInstructionAlignment) || *candidate == UINT32_MAX) {
      return {std::unexpected(check.error()), out.checks};
    }
    from = *candidate + 1;
  }
}

// Tile 1 sends a paired loopback at 1162 and receives at 2381599 and 2381709.
PhaseProgramBuilder far_apart_case(const Topology& topology) {
  PhaseProgramBuilder builder(static_cast<std::uint16_t>(topology.tile_count()));
  EXPECT_TRUE(succeeds(append(builder, paired(topology, 1, {0, 1}, 1), 1162)));
  EXPECT_TRUE(succeeds(append(builder, multicast(topology, 5, {1}, 2), 2381709)));
  EXPECT_TRUE(succeeds(append(builder, point(topology, 0, 1, 52), 2381599)));
  return builder;
}

// Tile 1 sent a paired loopback at 1162 and receives at 2381599 and
// 2381709; its single control at 2381762 leaves one cycle before the SENDPICP
// of 2381764, so the words before decide whether that SENDPICP starts on an
// even word. A send from tile 1 placed from 510422 on makes them odd until
// the wait before the send needs a second Delay word: 14940 offsets fail
// alignment in a row. Checked one offset at a time such a run could last
// half a million cycles (a hang for the fuzzer); the search now passes over
// the offsets that must fail in one step, yet returns the same offset and
// draws the same budget.
TEST(SearchValidation, AlignmentFailuresFarFromEverythingArePassedOver) {
  const Topology topology = first_tiles(6);
  const PhaseProgramBuilder builder = far_apart_case(topology);
  const Transfer next = point(topology, 1, 2, 5);

  const CheckedEveryOffset expected = check_every_offset(builder, next, 510422);
  ASSERT_EQ(found(expected.offset), 525362);
  ASSERT_EQ(expected.checks, 14941u);
  const TileProgramSchedule& sender = builder.tiles()[1];
  const std::uint64_t one_check = (sender.senders().len() + sender.receives().len() + 1) + 1;
  const std::uint64_t budget = 1000000;
  PhaseProgramBuilder trial = builder.with_validation_budget(budget);
  EXPECT_EQ(found(search(trial, next, 510422)), 525362);
  EXPECT_EQ(trial.remaining_validation_budget(), budget - expected.checks * one_check);
  ASSERT_TRUE(succeeds(append(trial, next, 525362)));
  EXPECT_TRUE(finishes(trial));

  // A budget that runs out on the way ends the search where checking every
  // offset would have ended it.
  PhaseProgramBuilder short_of_budget = builder.with_validation_budget(1000 * one_check + 1);
  EXPECT_TRUE(fails_with(search(short_of_budget, next, 510422), validation_budget_exceeded()));
  EXPECT_EQ(short_of_budget.remaining_validation_budget(), 1u);
}

// The placement loop asks for a transfer's timing every round. Into a reused
// buffer it writes what a fresh one gets, whatever the buffer held before,
// and it allocates nothing once the buffer has grown.
TEST(TransferTiming, ReusedBufferGivesTheFreshTimingWithoutAllocating) {
  PhaseProgramBuilder builder(8);
  place(builder, point(eight_tiles(), 0, 1, 1), 0);
  const Transfer wide = multicast(eight_tiles(), 2, {1, 4, 5, 6}, 10);
  const Transfer narrow = point(eight_tiles(), 3, 1, 5);

  PhaseTransferTiming reused;
  ASSERT_TRUE(builder.transfer_timing_at(wide.request(), 300, reused));
  EXPECT_EQ(reused, timing_at(builder, wide, 300));
  EXPECT_EQ(reused.pointers.size(), 4u);
  ASSERT_TRUE(builder.transfer_timing_at(narrow.request(), 400, reused));
  EXPECT_EQ(reused, timing_at(builder, narrow, 400));
  EXPECT_EQ(reused.ends.size(), 1u);

  // The count sees the allocations of a fresh buffer.
  const std::size_t before_fresh = fabric_test::allocations_so_far();
  EXPECT_TRUE(timing_at(builder, wide, 300));
  EXPECT_GT(fabric_test::allocations_so_far(), before_fresh);

  const std::size_t before = fabric_test::allocations_so_far();
  bool all_known = true;
  for (std::uint32_t offset = 300; offset < 2000; offset += 7) {
    all_known = builder.transfer_timing_at(wide.request(), offset, reused).has_value() && all_known;
    all_known = builder.transfer_timing_at(narrow.request(), offset, reused).has_value() && all_known;
  }
  EXPECT_EQ(fabric_test::allocations_so_far(), before);
  EXPECT_TRUE(all_known);
}

// The builder places the rows a transfer was prepared from, even when the
// plans themselves have moved or are gone.
TEST(PreparedRows, PlacedRowsAreThoseTheTransferWasPreparedFrom) {
  std::vector<MulticastPlan> plans;
  std::vector<Transfer> transfers;
  for (std::uint16_t sender = 0; sender < 4; ++sender) {
    const Tiles receivers{static_cast<std::uint16_t>(sender + 4)};
    const auto plan = eight_tiles().multicast(sender, receivers, 10, 0);
    ASSERT_TRUE(plan);
    plans.push_back(*plan);  // moves the earlier plans now and then
    auto prepared = plans.back().prepare();
    ASSERT_TRUE(prepared);
    transfers.push_back(Transfer{std::move(*prepared), sender, receivers, {}, 10});
  }
  const std::vector<MulticastPlan> originals = plans;
  for (MulticastPlan& plan : plans) plan = MulticastPlan{{Row{}}, Row{}};
  plans.clear();
  plans.shrink_to_fit();

  PhaseProgramBuilder builder(8);
  for (std::size_t i = 0; i < transfers.size(); ++i) {
    SCOPED_TRACE(i);
    place(builder, transfers[i], 0);
    const TileProgramSchedule& sender = builder.tiles()[transfers[i].sender];
    ASSERT_EQ(sender.senders().len(), 1u);
    EXPECT_EQ(sender.senders()[0].words, originals[i].sender);
  }
  EXPECT_TRUE(finishes(builder));
}

// A random point-to-point, multicast or paired transfer between the first
// `tiles` tiles of the standard board, as the scheduler could ask for it on
// `builder`; none where the topology refuses the route. Half the ordinary
// receives land right after the tile's last data, so that their pointer
// control is left out.
struct RandomTransfer {
  const char* kind = "";
  std::optional<Transfer> transfer;
};

RandomTransfer random_transfer(const Topology& topology, const PhaseProgramBuilder& builder, std::mt19937& random) {
  const auto tiles = static_cast<std::uint32_t>(builder.tiles().size());
  const auto below = [&random](std::uint32_t n) { return static_cast<std::uint32_t>(random() % n); };
  const std::uint32_t kind = below(3);
  const auto sender = static_cast<std::uint16_t>(below(tiles));
  const std::uint32_t count = 1 + (below(4) == 0 ? below(200) : below(40));
  RandomTransfer out;
  if (kind == 0) {
    out.kind = "point-to-point";
    const auto receiver = static_cast<std::uint16_t>((sender + 1 + below(tiles - 1)) % tiles);
    out.transfer = try_point(topology, sender, receiver, count);
  } else if (kind == 1) {
    out.kind = "multicast";
    Tiles receivers;
    const std::uint32_t wanted = 1 + below(3);
    while (receivers.size() < wanted) {
      const auto r = static_cast<std::uint16_t>(below(tiles));
      if (std::ranges::find(receivers, r) == receivers.end() && (r != sender || below(4) == 0)) {
        receivers.push_back(r);
      }
    }
    out.transfer = transfer_of(topology.multicast(sender, receivers, count, 0), sender, receivers, {}, count);
  } else {
    out.kind = "paired";
    const auto first = static_cast<std::uint16_t>(2 * below(tiles / 2));
    const Tiles receivers{first, static_cast<std::uint16_t>(first + 1)};
    out.transfer = transfer_of(topology.paired_multicast(sender, receivers, count), sender, receivers,
                               {static_cast<std::uint16_t>(sender ^ 1)}, count);
  }
  if (!out.transfer || kind == 2) return out;
  Transfer& transfer = *out.transfer;
  MulticastPlan plan = transfer.prepared.plan;
  for (std::size_t i = 0; i < transfer.receivers.size(); ++i) {
    const auto& state = builder.tiles()[transfer.receivers[i]].receive_state;
    if (!state || !state->next_address || *state->next_address > 0xffffc || below(2) == 0) continue;
    for (std::uint32_t& word : plan.receivers[i]) {
      if (classify_word(word) == WordKind::PicControl && control_word_kind(word) == Kind::Pointer) {
        word = (word & ~0x3ffffu) | (*state->next_address >> 2);
      }
    }
  }
  auto prepared = std::move(plan).prepare();
  EXPECT_TRUE(prepared);
  if (!prepared) return {};
  transfer.prepared = std::move(*prepared);
  return out;
}

// Whether the transfer fits at `offset` by the rules of the offset search,
// tried at that one offset: the sender sends only once it is no longer lent
// out, its partners are free of everything they already do, a paired format
// starts only after the data of the tile's ordinary receive before it, the
// placement itself succeeds (sends that do not overlap, receive streams after
// the tile's last one, no control on the first two cycles of the new send),
// and each new receive control shares its cycle only as one SENDPICP and does
// not fall on the first two cycles of one of its tile's sends.
bool fits_at(const PhaseProgramBuilder& builder, const Transfer& t, std::uint32_t offset) {
  const std::span<const TileProgramSchedule> tiles = builder.tiles();
  const PreparedTransfer& p = t.prepared;
  const auto at = [offset](std::uint32_t cycle) { return std::uint64_t{offset} + cycle; };
  if (at(p.send_start) < tiles[t.sender].busy_until) return false;
  for (const std::uint16_t partner : t.partners) {
    const TileProgramSchedule& tile = tiles[partner];
    if (offset < tile.busy_until) return false;
    if (!tile.senders().empty() && offset < tile.senders()[tile.senders().len() - 1].end) return false;
  }
  for (std::size_t i = 0; i < t.receivers.size(); ++i) {
    const auto& state = tiles[t.receivers[i]].receive_state;
    const auto& format_start = p.receivers[i].format_start;
    if (state && !state->paired && format_start && at(*format_start) < state->pointer_end) return false;
  }
  const auto copies = prepare(builder, t, offset, false);
  if (!copies) return false;
  for (std::size_t i = 0; i < t.receivers.size(); ++i) {
    const TileProgramSchedule& tile = tiles[t.receivers[i]];
    const auto window = scheduled_receive_window(p.receivers[i], offset, t.count, tile.receive_state);
    if (!window) return false;
    const auto copy = std::ranges::find(*copies, t.receivers[i], [](const auto& c) { return c.first; });
    for (const ReceiveEvent& e : window->events) {
      for (const ScheduledSenderRow& row : tile.senders()) {
        if (e.cycle == row.start || e.cycle == std::uint64_t{row.start} + 1) return false;
      }
      std::vector<Kind> group;
      for (const ReceiveEvent& x : copy->second.receives()) {
        if (x.cycle == e.cycle) group.push_back(x.kind);
      }
      if (group.size() > 2 || (group.size() == 2 && !may_share_cycle(group[0], group[1]))) return false;
    }
  }
  return true;
}

// The offset searches return the earliest offset at which the transfer fits,
// checked by trying every earlier offset on its own: the deferred search the
// first offset where the placement rules hold, the eager one the first of
// those whose placement also encodes, passing over alignment failures only.
// Random transfers, with the paired partner or another lent tile and without,
// on small builders grown by the eager search.
TEST(RandomPlacement, SearchesReturnTheEarliestOffset) {
  constexpr std::uint16_t kTiles = 6;
  const Topology topology = first_tiles(kTiles);
  int searched = 0;
  int lending = 0;
  int moved_by_alignment = 0;
  for (const unsigned seed : {4u, 5u, 6u, 7u, 8u}) {
    SCOPED_TRACE(seed);
    std::mt19937 random(seed);
    const auto below = [&random](std::uint32_t n) { return static_cast<std::uint32_t>(random() % n); };
    PhaseProgramBuilder builder(kTiles);
    for (int step = 0; step < 60; ++step) {
      auto [kind, transfer] = random_transfer(topology, builder, random);
      if (!transfer) continue;
      Transfer& t = *transfer;
      if (t.partners.empty() && below(3) == 0) {
        const auto partner = static_cast<std::uint16_t>(below(kTiles));
        if (partner != t.sender && std::ranges::find(t.receivers, partner) == t.receivers.end()) {
          t.partners = {partner};
        }
      }
      lending += t.partners.empty() ? 0 : 1;
      SCOPED_TRACE(::testing::Message() << "step " << step << ": " << kind << " from " << t.sender << ", "
                                        << t.count << " elements");
      const std::uint32_t start = below(builder.event_cycles() + 1);

      const auto candidate = deferred(builder, t, start);
      ASSERT_TRUE(candidate) << candidate.error().debug_string();
      for (std::uint32_t earlier = start; earlier < *candidate; ++earlier) {
        ASSERT_FALSE(fits_at(builder, t, earlier)) << "skipped " << earlier << " for " << *candidate;
      }
      ASSERT_TRUE(fits_at(builder, t, *candidate)) << *candidate;

      // From the candidate on, the first fitting offset whose check does not
      // fail on alignment decides the eager search.
      std::uint32_t decisive = *candidate;
      auto check = prepare(builder, t, decisive, true);
      while (!check && check.error().is_schedule(ScheduleFailure::SendpicpInstructionAlignment)) {
        ASSERT_LT(decisive - *candidate, 1000000u);
        do {
          ++decisive;
        } while (!fits_at(builder, t, decisive));
        check = prepare(builder, t, decisive, true);
      }
      PhaseProgramBuilder trial = builder;
      const auto offset = search(trial, t, start);
      ++searched;
      if (!check) {
        EXPECT_TRUE(fails_with(offset, check.error()));
        continue;
      }
      ASSERT_EQ(found(offset), decisive);
      moved_by_alignment += decisive != *candidate ? 1 : 0;
      ASSERT_TRUE(succeeds(append(trial, t, *offset)));
      builder = std::move(trial);
    }
  }
  // Every kind of case was met.
  EXPECT_GT(searched, 200);
  EXPECT_GT(lending, 50);
  EXPECT_GT(moved_by_alignment, 0);
}

// Places random point-to-point, multicast and paired transfers between the
// first tiles of the standard board at the offsets the eager search returns,
// and checks after each that every program still encodes and validates.
TEST(RandomPlacement, EverySearchedOffsetKeepsThePhaseEncodable) {
  constexpr std::uint16_t kTiles = 16;
  const Topology topology = first_tiles(kTiles);
  for (const unsigned seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(seed);
    std::mt19937 random(seed);
    const auto below = [&random](std::uint32_t n) { return static_cast<std::uint32_t>(random() % n); };
    PhaseProgramBuilder builder(kTiles);
    int placed = 0;
    for (int step = 0; step < 250; ++step) {
      const auto [kind, transfer] = random_transfer(topology, builder, random);
      if (!transfer) continue;  // a route the topology refuses
      const Transfer& t = *transfer;

      SCOPED_TRACE(::testing::Message() << "step " << step << ": " << kind << " from " << t.sender
                                        << ", " << t.count << " elements");
      const std::uint32_t start = below(builder.event_cycles() + 1);
      const PhaseProgramBuilder before = builder;
      const auto candidate = deferred(builder, t, start);
      const auto offset = search(builder, t, start);
      EXPECT_TRUE(same_tiles(builder, before));
      if (!offset) {
        // A loopback whose own controls fall on its send's second cycle fits
        // nowhere; nothing else may fail.
        EXPECT_NE(std::ranges::find(t.receivers, t.sender), t.receivers.end());
        EXPECT_TRUE(fails_with(offset, schedule_error(ScheduleFailure::UnencodableInitialSendControl)));
        continue;
      }
      ASSERT_TRUE(candidate) << candidate.error().debug_string();
      EXPECT_GE(*offset, start);
      EXPECT_LE(*candidate, *offset);
      if (*candidate != *offset) {
        EXPECT_TRUE(fails_with(prepare(before, t, *candidate, true),
                               schedule_error(ScheduleFailure::SendpicpInstructionAlignment)));
      }

      const auto timing = timing_at(builder, t, *offset);
      ASSERT_TRUE(timing) << timing.error().debug_string();
      const auto appended = append(builder, t, *offset);
      ASSERT_TRUE(appended) << appended.error().debug_string();
      EXPECT_EQ(*appended, *timing);
      ++placed;

      // A staged placement is what an unchecked placement makes.
      PhaseProgramBuilder unchecked = before;
      ASSERT_TRUE(succeeds(append(unchecked, t, *offset)));
      EXPECT_TRUE(same_tiles(builder, unchecked));

      const auto programs = builder.finish();
      ASSERT_TRUE(programs) << programs.error().debug_string();
      EXPECT_EQ(programs->horizon, builder.event_cycles());
    }
    EXPECT_GT(placed, 200);
  }
}

// Random phases whose transfers lie far apart, over several Delay words'
// reach, and random transfers to search or check among them. Two kinds of
// phases: random transfers in three far clusters; and a tile that sends
// early and much later takes a point-to-point receive and a short multicast
// right after it, whose controls often leave a SENDPICP no room to move to
// an even word, so that whatever is placed between fails alignment for long
// runs of offsets. Small payloads and paired loopbacks throughout.
class FarPhases {
 public:
  static constexpr std::uint16_t kTiles = 6;

  explicit FarPhases(unsigned seed) : random_(seed) {}

  struct Phase {
    PhaseProgramBuilder builder{kTiles};
    std::optional<std::uint16_t> tile;  // the tile of the tight controls
    std::uint32_t lowest = 0;           // where offsets to try lie
    std::uint32_t highest = 4000000;
  };

  Phase phase(bool tight) {
    Phase out;
    const auto place_from = [&out](const std::optional<Transfer>& t, std::uint32_t start) {
      if (!t) return;
      if (const auto offset = search(out.builder, *t, start)) {
        ASSERT_TRUE(succeeds(append(out.builder, *t, *offset)));
      }
    };
    if (!tight) {
      const std::uint32_t clusters[] = {below(1000), 20000 + below(1500000), 1600000 + below(2000000)};
      for (int i = 0; i < 12; ++i) place_from(transfer(std::nullopt), clusters[below(3)] + below(300));
      return out;
    }
    const auto tile = static_cast<std::uint16_t>(below(kTiles));
    const std::uint32_t early = below(2000);
    const std::uint32_t late = early + (1 + below(3)) * kMaximumDelayCycles + below(kMaximumDelayCycles);
    place_from(transfer_from(tile, std::nullopt), early + below(50));
    place_from(try_point(topology_, other_than(tile), tile, 1 + below(80)), late);
    const std::uint16_t sender = other_than(tile);
    const std::uint32_t count = 1 + below(4);
    const Tiles receivers{tile};
    place_from(transfer_of(topology_.multicast(sender, receivers, count, 0), sender, receivers, {}, count),
               late + below(200));
    out.tile = tile;
    out.lowest = early;
    out.highest = late;
    return out;
  }

  // A transfer sending from or received on `tile` when given.
  std::optional<Transfer> transfer(std::optional<std::uint16_t> tile) {
    if (!tile) return transfer_from(static_cast<std::uint16_t>(below(kTiles)), std::nullopt);
    return below(2) == 0 ? transfer_from(*tile, std::nullopt)
                         : transfer_from(static_cast<std::uint16_t>(below(kTiles)), *tile);
  }

  std::uint32_t offset_in(const Phase& phase) { return phase.lowest + below(phase.highest - phase.lowest); }
  std::uint32_t below(std::uint32_t n) { return static_cast<std::uint32_t>(random_() % n); }

 private:
  std::uint16_t other_than(std::uint16_t tile) {
    return static_cast<std::uint16_t>((tile + 1 + below(kTiles - 1)) % kTiles);
  }

  // Received on `receiver` when given.
  std::optional<Transfer> transfer_from(std::uint16_t sender, std::optional<std::uint16_t> receiver) {
    std::uint32_t count = 1 + (below(4) == 0 ? below(200) : below(12));
    switch (below(3)) {
      case 0: return try_point(topology_, sender, receiver && *receiver != sender ? *receiver : other_than(sender), count);
      case 1: {
        Tiles receivers;
        if (receiver) receivers.push_back(*receiver);
        for (std::uint32_t wanted = 1 + below(3); receivers.size() < wanted;) {
          const auto r = static_cast<std::uint16_t>(below(kTiles));
          if (std::ranges::find(receivers, r) == receivers.end()) receivers.push_back(r);
        }
        return transfer_of(topology_.multicast(sender, receivers, count, 0), sender, receivers, {}, count);
      }
      default: {
        // Without a given receiver, half of them to the sender's own pair.
        const std::uint32_t pair = receiver ? *receiver : below(2) == 0 ? sender : below(kTiles);
        const Tiles receivers{static_cast<std::uint16_t>(pair & ~1u), static_cast<std::uint16_t>(pair | 1u)};
        count = 1 + below(3);
        return transfer_of(topology_.paired_multicast(sender, receivers, count), sender, receivers,
                           {static_cast<std::uint16_t>(sender ^ 1)}, count);
      }
    }
  }

  std::mt19937 random_;
  Topology topology_ = first_tiles(kTiles);
};

// The words of a program with the cycles of its Delay words left out.
std::vector<std::uint32_t> without_delay_cycles(const TileProgramSchedule& tile) {
  std::vector<std::uint32_t> words = tile.cached_encoding()->words.to_vector(0, tile.cached_encoding()->words.len());
  for (std::uint32_t& word : words) {
    if (classify_word(word) == WordKind::Delay) word = delay_word(1);
  }
  return words;
}

// Two checks of one transfer alike: the same failure, or the same tiles
// changed into programs that differ only in their Delay words' cycles.
::testing::AssertionResult checked_alike(const std::expected<TileScheduleCopies, ExchangeError>& a,
                                         const std::expected<TileScheduleCopies, ExchangeError>& b) {
  if (!a || !b) {
    if (!a && !b && a.error() == b.error()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << (a ? std::string("success") : a.error().debug_string()) << " and "
                                         << (b ? std::string("success") : b.error().debug_string());
  }
  if (a->size() != b->size()) return ::testing::AssertionFailure() << "other tiles changed";
  for (std::size_t i = 0; i < a->size(); ++i) {
    if ((*a)[i].first != (*b)[i].first) return ::testing::AssertionFailure() << "other tiles changed";
    if (without_delay_cycles((*a)[i].second) != without_delay_cycles((*b)[i].second)) {
      return ::testing::AssertionFailure() << "tile " << (*a)[i].first << " has other words";
    }
  }
  return ::testing::AssertionSuccess();
}

// Whether the offsets said to check alike from `offset` on do: the last of
// them and one between (drawn with `below`) check as the first. Also the
// span, 1 after a failure.
std::uint64_t expect_span_alike(std::span<const TileProgramSchedule> tiles, const Transfer& t, std::uint32_t offset,
                                const std::function<std::uint32_t(std::uint32_t)>& below) {
  const std::uint64_t span = offsets_checked_alike(tiles, t.request(), offset);
  EXPECT_GE(span, 1u);
  if (span <= 1) return span;
  const auto first = prepare_transfer_at(tiles, t.request(), offset, true);
  const auto last = static_cast<std::uint32_t>(offset + span - 1);
  const auto between = static_cast<std::uint32_t>(offset + below(static_cast<std::uint32_t>(span)));
  EXPECT_TRUE(checked_alike(first, prepare_transfer_at(tiles, t.request(), last, true))) << offset << " and " << last;
  EXPECT_TRUE(checked_alike(first, prepare_transfer_at(tiles, t.request(), between, true)))
      << offset << " and " << between;
  return ::testing::Test::HasFailure() ? 1 : span;
}

// The same, and again just before, at and after where that span ends: a gap
// that takes one more Delay word there must not be taken for one that takes
// it a cycle later, which checking from `offset` alone would meet only once
// in half a million offsets.
std::uint64_t expect_spans_alike_around_the_end(std::span<const TileProgramSchedule> tiles, const Transfer& t,
                                                std::uint32_t offset,
                                                const std::function<std::uint32_t(std::uint32_t)>& below) {
  const std::uint64_t span = expect_span_alike(tiles, t, offset, below);
  for (const std::uint64_t at : {offset + span - 1, offset + span, offset + span + 1}) {
    if (span > 1 && at <= UINT32_MAX) expect_span_alike(tiles, t, static_cast<std::uint32_t>(at), below);
  }
  return span;
}

// Offsets said to check alike do: the last of them and one between check as
// the first. Where that span ends at a gap that needs one more Delay word, a
// span one cycle too long shows as one Delay word more or less.
TEST(RandomPlacement, OffsetsSaidToCheckAlikeDo) {
  FarPhases phases(3);
  const auto below = [&phases](std::uint32_t n) { return phases.below(n); };
  int alike = 0;
  int failing = 0;
  for (int n = 0; n < 1500; ++n) {
    SCOPED_TRACE(n);
    FarPhases::Phase phase = phases.phase(n % 2 == 1);
    for (int i = 0; i < 8; ++i) {
      const auto t = phases.transfer(phase.tile);
      if (!t) continue;
      const std::uint32_t offset = phases.offset_in(phase);
      const std::uint64_t span = expect_spans_alike_around_the_end(phase.builder.tiles(), *t, offset, below);
      ASSERT_FALSE(HasFailure());
      if (span == 1) continue;
      const bool fails = !prepare(phase.builder, *t, offset, true);
      ++alike;
      failing += fails ? 1 : 0;
    }
  }
  EXPECT_GT(alike, 1000);
  EXPECT_GT(failing, 10);
}

// The same between controls of every kind: on a tile whose controls before
// and after the transfer are a SENDPICP pair, a single PIC or XPIC control,
// or nothing but its horizon, copied from the controls tile 1 of the
// far-apart case ends with (an XPIC source, a PIC pointer, then a pointer
// and teardown pair).
TEST(RandomPlacement, OffsetsSaidToCheckAlikeDoBetweenControlsOfEveryKind) {
  const Topology topology = first_tiles(6);
  const PhaseProgramBuilder builder = far_apart_case(topology);
  const std::vector<ReceiveEvent> controls = builder.tiles()[1].receives().to_vector(0, builder.tiles()[1].receives().len());
  ASSERT_GE(controls.size(), 4u);
  const ReceiveEvent pair[] = {controls[controls.size() - 2], controls.back()};
  const ReceiveEvent pic = controls[controls.size() - 3];
  ASSERT_EQ(pair[0].cycle, pair[1].cycle);
  ASSERT_EQ(classify_word(pic.word), WordKind::PicControl);
  const auto xpic = std::ranges::find(controls, Kind::Source, &ReceiveEvent::kind);
  ASSERT_NE(xpic, controls.end());
  ASSERT_TRUE(builder.tiles()[2].receives().empty() && builder.tiles()[2].senders().empty());

  const std::vector<Transfer> transfers = {point(topology, 1, 2, 5),  point(topology, 3, 2, 40),
                                           point(topology, 2, 5, 3),  multicast(topology, 4, {2, 3}, 7),
                                           paired(topology, 2, {4, 5}, 1), paired(topology, 0, {2, 3}, 1)};
  std::mt19937 random(11);
  const auto below = [&random](std::uint32_t n) { return static_cast<std::uint32_t>(random() % n); };
  // Kinds of neighbour: 0 none, 1 pair, 2 PIC, 3 XPIC, 4 (after only) the horizon alone.
  const auto add = [&](TileProgramSchedule& tile, std::uint32_t kind, std::uint32_t cycle) {
    const auto at = [cycle](ReceiveEvent e) {
      e.cycle = cycle;
      return e;
    };
    if (kind == 1) {
      tile.push_receive(at(pair[0]));
      tile.push_receive(at(pair[1]));
    }
    if (kind == 2) tile.push_receive(at(pic));
    if (kind == 3) tile.push_receive(at(*xpic));
    if (kind != 0) tile.set_horizon(cycle + (kind == 4 ? 0 : below(100)));
  };
  int alike = 0;
  for (int n = 0; n < 3000; ++n) {
    SCOPED_TRACE(n);
    std::vector<TileProgramSchedule> tiles(builder.tiles().begin(), builder.tiles().end());
    const std::uint32_t before = 20000 + below(500000);
    const std::uint32_t after = before + 600000 + below(1500000);
    add(tiles[2], below(4), before);
    add(tiles[2], below(5), after);
    const Transfer& t = transfers[below(static_cast<std::uint32_t>(transfers.size()))];
    const std::uint32_t offset = before + 20000 + below(after - before - 40000);
    const std::uint64_t span = expect_spans_alike_around_the_end(tiles, t, offset, below);
    ASSERT_FALSE(HasFailure());
    if (span == 1) continue;
    ++alike;
  }
  EXPECT_GT(alike, 2000);
}

// Searches among far transfers give what checking every offset gives: the
// offsets passed over without a check all fail alignment, and the offset
// returned is the first that does not (or the same failure).
TEST(RandomPlacement, FarSearchesGiveWhatCheckingEveryOffsetGives) {
  FarPhases phases(5);
  int retried = 0;
  int long_runs = 0;
  for (int n = 0; n < 2000; ++n) {
    SCOPED_TRACE(n);
    const FarPhases::Phase phase = phases.phase(n % 4 != 0);
    for (int i = 0; i < 4; ++i) {
      const auto t = phases.transfer(phase.tile);
      if (!t) continue;
      const std::uint32_t start = phases.offset_in(phase);
      const CheckedEveryOffset expected = check_every_offset(phase.builder, *t, start);
      PhaseProgramBuilder trial = phase.builder;
      const auto offset = search(trial, *t, start);
      if (expected.offset) {
        ASSERT_EQ(found(offset), *expected.offset) << "from " << start;
      } else {
        ASSERT_TRUE(fails_with(offset, expected.offset.error())) << "from " << start;
      }
      retried += expected.checks > 1 ? 1 : 0;
      long_runs += expected.checks > 1000 ? 1 : 0;
    }
  }
  // Both short runs of failures and long ones were met.
  EXPECT_GT(long_runs, 0);
  EXPECT_GT(retried, long_runs);
}

}  // namespace
