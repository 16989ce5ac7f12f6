/*
 * Replays a scheduled exchange phase's tile programs cycle by cycle over the fabric and checks
 * that they deliver exactly the problem's transfers. replay_exchange_phase builds the phase
 * topology and hands it to PhaseReplay::run. That method decodes each program into send runs and
 * XPIC/PIC control streams, lends paired sends to partner tiles and lists the words every
 * destination expects. It then works out paired arrivals from the topology's paired rows and,
 * receiver by receiver, merges ordinary and paired writes, follows the receive pointer and matches
 * each written word against the expected entries. Last it checks that every expected word arrived
 * and that reads and writes of shared words keep transfer order. All state lives in PhaseReplay
 * members filled in that fixed order, and the first failure is returned as a ReplayFailure, either
 * Wrong or Unverifiable.
 */
#include "codegen/exchange/check/replay.h"

#include <absl/container/inlined_vector.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <limits>
#include <map>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "codegen/exchange/core/prepared_phase.h"
#include "exchange/diagnostic.h"
#include "exchange/timing.h"
#include "exchange/topology.h"
#include "exchange/words.h"

namespace tarn_codegen::exchange {
namespace {

using tarn_exchange::IncomingControlStream;
using tarn_exchange::PlanOperation;
using tarn_exchange::SendEncoding;
using tarn_exchange::Topology;
using Kind = ReplayFailure::Kind;

constexpr std::uint32_t kNoSource = 0x640;          // an XPIC source value that selects no tile
// XPIC values with this bit are skipped by ordinary_writes; paired items reach a receiver through
// paired_arrivals instead.
constexpr std::uint32_t kPairedXpicBit = 0x2000;
// PIC values with this bit are paired format controls (read by paired_writes); values without it
// set the receive pointer (read by receive).
constexpr std::uint32_t kFormatPicBit = 0x40000;
// ordinary_writes adds this to two cycles per `physical >> 6`; for physical tile 130 that is 2 * 2
// + 52 = 56 cycles from multiplexer to write.
constexpr std::int64_t kMuxToWriteCycles = 52;      // plus two cycles per column of the receiver
// Cycles from a format control taking effect to the first paired write it governs, and also from a
// changing control to the end of the window it closes.
constexpr std::int64_t kFormatToWriteCycles = 2;
// The end of an open-ended range: the last XPIC control's selection, or a format window that no
// later control closes.
constexpr std::int64_t kNever = std::numeric_limits<std::int64_t>::max();
// Marks "no instruction" in WriteRun and "no writer yet" in Written::first; known() turns it into
// an empty optional.
constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();
// Receive addresses are an incoming base plus an 18-bit word pointer; the
// order of overwrites is checked below 2 MiB, where the pointer reaches.
constexpr std::size_t kTrackedWords = std::size_t{1} << 19;

// Items sent by one send word, one per cycle from `start`.
struct SendRun {
  // Cycle of the first item; item k leaves at start + k.
  std::int64_t start = 0;
  std::uint32_t count = 0;
  std::uint64_t address = 0;     // byte address of the first item
  std::uint32_t instruction = 0;  // word index in the program of `owner`
  // Chain numbers come from one counter shared by all tiles and start at 1, so 0 never names a
  // chain and chain_classes_ needs chains_ + 1 slots.
  std::uint32_t chain = 0;        // the addressed send (and its continuations) this run belongs to
  std::uint16_t owner = 0;        // the tile whose program sends it
  std::uint8_t unit = 4;          // bytes per item
  std::uint8_t control = 0;       // send control
  // A borrowed run is a copy placed in the partner's send list by lend_partners; it is excluded
  // from sent-word counts, reads and delivery lookups.
  bool borrowed = false;          // the partner's lane during a paired send of `owner`

  // One past the last cycle, so adjacent runs satisfy next.start == end().
  [[nodiscard]] std::int64_t end() const { return start + count; }
};

struct Control {
  // For a standalone control word this is the word's end cycle; for controls carried on a send it
  // is the send's start plus one.
  std::int64_t cycle = 0;  // when it takes effect
  std::uint32_t value = 0;
  std::uint32_t instruction = 0;
};

struct TileProgram {
  // Appended in program order; lend_partners stable-sorts by start after adding borrowed copies.
  std::vector<SendRun> sends;  // by start cycle
  std::vector<Control> xpic;   // by cycle: every stream's controls take effect in program order
  std::vector<Control> pic;
};

// Items written, or (paired) arriving to be written, at one receiver on
// consecutive cycles, from consecutive source addresses.
struct WriteRun {
  // For an arrival this is when the item reaches the receiver; paired_writes clips it to the
  // format windows it meets.
  std::int64_t cycle = 0;
  std::uint32_t count = 0;
  std::uint64_t source_address = 0;
  std::uint32_t send_instruction = 0;
  // Stays kNone for a paired arrival until paired_writes gives each part its window's control.
  std::uint32_t control_instruction = kNone;  // the receiver's control that let it in
  std::uint32_t chain = 0;
  std::uint16_t sender = 0;
  std::uint8_t unit = 4;
  // Taken from the low 18 bits of the receiver row's PairedFormat event; paired_writes requires
  // the window's format to equal it.
  std::uint32_t format = 0;  // paired: the format value its rows set

