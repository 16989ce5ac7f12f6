// Fuzz target: the phase program builder under a stream of transfers.
//
// The bytes choose a topology (the first tiles of the standard board, or a
// random choice of its tiles), then transfers of the three route kinds with
// real rows (tiles, counts, addresses, offsets), and how each is placed: by
// the eager search, the deferred search or at an offset of the bytes' choice.
// Checked on the way:
//   - the searches change no tile;
//   - the deferred candidate never lies after the eager search's offset;
//   - an append reports the timing that transfer_timing_at gave, a failed
//     append leaves every tile as it was, and no append changes a copy of
//     the builder made before it;
//   - while every transfer went where the eager search put it, finish
//     succeeds; whenever finish succeeds, every program decodes, validates
//     against its tile's schedule and runs to the tile's horizon.
#include <fmt/format.h>
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "exchange/builder.h"
#include "exchange/diagnostic.h"
#include "exchange/timing.h"
#include "exchange/topology.h"
#include "exchange/words.h"

namespace {

using namespace tarn_exchange;
using Tiles = std::vector<std::uint16_t>;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "phase builder fuzz: %s\n", what.c_str());
  std::abort();
}

constexpr std::size_t kMaximumTiles = 16;
constexpr std::size_t kMaximumTransfers = 48;

const Topology& board() {
  static const Topology topology = Topology::standard_1472();
  return topology;
}

Topology topology_of(FuzzedDataProvider& in) {
  const auto count = in.ConsumeIntegralInRange<std::size_t>(1, kMaximumTiles);
  std::vector<std::uint16_t> ids(board().tiles().begin(), board().tiles().begin() + count);
  if (in.ConsumeBool()) {
    // Any distinct tiles of the board, in any order.
    for (auto& id : ids) id = board().tiles()[in.ConsumeIntegralInRange<std::size_t>(0, kStandardTileCount - 1)];
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    for (std::size_t i = ids.size(); i > 1; --i) {
      std::swap(ids[i - 1], ids[in.ConsumeIntegralInRange<std::size_t>(0, i - 1)]);
    }
  }
  auto topology = Topology::create(ids);
  if (!topology) fail("a topology of distinct board tiles is refused");
  return *topology;
}

// Mostly short payloads, where the rows differ most; now and then any.
std::uint32_t count_of(FuzzedDataProvider& in) {
  switch (in.ConsumeIntegralInRange(0, 3)) {
    case 0: return in.ConsumeIntegralInRange<std::uint32_t>(1, 8);
    case 1: return in.ConsumeIntegralInRange<std::uint32_t>(1, 70);
    case 2: return in.ConsumeIntegralInRange<std::uint32_t>(1, kMaximumExchangeCount);
    default: return in.ConsumeIntegral<std::uint32_t>() % (kMaximumExchangeCount + 2);  // 0 and 4149 too
  }
}

// Mostly near the placements so far; now and then anywhere, up to the end of
// the cycle range. Seldom far: a program that runs for billions of cycles is
// thousands of Delay words long, and decoding such programs after every
// finish took most of the target's time.
std::uint32_t offset_of(FuzzedDataProvider& in, std::uint32_t horizon) {
  const auto pick = in.ConsumeIntegralInRange(0, 255);
  if (pick == 0) return UINT32_MAX - in.ConsumeIntegralInRange<std::uint32_t>(0, 20000);
  if (pick == 1) return in.ConsumeIntegral<std::uint32_t>();
  if (pick % 16 == 2) return 0;
  const auto back = in.ConsumeIntegralInRange<std::uint32_t>(0, 400);
  return horizon > back ? horizon - back : 0;
}

Tiles receivers_of(FuzzedDataProvider& in, std::size_t tile_count) {
  Tiles receivers;
  const auto n = in.ConsumeIntegralInRange<std::size_t>(1, tile_count);
  for (std::size_t i = 0; i < n; ++i) {
    const auto tile = in.ConsumeIntegralInRange<std::uint16_t>(0, static_cast<std::uint16_t>(tile_count - 1));
    if (std::find(receivers.begin(), receivers.end(), tile) == receivers.end()) receivers.push_back(tile);
  }
  return receivers;
}

