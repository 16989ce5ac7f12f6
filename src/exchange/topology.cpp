/*
 * Builds the exchange instruction rows for point-to-point, multicast and paired-multicast routes
 * from a table of physical tile ids indexed by logical tile, and finishes those rows once
 * addresses, sources and send controls are known. Each builder checks its arguments, maps logical
 * tiles to physical ids, reads fabric latencies from time_to_mux, and fills a nine-word Row. It
 * fills the row directly or through RowSink, which keeps counting past nine words so an overfull
 * row can be reported. Point-to-point receivers wait for finalize_point_receiver to write the
 * source id, multicast and paired receiver rows wait for patch_receive_pointer, and sender rows
 * wait for patch_sender_address. paired_multicast reuses multicast for validation and the sender
 * row, then rewrites the send control and rebuilds every receiver row from timed events through
 * append_receive_events_record.
 */
#include "exchange/topology.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "runtime/logging.h"

namespace tarn_exchange {
namespace {

// A row filled word by word. Words past the ninth are counted but not kept, so
// that a builder can tell that its row would not fit.
struct RowSink {
  Row row{};
  std::size_t length = 0;

  void push_back(std::uint32_t word) {
    // Only the nine slots are written, but length still grows, so size() above nine tells the
    // caller that words were dropped.
    if (length < row.size()) row[length] = word;
    ++length;
  }
  [[nodiscard]] std::size_t size() const { return length; }
};

[[nodiscard]] std::uint32_t explicit_send_word(std::uint32_t count, std::uint32_t control) {
  // The 6-bit field at bit 21 holds the word count minus one, so one explicit send carries at most
  // 64 words; count 100 stores 63 there and leaves 36 for the Offset continuation. The address
  // operand in bits 3 to 20 stays zero until patch_sender_address writes it.
  return 0x78000000u | ((std::min(count, 64u) - 1) << 21) | control;
}

// Appends the payload sends of `count` words: an explicit send of up to 64
// words, then one Offset continuation for the rest (at most 4084 words).
void append_payload(RowSink& sink, std::uint32_t count, std::uint32_t control) {
  sink.push_back(explicit_send_word(count, control));
  if (count > 64) sink.push_back(offset_send_word(count - 64, control));
}

// Zero is refused because every count field downstream stores the count minus one and would wrap.
[[nodiscard]] bool count_in_range(std::uint32_t count) { return count != 0 && count <= kMaximumExchangeCount; }

// Words 2 to 5 of an ordinary receiver row after its source selection: the
// teardown and the receive pointer (value `pointer_value`) in the order the
// payload length asks for, the wait for the data, and Return. `col2` is twice
// the receiver's column.
template <std::size_t N>
void fill_receive_body(std::array<std::uint32_t, N>& words, std::uint32_t count, std::uint32_t col2,
                       std::uint32_t pointer_value) {
  // Short payloads tear down first and point second; long ones point first. With count 10 and col2
  // 4, the teardown lead is 9, the pointer lead is 4 - 10 + 51 = 45 and the wait is 15 cycles.
  // Count 52 and count 53 both give a teardown lead of 0.
  if (count < 52) {
    words[2] = 0x64000640u | ((count - 1) << 14);
    words[3] = 0x60000000u | pointer_value | (((col2 - count + 51) & 0x7fu) << 19);
    words[4] = delay_word(count + 5);
  } else {
    words[2] = 0x60000000u | pointer_value | (((col2 + 51) & 0x7fu) << 19);
    words[3] = 0x64000640u | ((std::max(count, 53u) - 53) << 14);
    words[4] = delay_word(57);
  }
  words[5] = kReturnWord;
}

}  // namespace

std::expected<Topology, ExchangeError> Topology::create(std::span<const std::uint16_t> tiles) {
  // Physical ids are 16-bit, so a 65536-bit table of 1024 words catches any repeated id in one
  // pass.
  if (tiles.empty()) return std::unexpected(receiver_set_error());
  std::vector<std::uint64_t> seen(65536 / 64, 0);
  for (const std::uint16_t id : tiles) {
    std::uint64_t& bits = seen[id >> 6];
    const std::uint64_t bit = std::uint64_t{1} << (id & 63);
    if ((bits & bit) != 0) return std::unexpected(receiver_set_error());
    bits |= bit;
  }
  return Topology(std::vector<std::uint16_t>(tiles.begin(), tiles.end()));
}

Topology Topology::standard_1472() {
  std::vector<std::uint16_t> tiles(kStandardTileCount);
  for (std::size_t i = 0; i < tiles.size(); ++i) tiles[i] = standard_physical_tile(static_cast<std::uint16_t>(i));
  return Topology(std::move(tiles));
}

std::expected<std::uint16_t, ExchangeError> Topology::paired_logical(std::uint16_t logical) const {
  if (logical >= tiles_.size()) return std::unexpected(tile_error(logical));
  const std::uint16_t partner = tiles_[logical] ^ 2u;
  // Ids are distinct, so the first match is the only one; on the standard
  // board it sits right beside the tile.
  const std::size_t beside = logical ^ 1u;
  if (beside < tiles_.size() && tiles_[beside] == partner) return static_cast<std::uint16_t>(beside);
  // This linear search is reached only for tables where the partner is not the neighbouring
  // logical tile.
  const auto found = std::find(tiles_.begin(), tiles_.end(), partner);
  if (found == tiles_.end()) return std::unexpected(tile_error(logical));
  return static_cast<std::uint16_t>(found - tiles_.begin());
}

bool Topology::mark_receivers(std::span<const std::uint16_t> receivers, std::vector<std::uint64_t>& seen) const {
  // assign both resizes and clears, so a reused vector starts empty. Bits are indexed by logical
  // tile, not by physical id.
  seen.assign((tiles_.size() + 63) / 64, 0);
  for (const std::uint16_t receiver : receivers) {
    if (receiver >= tiles_.size()) return false;
    std::uint64_t& bits = seen[receiver >> 6];
    const std::uint64_t bit = std::uint64_t{1} << (receiver & 63);
    if ((bits & bit) != 0) return false;
    bits |= bit;
  }
  return true;
}

std::expected<PointToPointExchange, ExchangeError> Topology::point_to_point(std::uint16_t sender,
                                                                            std::uint16_t receiver,
                                                                            std::uint32_t count) const {
  // The checks run in this order, so a bad count is reported before an equal or out-of-range tile.
  if (!count_in_range(count)) return std::unexpected(count_error(count));
  if (sender == receiver) return std::unexpected(duplicate_tile_error());
  if (sender >= tiles_.size()) return std::unexpected(tile_error(sender));
  if (receiver >= tiles_.size()) return std::unexpected(tile_error(receiver));

  const std::uint16_t s = tiles_[sender];
  const std::uint16_t r = tiles_[receiver];
  const std::int32_t h = time_to_mux(s, r);
  const std::uint32_t d = direction(s, r);
  // The sender's lead-in delay is 112 - h cycles and a Delay word holds at least one cycle, so h
  // of 112 sends at once and anything later cannot be met.
  if (h >= 113) return std::unexpected(schedule_error(ScheduleFailure::SenderDelay));

  // The receiver selects the source 113 cycles into its row; the sender waits
  // so that its data reaches the multiplexer exactly then.
  RowSink sender_row;
  sender_row.push_back(kEntryWord);
  if (h != 112) sender_row.push_back(delay_word(static_cast<std::uint32_t>(112 - h)));
  append_payload(sender_row, count, d);
  // This pads the sender row to six cycles in total, since (112 - h) + count + tail = 6. For h 110
  // and count 1, that is a 2-cycle delay, the send, and a 3-cycle tail.
  const std::int64_t tail = std::int64_t{h} - count - 106;
  if (tail > 0) sender_row.push_back(delay_word(static_cast<std::uint32_t>(tail)));
  sender_row.push_back(kReturnWord);

  PointToPointExchange exchange;
  exchange.sender = sender_row.row;
  // This is twice the receiver's column, which fill_receive_body adds into the pointer lead.
  const std::uint32_t col2 = 2u * (r >> 6);
  auto& words = exchange.receiver.words;
  words[0] = kEntryWord;
  words[1] = 0x641c0000u;  // source selection, lead 112; the source id is written later
  fill_receive_body(words, count, col2, 0);  // the receive address is written later
  // finalize_point_receiver writes the source's physical id into the low 13 bits of this word.
  exchange.receiver.patch_index = 1;

  TARN_DEBUG("tarn_exchange", "assembled point-to-point exchange", {"sender_logical", sender},
             {"receiver_logical", receiver}, {"count", count});
  return exchange;
}

std::expected<MulticastPlan, ExchangeError> Topology::multicast(std::uint16_t sender,
                                                                std::span<const std::uint16_t> receivers,
                                                                std::uint32_t count,
                                                                std::uint32_t schedule_offset) const {
  if (!count_in_range(count)) return std::unexpected(count_error(count));
  if (sender >= tiles_.size()) return std::unexpected(tile_error(sender));
  // A lone receiver equal to the sender is refused, but the sender may appear among several
  // receivers.
  if (receivers.empty() || (receivers.size() == 1 && receivers[0] == sender)) {
    return std::unexpected(receiver_set_error());
  }
  std::vector<std::uint64_t> seen;
  if (!mark_receivers(receivers, seen)) return std::unexpected(receiver_set_error());

  const std::uint16_t s = tiles_[sender];
  std::int32_t min_h = std::numeric_limits<std::int32_t>::max();
  for (const std::uint16_t receiver : receivers) min_h = std::min(min_h, time_to_mux(s, tiles_[receiver]));
  // Start the send late enough that no receiver would have to select the
  // source before its row begins.
  const std::uint64_t start = std::uint64_t(std::max(0, -min_h)) + schedule_offset;
  if (start > 4095) return std::unexpected(schedule_error(ScheduleFailure::MulticastStartCycle));
  // With min_h -20 and offset 0, f is 20, so the receiver reached earliest gets a source lead of
  // 0.
  const auto f = static_cast<std::uint32_t>(start);
  // Several receivers get control 3, which combines both direction values 1 and 2.
  const std::uint32_t control = receivers.size() == 1 ? direction(s, tiles_[receivers[0]]) : 3u;

  MulticastPlan plan;
  RowSink sender_row;
  sender_row.push_back(kEntryWord);
  if (f > 0) sender_row.push_back(delay_word(f));
  append_payload(sender_row, count, control);
  // A row lasts at least six cycles.
  if (std::uint64_t{f} + count < 6) sender_row.push_back(delay_word(6 - f - count));
  sender_row.push_back(kReturnWord);
  plan.sender = sender_row.row;

  plan.receivers.reserve(receivers.size());
  // The source field of an XPIC control is 13 bits wide.
  const std::uint32_t src = s & 0x1fffu;
  for (const std::uint16_t receiver : receivers) {
    const std::uint16_t r = tiles_[receiver];
    // Because f is at least -min_h when the offset is 0, this lead is never negative for any
    // receiver.
    const std::int64_t lead = std::int64_t{time_to_mux(s, r)} + f;
    // The XPIC lead field at bit 14 holds 12 bits.
    if (lead > 4095) return std::unexpected(schedule_error(ScheduleFailure::MulticastReceiveCycle));
    const auto source_word = 0x64000000u | (static_cast<std::uint32_t>(lead) << 14) | src;
    const std::uint32_t col2 = 2u * (r >> 6);
    Row row{};
    row[0] = kEntryWord;
    row[1] = source_word;
    // 0x14000 holds the place of the receive address until the scheduler writes it.
    fill_receive_body(row, count, col2, 0x14000u);
    plan.receivers.push_back(row);
  }

  TARN_DEBUG("tarn_exchange", "assembled multicast exchange", {"sender_logical", sender},
             {"receiver_logical", fmt::format("[{}]", fmt::join(receivers, ", "))}, {"count", count},
             {"schedule_offset", schedule_offset});
  return plan;
}

std::expected<MulticastPlan, ExchangeError> Topology::paired_multicast(std::uint16_t sender,
                                                                       std::span<const std::uint16_t> receivers,
                                                                       std::uint32_t count) const {
  if (!count_in_range(count)) return std::unexpected(count_error(count));
  // Complete pairs need an even number of receivers. The partner check below then confirms that
  // each receiver's partner is listed.
  if (receivers.empty() || receivers.size() % 2 != 0) return std::unexpected(receiver_set_error());
  std::vector<std::uint64_t> seen;
  if (!mark_receivers(receivers, seen)) return std::unexpected(receiver_set_error());
  const auto marked = [&seen](std::uint16_t tile) { return (seen[tile >> 6] >> (tile & 63) & 1u) != 0; };
  // The receivers must be complete pairs.
  for (const std::uint16_t receiver : receivers) {
    const auto partner = paired_logical(receiver);
    if (!partner || !marked(*partner)) return std::unexpected(receiver_set_error());
  }

  // multicast runs before marked(sender), because it checks that sender is in range and so keeps
  // the bit lookup inside seen.
  auto plan = multicast(sender, receivers, count, 0);
  if (!plan) return plan;
  const std::uint16_t s = tiles_[sender];
  std::uint8_t control = 7;
  // A single pair that does not include the sender gets its one direction plus bit 2; every other
  // set uses 7.
  if (receivers.size() == 2 && !marked(sender)) {
    control = static_cast<std::uint8_t>(direction(s, tiles_[receivers[0]]) | 4u);
  }
  if (auto set = set_sender_control(plan->sender, control); !set) return std::unexpected(set.error());

  std::int32_t min_mux = std::numeric_limits<std::int32_t>::max();
  for (const std::uint16_t receiver : receivers) {
    const std::uint16_t p = tiles_[receiver];
    // min_mux is the earliest moment at which both tiles of any pair can hear the sender.
    // paired_receiver_row shifts every row by the same amount from it.
    min_mux = std::min(min_mux, std::max(time_to_mux(s, p), time_to_mux(s, p ^ 2u)));
  }
  // The ordinary receiver rows from multicast are discarded; the sender row is kept with its
  // control already rewritten.
  plan->receivers.clear();
  for (const std::uint16_t receiver : receivers) {
    auto row = paired_receiver_row(sender, receiver, count, min_mux);
    if (!row) return std::unexpected(row.error());
    plan->receivers.push_back(*row);
  }
  return plan;
}

std::expected<Row, ExchangeError> Topology::paired_receiver_row(std::uint16_t sender, std::uint16_t receiver,
                                                                std::uint32_t count, std::int32_t min_mux) const {
  if (sender >= tiles_.size()) return std::unexpected(tile_error(sender));
  if (receiver >= tiles_.size()) return std::unexpected(tile_error(receiver));
  const std::uint16_t s = tiles_[sender];
  const std::uint16_t r = tiles_[receiver];
  const std::int32_t own = time_to_mux(s, r);
  const std::int32_t partner = time_to_mux(s, r ^ 2u);
  // This shifts the whole plan so the earliest event lands no sooner than cycle 1. With min_mux
  // -30 the shift is 31, and a pair whose later time is 5 starts at p = 36.
  const std::int64_t p = std::int64_t{std::max(own, partner)} + std::max<std::int64_t>(1 - std::int64_t{min_mux}, 0);
  if (p < 0) return std::unexpected(schedule_error(ScheduleFailure::PairedSourceTiming));

  // Cycles are kept wide until the horizon check so that nothing wraps.
  struct Timed {
    std::uint64_t cycle;
    std::uint32_t word;
    ReceiveEventKind kind;
  };
  std::array<Timed, 5> timed{};
  std::size_t n = 0;
  const auto at = static_cast<std::uint64_t>(p);
  // Only the tile that hears the pair first selects the source; both tiles
  // set the paired format.
  if (own < partner) {
    // Of a pair, only the tile with the strictly smaller own time adds the source selection and
    // its teardown.
    timed[n++] = {at, 0x64002000u | ((s & 0x1fffu) ^ (r & 2u)), ReceiveEventKind::PairedSource};
    timed[n++] = {at + count, 0x64002640u, ReceiveEventKind::PairedTeardown};
  }
  // The format switch is skewed by twice the column plus 51 cycles, the same term
  // fill_receive_body uses.
  const std::uint64_t u = at + 2u * (r >> 6) + 51;
  timed[n++] = {u, 0x60040001u + (direction(s, r) == 2 ? 1u : 0u), ReceiveEventKind::PairedFormat};
  timed[n++] = {u + 2, 0x60000000u, ReceiveEventKind::PairedPointer};
  // With count 2, this end of format falls on u + 2 together with the pointer and is refused
  // below. With count 1 it falls before the pointer, and the sort puts it first.
  timed[n++] = {u + count, 0x60040000u, ReceiveEventKind::PairedFormat};

  for (std::size_t i = 1; i < n; ++i) {  // stable insertion sort by cycle
    const Timed moving = timed[i];
    std::size_t j = i;
    while (j > 0 && timed[j - 1].cycle > moving.cycle) {
      timed[j] = timed[j - 1];
      --j;
    }
    timed[j] = moving;
  }
  for (std::size_t i = 1; i < n; ++i) {
    // All of these events are paired kinds, and may_share_cycle lets none of them share a cycle,
    // so any tie is refused here rather than during emission.
    if (timed[i - 1].cycle == timed[i].cycle) {
      return std::unexpected(schedule_error(ScheduleFailure::PairedReceiveCoincidentControls));
    }
  }
  const std::uint64_t last = timed[n - 1].cycle;
  // This bound keeps last + 7 within 32 bits: 0xfffffff8 + 7 = 0xffffffff.
  if (last > 0xfffffff8u) return std::unexpected(schedule_error(ScheduleFailure::PairedReceiveHorizonOverflow));

  std::array<ReceiveEvent, 5> events{};
  for (std::size_t i = 0; i < n; ++i) {
    events[i] = {static_cast<std::uint32_t>(timed[i].cycle), timed[i].word, timed[i].kind};
  }
  RowSink sink;
  sink.push_back(kEntryWord);
  std::uint32_t cycle = 0;
  // The row begins at cycle 0 without SENDPICP alignment and is filled up to seven cycles past the
  // last event.
  auto appended = append_receive_events_record(sink, cycle, std::span<const ReceiveEvent>(events.data(), n),
                                               static_cast<std::uint32_t>(last) + 7, false);
  if (!appended) return std::unexpected(appended.error());
  sink.push_back(kReturnWord);
  // RowSink keeps counting past nine, so an overfull row is detected here after the Return is
  // added.
  if (sink.size() > sink.row.size()) return std::unexpected(schedule_error(ScheduleFailure::PairedReceiveRowCapacity));
  return sink.row;
}

std::expected<Row, ExchangeError> patch_sender_address(const Row& row, std::uint32_t address) {
  Row patched = row;
  for (std::uint32_t& word : patched) {
    // As a signed value, only 0x78000000 to 0x7fffffff passes, so the first explicit send in the
    // row is the one patched.
    if (static_cast<std::int32_t>(word) <= 0x77ffffff) continue;
    const std::uint32_t unit = (word & 4u) != 0 ? 8 : 4;
    if (address % unit != 0 || address / unit > 0x3ffffu) return std::unexpected(address_error(address));
    // This keeps the opcode, count and control bits and writes the operand at bit 3. Address 0x100
    // with control 3 uses 4-byte units, giving operand 64 and adding 0x200.
    word = (word & 0xffe00007u) + 8 * (address / unit);
    return patched;
  }
  return std::unexpected(address_error(address));
}

std::expected<void, ExchangeError> patch_receive_pointer(Row& row, std::uint32_t address) {
  // The pointer field holds address / 4 in 18 bits, so 0xFFFFC, which gives 0x3FFFF, is the
  // largest address accepted.
  if (address % 4 != 0 || address > 0xFFFFC) return std::unexpected(address_error(address));
  std::size_t i = 0;
  while (i < row.size()) {
    const std::uint32_t word = row[i];
    if (word < 0xF0000000u) {
      if ((word & 0xFC040000u) == 0x60000000u) {
        // This mask keeps the opcode bits and the 7-bit lead at bit 19, and replaces the value,
        // including the 0x14000 placeholder that multicast writes.
        row[i] = (word & 0x63F80000u) | (address / 4);
        return {};
      }
      ++i;
    } else if ((word & 0x08000000u) != 0) {
      // A paired SENDPICP is two words, so the walk skips both words without patching either.
      i += 2;
    } else {
      if (i + 1 >= row.size()) return std::unexpected(schedule_error(ScheduleFailure::TruncatedSendpicpPayload));
      row[i + 1] = (row[i + 1] & ~0x3FFFFu) | (address / 4);
      return {};
    }
  }
  return std::unexpected(address_error(address));
}

std::expected<void, ExchangeError> set_sender_control(Row& row, std::uint8_t control) {
  if (control < 1 || control > 7) return std::unexpected(schedule_error(ScheduleFailure::SendControl));
  bool changed = false;
  for (std::uint32_t& word : row) {
    // A SENDPICP counts as a payload send only when its low two control bits are nonzero, which
    // leaves control-only SENDPICPs untouched.
    if (is_explicit_send(word) || is_offset_send(word) || (word >= 0xf0000000u && (word & 3u) != 0)) {
      word = (word & ~7u) | control;
      changed = true;
    }
  }
  if (!changed) return std::unexpected(schedule_error(ScheduleFailure::SenderPayload));
  return {};
}

std::expected<Row, ExchangeError> finalize_point_receiver(const PointReceiver& receiver, std::uint16_t source) {
  // words has eight entries, and the source must fit the 13-bit field it replaces.
  if (receiver.patch_index >= 8 || source >= 8192) {
    return std::unexpected(schedule_error(ScheduleFailure::PointReceiverPatchIndex));
  }
  Row row{};
  // The ninth word stays zero, which fits a row that ends with its Return among the first eight
  // words.
  std::copy(receiver.words.begin(), receiver.words.end(), row.begin());
  row[receiver.patch_index] = (row[receiver.patch_index] & ~0x1fffu) | source;
  return row;
}

}  // namespace tarn_exchange