  [[nodiscard]] std::int64_t end() const { return cycle + count; }
};

// One destination of one transfer: what must be written where, word by word
// (a 64-bit item is two words, so the width a transfer moves with does not
// matter as long as every word lands in its place).
struct Expected {
  // [address, end) covers words * 4 bytes.
  std::uint64_t address = 0;  // destination byte address
  std::uint64_t end = 0;
  std::uint64_t source_address = 0;  // first iteration's
  // The flags for this destination's words are delivered_[delivered .. delivered + words), one per
  // 4-byte word.
  std::size_t delivered = 0;         // offset of its words' flags
  std::uint32_t transfer = 0;
  std::uint16_t sender = 0;
  std::uint16_t tile = 0;
};

// Returns the unexpected value so callers can return it directly; the cycle is clamped into uint32
// range, so kNever is shown as 4294967295 and negative cycles as 0.
std::unexpected<ReplayFailure> fail(Kind kind, std::uint16_t tile, std::int64_t cycle,
                                    std::optional<std::uint32_t> instruction, std::optional<std::uint32_t> transfer,
                                    std::string message) {
  const auto shown = static_cast<std::uint32_t>(std::clamp<std::int64_t>(cycle, 0, kNone));
  return std::unexpected(ReplayFailure{kind, tile, shown, instruction, transfer, std::move(message)});
}

std::optional<std::uint32_t> known(std::uint32_t instruction) {
  return instruction == kNone ? std::nullopt : std::optional(instruction);
}

// The sends and receive controls of one tile program, run up to its Return.
std::expected<TileProgram, ReplayFailure> read_program(std::uint16_t tile, std::span<const std::uint32_t> words,
                                                       std::uint32_t& chains) {
  // Any decoding error makes the program unverifiable at cycle 0, before any of its words is
  // looked at.
  const auto decoded = tarn_exchange::diagnose_plan_program(words, false, 0);
  if (!decoded) return fail(Kind::Unverifiable, tile, 0, std::nullopt, std::nullopt, decoded.error().message());
  TileProgram program;
  // Empty until an addressed send sets it; a continuation send needs it to know where its items
  // come from.
  std::optional<std::uint64_t> cursor;  // byte address of the next item
  // The send control in force: a send without its own control inherits the previous one.
  std::uint8_t control = 0;
  // Bit 4 of the send control selects 8-byte items, otherwise 4-byte items.
  std::uint8_t unit = 4;
  std::uint32_t chain = 0;
  for (const auto& instruction : decoded->instructions) {
    const auto refuse = [&](std::string message) {
      return fail(Kind::Unverifiable, tile, instruction.start, instruction.word_index, std::nullopt,
                  std::move(message));
    };
    // Every control goes to the XPIC or PIC stream with the cycle it takes effect; both streams
    // stay in program order, which the receiver walks assume is cycle order.
    const auto add_control = [&](const tarn_exchange::IncomingControl& c, std::int64_t cycle) {
      auto& stream = c.stream == IncomingControlStream::Xpic ? program.xpic : program.pic;
      stream.push_back(Control{cycle, c.value, instruction.word_index});
    };
    const auto& op = instruction.operation.value;
    // The program ends here with success; words after Return are never looked at.
    if (std::holds_alternative<PlanOperation::Return>(op)) return program;
    // A Delay sends and controls nothing; the start cycles of later instructions come from the
    // decoder.
    if (std::holds_alternative<PlanOperation::Delay>(op)) continue;
    if (const auto* c = std::get_if<tarn_exchange::IncomingControl>(&op)) {
      add_control(*c, instruction.end);
      continue;
    }
    if (const auto* sync = std::get_if<PlanOperation::Sync>(&op)) {
      return refuse(fmt::format("Sync word with operand {} inside a program", sync->operand));
    }
    if (const auto* unknown = std::get_if<PlanOperation::Unknown>(&op)) {
      return refuse(fmt::format("unknown word 0x{:08x}", unknown->word));
    }
    const auto& send = std::get<PlanOperation::Send>(op);
    // Controls carried by a send take effect one cycle after the send starts.
    for (const auto& c : send.controls) add_control(c, std::int64_t{instruction.start} + 1);
    const std::uint8_t own_control = send.send_control.value_or(control);
    switch (send.encoding) {
      case SendEncoding::Explicit:
      case SendEncoding::PicPair:
        // A PicPair word with zero control sends no items and only carries controls.
        if (send.encoding == SendEncoding::PicPair && own_control == 0) continue;  // controls only
        // Explicit always starts a new chain; PicPair starts one only before any addressed send,
        // otherwise it keeps the chain and just moves the cursor.
        if (send.encoding == SendEncoding::Explicit || !cursor) chain = ++chains;
        control = own_control;
        unit = (control & 4) != 0 ? 8 : 4;
        // The operand counts items, so it is scaled by the item size: operand 0x100 with 8-byte
        // items gives byte address 0x800.
        cursor = std::uint64_t{send.raw_operand} * unit;
        break;
      case SendEncoding::Offset:
        // Only a zero-operand Offset is accepted; it then behaves as a plain continuation.
        if (send.raw_operand != 0) {
          return refuse(fmt::format("Offset send with operand {}, whose meaning is not defined", send.raw_operand));
        }
        [[fallthrough]];
      case SendEncoding::Pic:
        if (!cursor) return refuse("continuation send before any addressed send");
        // A continuation must keep bit 4 of the control, since the cursor was advanced in items of
        // the old size.
        if (((own_control ^ control) & 4) != 0) return refuse("item width changes within a send");
        control = own_control;
        break;
    }
    // `send.words` counts items of `unit` bytes; the cursor then moves past them, so 3 items of 8
    // bytes from 0x800 leave the next continuation at 0x818.
    program.sends.push_back(SendRun{instruction.start, send.words, *cursor, instruction.word_index, chain, tile, unit,
                                    control, false});
    *cursor += std::uint64_t{send.words} * unit;
  }
  // Falling off the decoded instructions without a Return is refused, using the decoder's horizon
  // as the cycle.
  return fail(Kind::Unverifiable, tile, decoded->horizon, std::nullopt, std::nullopt, "program runs on without Return");
}

// The runs of `runs` (by start) that overlap the cycles [from, to).
std::span<const SendRun> runs_overlapping(std::span<const SendRun> runs, std::int64_t from, std::int64_t to) {
  // Both partition points need `runs` sorted by start with non-decreasing ends, as non-overlapping
  // runs are; the result is the runs with start < to and end > from.
  const auto first = std::partition_point(runs.begin(), runs.end(), [&](const SendRun& r) { return r.end() <= from; });
  const auto last = std::partition_point(first, runs.end(), [&](const SendRun& r) { return r.start < to; });
  return {first, last};
}

// A received word that another transfer writes or reads too, kept to check
// the order of the transfers on it.
struct Written {
  // A received word that some transfer reads; also the per-word record of the last write in
  // last_write_.
  std::uint64_t address = 0;
  std::int64_t cycle = 0;
  // Lowest and highest index of the transfers the write satisfied; first is kNone in an empty
  // slot.
  std::uint32_t first = 0;  // the transfers it serves: lowest and highest index
  std::uint32_t last = 0;
};

// Iteration classes (see classify_iterations), usually one.
using Classes = absl::InlinedVector<std::uint32_t, 2>;

// Holds all state of one replay; problem, phase and topology are referenced, not copied, and must
// outlive it, and run() fills the members in a fixed order, so it is meant to be called once.
class PhaseReplay {
 public:
  PhaseReplay(std::uint16_t tile_count, const ExchangeScheduleProblem& problem, const PhysicalExchangePhase& phase,
              const Topology& topology)
      : tile_count_(tile_count), problem_(problem), phase_(phase), topology_(topology) {}