// A transfer with the rows the scheduler would hand over.
struct Transfer {
  PreparedTransfer prepared;
  std::uint16_t sender = 0;
  Tiles receivers;
  Tiles partners;
  std::uint32_t count = 0;

  [[nodiscard]] TransferRequest request() const {
    return {.sender = sender, .partners = partners, .receivers = receivers, .prepared = prepared, .count = count};
  }
};

std::optional<Transfer> transfer_of(FuzzedDataProvider& in, const Topology& topology) {
  const std::size_t tile_count = topology.tile_count();
  Transfer t;
  t.sender = in.ConsumeIntegralInRange<std::uint16_t>(0, static_cast<std::uint16_t>(tile_count - 1));
  t.count = count_of(in);
  MulticastPlan plan;
  switch (in.ConsumeIntegralInRange(0, 2)) {
    case 0: {
      const auto receiver = in.ConsumeIntegralInRange<std::uint16_t>(0, static_cast<std::uint16_t>(tile_count - 1));
      const auto route = topology.point_to_point(t.sender, receiver, t.count);
      if (!route) return std::nullopt;
      const auto row = finalize_point_receiver(route->receiver, topology.tiles()[t.sender]);
      if (!row) return std::nullopt;
      plan = MulticastPlan{{*row}, route->sender};
      t.receivers = {receiver};
      break;
    }
    case 1: {
      t.receivers = receivers_of(in, tile_count);
      auto multicast = topology.multicast(t.sender, t.receivers, t.count, 0);
      if (!multicast) return std::nullopt;
      plan = std::move(*multicast);
      break;
    }
    default: {
      // Whole pairs receive; the sender's partner is lent.
      for (const std::uint16_t tile : receivers_of(in, tile_count)) {
        const auto partner = topology.paired_logical(tile);
        if (!partner) continue;
        for (const std::uint16_t member : {tile, *partner}) {
          if (std::find(t.receivers.begin(), t.receivers.end(), member) == t.receivers.end()) {
            t.receivers.push_back(member);
          }
        }
      }
      const auto partner = topology.paired_logical(t.sender);
      if (!partner) return std::nullopt;
      t.partners = {*partner};
      auto paired = topology.paired_multicast(t.sender, t.receivers, t.count);
      if (!paired) return std::nullopt;
      plan = std::move(*paired);
      break;
    }
  }
  const auto sender_row = patch_sender_address(plan.sender, in.ConsumeIntegralInRange<std::uint32_t>(0, 0x3ffff) * 8);
  if (!sender_row) return std::nullopt;
  plan.sender = *sender_row;
  auto prepared = std::move(plan).prepare();
  if (!prepared) return std::nullopt;
  t.prepared = std::move(*prepared);
  return t;
}

// A tile's plan in plain vectors, shared with nothing.
struct PlainTile {
  std::vector<ScheduledSenderRow> senders;
  std::vector<ReceiveEvent> receives;
  std::uint32_t horizon = 0;
  std::optional<TileReceiveState> receive_state;
  std::uint32_t busy_until = 0;
  friend bool operator==(const PlainTile&, const PlainTile&) = default;
};

std::vector<PlainTile> plain_tiles(const PhaseProgramBuilder& builder) {
  std::vector<PlainTile> tiles;
  for (const TileProgramSchedule& tile : builder.tiles()) {
    tiles.push_back({tile.senders().to_vector(0, tile.senders().len()),
                     tile.receives().to_vector(0, tile.receives().len()), tile.horizon(), tile.receive_state,
                     tile.busy_until});
  }
  return tiles;
}