  std::expected<ReplaySummary, ReplayFailure> run() {
    // One program and one incoming base per tile are needed before any index by tile is made.
    if (phase_.programs.size() != tile_count_ || phase_.incoming_bases.size() != tile_count_) {
      return fail(Kind::Wrong, 0, 0, std::nullopt, std::nullopt,
                  fmt::format("phase has {} programs and {} incoming bases for {} tiles", phase_.programs.size(),
                              phase_.incoming_bases.size(), tile_count_));
    }
    // logical_ is indexed by the low 13 bits of the physical id; -1 marks ids that are not part of
    // this phase.
    logical_.fill(-1);
    for (std::uint16_t t = 0; t < tile_count_; ++t) logical_[topology_.tiles()[t] & 0x1fff] = t;

    programs_.reserve(tile_count_);
    for (std::uint16_t t = 0; t < tile_count_; ++t) {
      // chains_ is passed by reference so chain numbers stay unique across all tiles.
      auto program = read_program(t, phase_.programs[t], chains_);
      if (!program) return std::unexpected(std::move(program.error()));
      // Counted before lend_partners adds borrowed copies, so a paired send is counted once.
      for (const SendRun& run : program->sends) summary_.words_sent += run.count;
      programs_.push_back(std::move(*program));
    }
    // The later steps depend on earlier ones: arrivals_ must be sized before paired_arrivals fills
    // it, match uses iteration_class_, is_read and chain_classes_, and reads_in_order needs
    // written_ from every receiver.
    if (auto lent = lend_partners(); !lent) return std::unexpected(std::move(lent.error()));
    if (auto expected = expect_transfers(); !expected) return std::unexpected(std::move(expected.error()));
    arrivals_.assign(tile_count_, {});
    if (auto paired = paired_arrivals(); !paired) return std::unexpected(std::move(paired.error()));
    classify_iterations();
    collect_reads();
    written_.assign(tile_count_, {});
    chain_classes_.assign(std::size_t{chains_} + 1, {});
    chain_seen_.assign(std::size_t{chains_} + 1, false);
    for (std::uint16_t r = 0; r < tile_count_; ++r) {
      if (auto received = receive(r); !received) return std::unexpected(std::move(received.error()));
    }
    if (auto complete = all_delivered(); !complete) return std::unexpected(std::move(complete.error()));
    if (auto ordered = reads_in_order(); !ordered) return std::unexpected(std::move(ordered.error()));
    return summary_;
  }

 private:
  [[nodiscard]] std::uint16_t physical(std::uint16_t tile) const { return topology_.tiles()[tile]; }

  // A paired send takes its partner's lane for its items: the partner must
  // not send meanwhile.
  std::expected<void, ReplayFailure> lend_partners() {
    // Each paired run (control bit 4) is copied into its partner's list as a borrowed run
    // occupying the same cycles.
    std::vector<std::vector<SendRun>> lent(tile_count_);
    for (std::uint16_t s = 0; s < tile_count_; ++s) {
      for (const SendRun& run : programs_[s].sends) {
        if ((run.control & 4) == 0) continue;
        const auto partner = topology_.paired_logical(s);
        if (!partner) {
          return fail(Kind::Unverifiable, s, run.start, run.instruction, std::nullopt,
                      "paired send without a partner tile in the phase");
        }
        SendRun borrowed = run;
        borrowed.borrowed = true;
        lent[*partner].push_back(borrowed);
      }
    }
    for (std::uint16_t p = 0; p < tile_count_; ++p) {
      if (lent[p].empty()) continue;
      auto& sends = programs_[p].sends;
      sends.insert(sends.end(), lent[p].begin(), lent[p].end());
      // After the stable sort by start, any two runs sharing a cycle are adjacent, so checking
      // neighbours finds every clash; only tiles that received borrowed runs are checked.
      std::ranges::stable_sort(sends, {}, &SendRun::start);
      for (std::size_t i = 1; i < sends.size(); ++i) {
        if (sends[i].start >= sends[i - 1].end()) continue;
        // The report names the tile's own run as the instruction when the clash involves one.
        const SendRun& own = sends[i].borrowed ? sends[i - 1] : sends[i];
        const SendRun& other = sends[i].borrowed ? sends[i] : sends[i - 1];
        return fail(Kind::Wrong, p, sends[i].start, own.borrowed ? std::nullopt : std::optional(own.instruction),
                    std::nullopt,
                    fmt::format("sends while tile {} borrows it for the paired send of its word+{}", other.owner,
                                other.instruction));
      }
    }
    return {};
  }

  std::expected<void, ReplayFailure> expect_transfers() {
    by_tile_.assign(tile_count_, {});
    // Running count of delivered_ flags: a 3-word transfer to 2 destinations takes offsets 0 and
    // 3, leaving flags at 6.
    std::size_t flags = 0;
    for (std::uint32_t t = 0; t < problem_.transfers.size(); ++t) {
      const auto& transfer = problem_.transfers[t];
      // The first source address is the first repeat iteration, which matching compares against,
      // so at least one is required.
      if (transfer.source >= tile_count_ || transfer.source_addresses.empty()) {
        return fail(Kind::Wrong, 0, 0, std::nullopt, t, "transfer has no source on a tile of the phase");
      }
      const std::uint64_t bytes = std::uint64_t{transfer.words} * 4;
      for (const auto& destination : transfer.destinations) {
        if (destination.tile >= tile_count_) {
          return fail(Kind::Wrong, 0, 0, std::nullopt, t, "transfer has a destination outside the phase");
        }
        by_tile_[destination.tile].push_back(expected_.size());
        expected_.push_back(Expected{destination.address, destination.address + bytes,
                                     transfer.source_addresses.front(), flags, t, transfer.source, destination.tile});
        flags += transfer.words;
      }
    }
    delivered_.assign(flags, 0);
    max_end_.assign(tile_count_, {});
    // Each receiver's entries are sorted by address with a running maximum of their ends; for
    // [0x100,0x140) then [0x110,0x120) max_end is 0x140, 0x140, which lets match stop scanning
    // back early.
    for (std::uint16_t r = 0; r < tile_count_; ++r) {
      auto& list = by_tile_[r];
      std::ranges::stable_sort(list, {}, [&](std::size_t e) { return expected_[e].address; });
      std::uint64_t running = 0;
      for (const std::size_t e : list) {
        running = std::max(running, expected_[e].end);
        max_end_[r].push_back(running);
      }
    }
    return {};
  }

  // The paired items read from every transfer's source, at the cycles the
  // transfer's paired rows give them on each destination. A transfer the
  // problem calls ordinary may travel paired too, when it has paired rows.
  std::expected<void, ReplayFailure> paired_arrivals() {
    // Reused for each transfer to avoid reallocating.
    std::vector<std::uint16_t> receivers;
    for (std::uint32_t t = 0; t < problem_.transfers.size(); ++t) {
      const auto& transfer = problem_.transfers[t];
      const bool paired = transfer.width == ExchangeItemWidth::Paired64;
      const std::uint64_t first = transfer.source_addresses.front();
      // Paired items are 8 bytes, two words each; an odd word count leaves the last word out of
      // [first, last).
      const std::uint32_t items = transfer.words / 2;
      const std::uint64_t last = first + std::uint64_t{items} * 8;
      const auto& sends = programs_[transfer.source].sends;
      // A transfer not marked Paired64 is tried as paired only with an even word count and some
      // own 8-byte send of its source overlapping its bytes.
      if (!paired && (transfer.words % 2 != 0 || std::ranges::none_of(sends, [&](const SendRun& run) {
                        return !run.borrowed && run.unit == 8 && run.address < last &&
                               first < run.address + std::uint64_t{run.count} * 8;
                      }))) {
        continue;
      }
      receivers.clear();
      for (const auto& destination : transfer.destinations) receivers.push_back(destination.tile);
      auto plan = topology_.paired_multicast(transfer.source, receivers, items);
      auto prepared = plan ? std::move(*plan).prepare() : std::unexpected(plan.error());
      // For such a transfer, having no paired plan just means it did not travel paired.
      if (!prepared && !paired) continue;
      if (!prepared) {
        return fail(Kind::Unverifiable, transfer.source, 0, std::nullopt, t,
                    "paired transfer without paired rows: " + prepared.error().message());
      }
      for (const SendRun& run : sends) {
        if (run.borrowed || run.unit != 8) continue;
        // The run is clipped to the transfer's bytes; the first clipped item leaves at run.start +
        // (from - run.address) / 8, so a run at 0x1000 starting at cycle 10 sends 0x1010 at cycle
        // 12.
        const std::uint64_t from = std::max(run.address, first);
        const std::uint64_t to = std::min(run.address + std::uint64_t{run.count} * 8, last);
        if (from >= to) continue;
        const std::int64_t sent = run.start + static_cast<std::int64_t>((from - run.address) / 8);
        for (std::size_t i = 0; i < receivers.size(); ++i) {
          const auto& row = prepared->receivers[i];
          const std::uint16_t r = receivers[i];
          // A receiver is skipped when its row has no pointer or format start, or when the run's
          // control does not point toward it.
          if (!row.pointer || !row.format_start ||
              (run.control & tarn_exchange::direction(physical(transfer.source), physical(r))) == 0) {
            continue;
          }
          std::uint32_t format = 0;
          for (const auto& event : row.events) {
            if (event.kind == tarn_exchange::ReceiveEventKind::PairedFormat && event.cycle == *row.format_start) {
              format = event.word & 0x3ffff;
            }
          }
          // The row's pointer cycle relative to the plan's send start gives the travel time of
          // each item to this receiver.
          const std::int64_t latency = std::int64_t{*row.pointer} - std::int64_t{prepared->send_start};
          arrivals_[r].push_back(WriteRun{sent + latency, static_cast<std::uint32_t>((to - from) / 8), from,
                                          run.instruction, kNone, run.chain, transfer.source, 8, format});
        }
      }
    }
    return {};
  }