void check_finished(const PhaseProgramBuilder& builder, bool all_proven) {
  const auto finished = builder.finish();
  if (!finished) {
    if (all_proven) fail("finish fails after proven placements only: " + finished.error().debug_string());
    return;
  }
  const auto tiles = builder.tiles();
  if (finished->programs.size() != tiles.size() || finished->tile_horizons.size() != tiles.size()) {
    fail("finish gives the wrong number of tiles");
  }
  if (finished->horizon != builder.event_cycles()) fail("finish gives another horizon");
  for (std::size_t tile = 0; tile < tiles.size(); ++tile) {
    const auto& program = finished->programs[tile];
    if (finished->tile_horizons[tile] != tiles[tile].horizon()) fail("finish gives another tile horizon");
    if (program.has_value() != (tiles[tile].horizon() != 0)) fail("a program for an idle tile, or none for a busy one");
    if (!program) continue;
    if (program->empty() || program->back() != kReturnWord) fail("a program does not end with Return");
    // The checks of validate_tile_program without building the decoded
    // instructions, which took most of the target's time on long programs
    // (the diagnostic tests hold the two to the same results).
    const auto horizon = decoded_program_horizon(*program);
    if (!horizon) fail("a finished program does not decode: " + horizon.error().debug_string());
    if (*horizon != tiles[tile].horizon()) fail("a finished program ends before or after its tile's horizon");
    const auto valid = check_tile_program(tile, tiles[tile], *program);
    if (!valid) fail(fmt::format("tile {}: a finished program fails validation: {}", tile, valid.error().debug_string()));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const Topology topology = topology_of(in);
  PhaseProgramBuilder builder(static_cast<std::uint16_t>(topology.tile_count()));
  if (in.ConsumeBool()) builder = std::move(builder).with_validation_budget(in.ConsumeIntegralInRange(0, 4000));

  bool all_proven = true;  // every transfer so far placed where the eager search said
  PhaseTransferTiming timing;
  PhaseTransferTiming expected_timing;
  for (std::size_t n = 0; n < kMaximumTransfers && in.remaining_bytes() > 0; ++n) {
    const auto transfer = transfer_of(in, topology);
    if (!transfer) continue;
    const TransferRequest request = transfer->request();
    const std::uint32_t start = offset_of(in, builder.event_cycles());

    const std::vector<PlainTile> before = plain_tiles(builder);
    std::uint32_t offset = 0;
    bool proven = false;
    const auto candidate = builder.earliest_transfer_offset_deferred(request, start);
    if (candidate && *candidate < start) fail("the deferred search goes back before its start");
    switch (in.ConsumeIntegralInRange(0, 3)) {
      case 0:
      case 1: {
        const auto found = builder.earliest_transfer_offset(request, start);
        if (plain_tiles(builder) != before) fail("the eager search changed a tile");
        if (!found) continue;
        if (*found < start) fail("the eager search goes back before its start");
        if (candidate && *candidate > *found) fail("the deferred candidate lies after the eager search's offset");
        offset = *found;
        proven = true;
        break;
      }
      case 2:
        if (!candidate) continue;
        offset = *candidate;
        break;
      default:
        offset = start;
        break;
    }

    const bool timed = builder.transfer_timing_at(request, offset, expected_timing).has_value();
    // A copy shares its tiles' storage with the builder until one of them changes.
    const PhaseProgramBuilder copy = builder;
    const auto appended = builder.append_transfer_at(request, offset, timing);
    if (plain_tiles(copy) != before) fail("an append changed a copy of the builder");
    if (!appended) {
      if (plain_tiles(builder) != before) fail("a failed append changed the tiles");
      if (proven) fail("an append at the eager search's offset fails: " + appended.error().debug_string());
      continue;
    }
    if (!timed || timing != expected_timing) fail("an append reports another timing than transfer_timing_at");
    all_proven = all_proven && proven;
    if (in.ConsumeIntegralInRange(0, 7) == 0) check_finished(builder, all_proven);
  }
  check_finished(builder, all_proven);
  return 0;
}