  // Everything tile `r` writes, checked word by word against the transfers.
  std::expected<void, ReplayFailure> receive(std::uint16_t r) {
    const TileProgram& program = programs_[r];
    // Ordinary and paired writes land in one list so that both kinds are checked against each
    // other for one-write-per-cycle.
    std::vector<WriteRun> writes;
    if (auto ordinary = ordinary_writes(r, writes); !ordinary) return ordinary;
    if (auto paired = paired_writes(r, writes); !paired) return paired;
    if (writes.empty()) return {};
    // Sorted by first cycle, any overlap shows as a run starting before the previous one ends.
    std::ranges::sort(writes, {}, &WriteRun::cycle);
    for (std::size_t i = 1; i < writes.size(); ++i) {
      if (writes[i].cycle < writes[i - 1].end()) {
        return fail(Kind::Wrong, r, writes[i].cycle, known(writes[i].control_instruction), std::nullopt,
                    fmt::format("takes two words in one cycle: from tile {} (word+{}) and tile {} (word+{})",
                                writes[i - 1].sender, writes[i - 1].send_instruction, writes[i].sender,
                                writes[i].send_instruction));
      }
    }

    // The receive pointer: the PIC controls without the format bit.
    const std::uint64_t base = phase_.incoming_bases[r];
    // Index into the PIC stream; since writes are visited in cycle order, each control is applied
    // once, just before the first write at or after its cycle.
    std::size_t next_pointer = 0;
    std::optional<std::uint64_t> pointer;
    const auto& pic = program.pic;
    for (const WriteRun& run : writes) {
      for (std::uint32_t j = 0; j < run.count; ++j) {
        const std::int64_t cycle = run.cycle + j;
        for (; next_pointer < pic.size() && pic[next_pointer].cycle <= cycle; ++next_pointer) {
          const Control& c = pic[next_pointer];
          if ((c.value & kFormatPicBit) != 0) continue;
          // Only the low 18 bits are a word pointer: with base 0 a value of 0x100 points at byte
          // 0x400.
          const std::uint64_t value = c.value & 0x3ffff;
          // A tile with a non-zero incoming base only accepts a zero pointer value, meaning writes
          // start at the base itself.
          if (base != 0 && value != 0) {
            return fail(Kind::Unverifiable, r, c.cycle, c.instruction, std::nullopt,
                        fmt::format("receive pointer value 0x{:x} on a tile with incoming base 0x{:x}", value, base));
          }
          pointer = base + 4 * value;
        }
        if (!pointer) {
          return fail(Kind::Unverifiable, r, cycle, known(run.control_instruction), std::nullopt,
                      "writes a received word before any receive pointer is set");
        }
        const std::uint64_t source_address = run.source_address + std::uint64_t{j} * run.unit;
        // An 8-byte item is matched as two words at pointer and pointer + 4, from source and
        // source + 4.
        for (std::uint32_t word = 0; word < run.unit; word += 4) {
          if (auto matched = match(r, cycle, *pointer + word, run, source_address + word); !matched) return matched;
        }
        *pointer += run.unit;
        // Counts items, not 4-byte words.
        ++summary_.words_written;
      }
    }
    // Clears only the slots this receiver used, so the next receiver starts empty without
    // refilling all kTrackedWords entries.
    for (const std::uint32_t word : touched_) last_write_[word].first = kNone;
    touched_.clear();
    return {};
  }

  // Ordinary items that tile `r`'s multiplexer takes.
  std::expected<void, ReplayFailure> ordinary_writes(std::uint16_t r, std::vector<WriteRun>& writes) const {
    const auto& xpic = programs_[r].xpic;
    const std::uint16_t pr = physical(r);
    // Extra delay from the multiplexer to the write on this receiver, growing with its physical
    // id's column.
    const std::int64_t write_delay = 2 * std::int64_t{pr >> 6} + kMuxToWriteCycles;
    // Each XPIC control selects one source for the cycles until the next control, or forever for
    // the last one.
    for (std::size_t i = 0; i < xpic.size(); ++i) {
      const std::uint32_t value = xpic[i].value;
      if ((value & kPairedXpicBit) != 0 || (value & 0x1fff) == kNoSource) continue;
      const std::int32_t x = logical_[value & 0x1fff];
      // Items from a tile outside the phase cannot be matched, so this selection adds no writes.
      if (x < 0) continue;  // a tile outside the phase sends nothing here
      const auto s = static_cast<std::uint16_t>(x);
      const std::int64_t mux = tarn_exchange::time_to_mux(physical(s), pr) + 1;
      const std::uint8_t toward = tarn_exchange::direction(physical(s), pr);
      // Shifted back by the travel time, [from, to) are the send cycles whose items reach the
      // multiplexer under this control: a control at cycle 100 with mux 5 takes items sent from
      // cycle 95.
      const std::int64_t from = xpic[i].cycle - mux;
      const std::int64_t to = i + 1 < xpic.size() ? xpic[i + 1].cycle - mux : kNever;
      for (const SendRun& run : runs_overlapping(programs_[s].sends, from, to)) {
        const std::int64_t first = std::max(run.start, from);
        const std::int64_t last = std::min(run.end(), to);
        // Own runs heading away from this receiver are skipped; a borrowed run is not skipped here
        // and is refused just below.
        if ((run.control & toward) == 0 && !run.borrowed) continue;  // the items travel the other way
        if (run.unit != 4 || run.borrowed) {
          return fail(Kind::Unverifiable, r, first + mux, xpic[i].instruction, std::nullopt,
                      fmt::format("ordinary receive from tile {} while it carries a paired send (word+{} of tile {})",
                                  s, run.instruction, run.owner));
        }
        // Items keep their send spacing, one per cycle, and the source address advances 4 bytes
        // per cycle past the run's start.
        writes.push_back(WriteRun{first + mux + write_delay, static_cast<std::uint32_t>(last - first),
                                  run.address + static_cast<std::uint64_t>(first - run.start) * 4, run.instruction,
                                  xpic[i].instruction, run.chain, s, 4, 0});
      }
    }
    return {};
  }

  // Tile `r`'s paired format windows, each cycle of which writes exactly one
  // arriving paired item; arrivals outside them are not taken.
  std::expected<void, ReplayFailure> paired_writes(std::uint16_t r, std::vector<WriteRun>& writes) {
    struct Window {
      std::int64_t start;  // first write cycle
      std::int64_t end;
      std::uint32_t format;
      std::uint32_t instruction;
    };
    std::vector<Window> windows;
    std::optional<Window> open;
    // A non-zero format opens a window starting two cycles after its control; a different value
    // closes it two cycles after its own control, and a repeat of the open value changes nothing.
    for (const Control& c : programs_[r].pic) {
      if ((c.value & kFormatPicBit) == 0) continue;
      const std::uint32_t format = c.value & 0x3ffff;
      if (format > 2) {
        return fail(Kind::Unverifiable, r, c.cycle, c.instruction, std::nullopt,
                    fmt::format("paired format value {}", format));
      }
      if (open && open->format == format) continue;
      if (open) {
        open->end = c.cycle + kFormatToWriteCycles;
        // A window closed before its first write cycle is dropped: format 1 at cycle 10 then 0 at
        // cycle 20 gives [12, 22), but a change in the same cycle gives nothing.
        if (open->end > open->start) windows.push_back(*open);
        open.reset();
      }
      if (format != 0) open = Window{c.cycle + kFormatToWriteCycles, kNever, format, c.instruction};
    }
    // A window still open at the end has end kNever and fails the coverage check below.
    if (open) windows.push_back(*open);

    // Each arrival split over the windows it meets; the parts outside all
    // windows are not taken.
    std::vector<WriteRun> parts;
    for (const WriteRun& arrival : arrivals_[r]) {
      // Windows are in cycle order and do not overlap, so the first one ending after the arrival
      // starts is found by binary search.
      auto window = std::ranges::partition_point(windows, [&](const Window& w) { return w.end <= arrival.cycle; });
      for (; window != windows.end() && window->start < arrival.end(); ++window) {
        WriteRun part = arrival;
        const std::int64_t first = std::max(arrival.cycle, window->start);
        const std::int64_t last = std::min(arrival.end(), window->end);
        part.cycle = first;
        part.count = static_cast<std::uint32_t>(last - first);
        // Each skipped cycle skips one 8-byte item of the source.
        part.source_address += static_cast<std::uint64_t>(first - arrival.cycle) * 8;
        part.control_instruction = window->instruction;
        if (part.format != window->format) {
          return fail(Kind::Wrong, r, first, window->instruction, std::nullopt,
                      fmt::format("paired format {} does not take the items of tile {} (word+{}), which its rows "
                                  "receive with format {}",
                                  window->format, part.sender, part.send_instruction, part.format));
        }
        parts.push_back(part);
      }
    }
    std::ranges::sort(parts, {}, &WriteRun::cycle);
    std::size_t next = 0;
    // Each window must be covered without gaps from its start to its end; a gap, an overlap or an
    // open end fails, and parts are consumed in cycle order across windows.
    for (const Window& window : windows) {
      std::int64_t covered = window.start;
      for (; next < parts.size() && parts[next].cycle < window.end; ++next) {
        const WriteRun& part = parts[next];
        if (part.cycle > covered) break;
        if (part.cycle < covered) {
          return fail(Kind::Wrong, r, part.cycle, window.instruction, std::nullopt,
                      fmt::format("takes two paired words in one cycle (the second from tile {} word+{})",
                                  part.sender, part.send_instruction));
        }
        covered = part.end();
        writes.push_back(part);
      }
      if (covered < window.end) {
        return fail(Kind::Wrong, r, covered, window.instruction, std::nullopt,
                    window.end == kNever ? std::string("paired format never ends")
                                         : std::string("paired format writes a word that no transfer sent"));
      }
    }
    return {};
  }

  // Marks every transfer that asks for this word at this address; a word two
  // transfers move alike satisfies both. The send's repeat iterations must
  // then move it as one of them: the send keeps the iteration classes that
  // every word it wrote allows.
  std::expected<void, ReplayFailure> match(std::uint16_t r, std::int64_t cycle, std::uint64_t address,
                                           const WriteRun& run, std::uint64_t source_address) {
    // Entries are sorted by address; upper_bound gives those starting at or below `address`,
    // scanned backwards until the running maximum end shows none can cover it.
    const auto& list = by_tile_[r];
    const auto& max_end = max_end_[r];
    std::size_t i = std::ranges::upper_bound(list, address, {}, [&](std::size_t e) { return expected_[e].address; }) -
                    list.begin();
    std::optional<std::uint32_t> covering;
    bool contested = false;  // transfers other than the ones this word serves write here too
    Classes matched;
    Written written{address, cycle, kNone, 0};
    while (i > 0) {
      --i;
      if (max_end[i] <= address) break;
      const Expected& e = expected_[list[i]];
      if (address >= e.end) continue;
      // Two different transfers covering the same word make it contested, so the order of writes
      // to it matters.
      contested = contested || (covering && *covering != e.transfer);
      covering = e.transfer;
      const std::uint64_t offset = address - e.address;
      // A transfer is satisfied only by its own sender, at a 4-byte-aligned offset, with the
      // source address of its first iteration plus the same offset.
      if (e.sender != run.sender || offset % 4 != 0 || source_address != e.source_address + offset) continue;
      delivered_[e.delivered + offset / 4] = 1;
      written.first = std::min(written.first, e.transfer);
      written.last = std::max(written.last, e.transfer);
      if (std::ranges::find(matched, iteration_class_[e.transfer]) == matched.end()) {
        matched.push_back(iteration_class_[e.transfer]);
      }
    }
    // Write order is only tracked for contested words below kTrackedWords, in a table allocated on
    // first use.
    if (!matched.empty() && contested && address / 4 < kTrackedWords) {
      if (last_write_.empty()) last_write_.assign(kTrackedWords, Written{0, 0, kNone, 0});
      // Writes come in cycle order: the one kept is the previous write here.
      Written& previous = last_write_[address / 4];
      if (previous.first == kNone) {
        touched_.push_back(static_cast<std::uint32_t>(address / 4));
      } else if (previous.first > written.last) {
        return fail(Kind::Wrong, r, cycle, known(run.control_instruction), written.last,
                    fmt::format("writes transfer {}'s word at 0x{:x} after transfer {} wrote it, though transfer {} "
                                "comes later",
                                written.last, address, previous.first, previous.first));
      }
      previous = written;
    }
    // Kept for reads_in_order only when a transfer on this tile also reads the word.
    if (!matched.empty() && is_read(r, address)) written_[r].push_back(written);
    if (matched.empty()) {
      return fail(Kind::Wrong, r, cycle, known(run.control_instruction), covering,
                  fmt::format("writes at 0x{:x} the word tile {} sent from 0x{:x} (word+{}), which no transfer sends "
                              "there",
                              address, run.sender, source_address, run.send_instruction));
    }
    // A chain starts with the classes of its first word; later words intersect it, skipping the
    // work when both hold the same single class.
    auto& classes = chain_classes_[run.chain];
    if (!chain_seen_[run.chain]) {
      chain_seen_[run.chain] = true;
      classes = matched;
    } else if (classes.size() > 1 || classes.front() != matched.front() || matched.size() > 1) {
      classes.erase(std::remove_if(classes.begin(), classes.end(),
                                   [&](std::uint32_t c) { return std::ranges::find(matched, c) == matched.end(); }),
                    classes.end());
      if (classes.empty()) {
        return fail(Kind::Wrong, run.sender, cycle, run.send_instruction, covering,
                    "one send serves transfers whose repeat iterations read from different places");
      }
    }
    return {};
  }

  // Transfers are in one class when their repeat iterations move their
  // sources alike (every transfer without repeats is in class 0).
  void classify_iterations() {
    // Class keys are the offsets of later source addresses from the first, with the empty key
    // class 0: sources {0x100, 0x180} and {0x200, 0x280} share key {0x80} and one class.
    std::map<std::vector<std::int64_t>, std::uint32_t> classes;
    classes.emplace(std::vector<std::int64_t>{}, 0);
    iteration_class_.reserve(problem_.transfers.size());
    std::vector<std::int64_t> deltas;
    for (const auto& transfer : problem_.transfers) {
      deltas.clear();
      const auto& sources = transfer.source_addresses;
      for (std::size_t k = 1; k < sources.size(); ++k) deltas.push_back(std::int64_t{sources[k]} - sources[0]);
      const auto [entry, added] = classes.emplace(deltas, static_cast<std::uint32_t>(classes.size()));
      iteration_class_.push_back(entry->second);
    }
  }

  // Every byte range some transfer reads on each tile, in any repeat
  // iteration, merged and sorted.
  void collect_reads() {
    reads_.assign(tile_count_, {});
    for (const auto& transfer : problem_.transfers) {
      for (const std::uint32_t address : transfer.source_addresses) {
        reads_[transfer.source].emplace_back(address, std::uint64_t{address} + 4ull * transfer.words);
      }
    }
    // Sorted ranges are merged when they overlap or touch: [0x100, 0x140) and [0x140, 0x180)
    // become [0x100, 0x180).
    for (auto& ranges : reads_) {
      std::ranges::sort(ranges);
      std::size_t kept = 0;
      for (const auto& range : ranges) {
        if (kept > 0 && range.first <= ranges[kept - 1].second) {
          ranges[kept - 1].second = std::max(ranges[kept - 1].second, range.second);
        } else {
          ranges[kept++] = range;
        }
      }
      ranges.resize(kept);
    }
  }

  [[nodiscard]] bool is_read(std::uint16_t tile, std::uint64_t address) const {
    const auto& ranges = reads_[tile];
    // The last range starting at or below the address is the only one that can contain it.
    const auto after = std::ranges::upper_bound(ranges, address, {}, &std::pair<std::uint64_t, std::uint64_t>::first);
    return after != ranges.begin() && address < std::prev(after)->second;
  }

  // A word a transfer reads, in every repeat iteration, must hold what the
  // transfers before it wrote and not yet what the transfers after it write:
  // earlier writes land before the read, later ones after it.
  std::expected<void, ReplayFailure> reads_in_order() {
    // Sorted by address so each iteration's byte range is found by lower_bound.
    for (auto& written : written_) std::ranges::sort(written, {}, &Written::address);
    std::vector<const SendRun*> runs;
    for (std::uint32_t t = 0; t < problem_.transfers.size(); ++t) {
      const auto& transfer = problem_.transfers[t];
      const auto& written = written_[transfer.source];
      if (written.empty()) continue;
      const std::uint64_t first = transfer.source_addresses.front();
      const std::uint64_t bytes = 4ull * transfer.words;
      runs.clear();
      // Only own runs overlapping the first iteration's bytes are kept; later iterations map their
      // words back onto these by offset.
      for (const SendRun& run : programs_[transfer.source].sends) {
        if (!run.borrowed && run.address < first + bytes && first < run.address + std::uint64_t{run.count} * run.unit) {
          runs.push_back(&run);
        }
      }
      for (const std::uint32_t base : transfer.source_addresses) {
        auto w = std::ranges::lower_bound(written, std::uint64_t{base}, {}, &Written::address);
        for (; w != written.end() && w->address < base + bytes; ++w) {
          if (w->first <= t && t <= w->last) continue;  // the transfer's own word, or writers on both sides
          // Past the skip, the writers are all before t or all after t; earlier writers must land
          // before the read, later ones after it.
          const bool before = w->last < t;
          // The word's reads (it may be sent more than once): one in the right order suffices.
          const std::uint64_t word = first + (w->address - base);
          std::optional<std::pair<std::int64_t, std::uint32_t>> seen;
          bool ordered = false;
          for (const SendRun* run : runs) {
            if (word < run->address || word >= run->address + std::uint64_t{run->count} * run->unit) continue;
            const std::int64_t read = run->start + static_cast<std::int64_t>((word - run->address) / run->unit);
            seen = std::pair(read, run->instruction);
            if (before ? w->cycle < read : w->cycle > read) ordered = true;
          }
          // A word with no send reading it is not checked here.
          if (ordered || !seen) continue;
          // A write and read in the same cycle cannot be ordered, so that case is unverifiable
          // rather than wrong; the report names the last read seen.
          const bool same = w->cycle == seen->first;
          return fail(same ? Kind::Unverifiable : Kind::Wrong, transfer.source, seen->first, seen->second, t,
                      fmt::format("reads 0x{:x} {} transfer {}'s write of it lands (cycle {})", w->address,
                                  same ? "in the cycle" : before ? "before" : "after", before ? w->last : w->first,
                                  w->cycle));
        }
      }
    }
    return {};
  }

  std::expected<void, ReplayFailure> all_delivered() const {
    for (const Expected& e : expected_) {
      const std::size_t words = (e.end - e.address) / 4;
      for (std::size_t k = 0; k < words; ++k) {
        if (delivered_[e.delivered + k] != 0) continue;
        const std::uint64_t source_address = e.source_address + k * 4;
        const auto message = fmt::format("word {} of transfer {} from 0x{:x} never reaches tile {} at 0x{:x}", k,
                                         e.transfer, source_address, e.tile, e.address + k * 4);
        // Only the first missing word is reported, at the cycle an own run of the sender sends its
        // source address when there is one.
        for (const SendRun& run : programs_[e.sender].sends) {
          const std::uint64_t end = run.address + std::uint64_t{run.count} * run.unit;
          if (run.borrowed || source_address < run.address || source_address >= end) continue;
          const std::int64_t cycle = run.start + static_cast<std::int64_t>((source_address - run.address) / run.unit);
          return fail(Kind::Wrong, e.sender, cycle, run.instruction, e.transfer, message + " (sent at this cycle)");
        }
        return fail(Kind::Wrong, e.sender, 0, std::nullopt, e.transfer, message + " (never sent)");
      }
    }
    return {};
  }

  std::uint16_t tile_count_;
  const ExchangeScheduleProblem& problem_;
  const PhysicalExchangePhase& phase_;
  const Topology& topology_;
  // Sized for every 13-bit physical id.
  std::array<std::int32_t, 0x2000> logical_{};  // logical tile by physical id, -1 outside the phase
  std::vector<TileProgram> programs_;
  // Last chain number handed out; 0 is never used.
  std::uint32_t chains_ = 0;
  std::vector<Expected> expected_;
  std::vector<std::vector<std::size_t>> by_tile_;       // per receiver, its expected entries by address
  std::vector<std::vector<std::uint64_t>> max_end_;     // running maximum of their ends
  std::vector<std::uint8_t> delivered_;                 // per expected item
  std::vector<std::vector<WriteRun>> arrivals_;         // paired items on their way, per receiver
  std::vector<std::uint32_t> iteration_class_;          // per transfer
  std::vector<Classes> chain_classes_;                  // per addressed send: the classes all its words allow
  std::vector<bool> chain_seen_;
  std::vector<std::vector<std::pair<std::uint64_t, std::uint64_t>>> reads_;  // per tile: byte ranges read
  std::vector<std::vector<Written>> written_;  // per tile: received words some transfer reads
  // While one tile receives: the last write of each word several transfers
  // write, by word address (the words below kTrackedWords * 4).
  std::vector<Written> last_write_;
  // Indices of last_write_ slots filled while the current receiver is replayed.
  std::vector<std::uint32_t> touched_;
  ReplaySummary summary_;
};

}  // namespace

std::string ReplayFailure::render() const {
  // Produces for example "tile 3 cycle 120 word+7 transfer 2: cannot be verified: ...", leaving
  // out the parts that are absent.
  std::string text = fmt::format("tile {} cycle {}", tile, cycle);
  if (instruction) text += fmt::format(" word+{}", *instruction);
  if (transfer) text += fmt::format(" transfer {}", *transfer);
  text += kind == Kind::Unverifiable ? ": cannot be verified: " : ": ";
  return text + message;
}

std::expected<ReplaySummary, ReplayFailure> replay_exchange_phase(std::uint16_t tile_count,
                                                                  const ExchangeScheduleProblem& problem,
                                                                  const PhysicalExchangePhase& phase) {
  const auto topology = phase_topology(tile_count);
  // A phase whose tile count has no topology fails as Wrong at tile 0, cycle 0.
  if (!topology) return fail(Kind::Wrong, 0, 0, std::nullopt, std::nullopt, topology.error().message());
  return PhaseReplay(tile_count, problem, phase, *topology).run();
}

}  // namespace tarn_codegen::exchange
