// Replay of a scheduled phase's tile programs over the exchange fabric,
// proving that the programs deliver the transfers of the problem.
//
// replay_exchange_phase decodes every tile program, runs it from the
// phase-entry sync up to its Return, follows every sent word over the fabric
// and every receive control of every tile, and checks against the problem
// alone (never against the scheduler's activities or horizons):
// - every word of every transfer leaves its source address and is written at
//   every destination address in its place (word k at address + 4k, whether
//   it travels alone or in a 64-bit item);
// - no tile writes two received words in one cycle;
// - nothing is written that no transfer sends there;
// - on words several transfers touch, the transfers keep their order: a word
//   a transfer reads, in every repeat iteration, is read after the writes of
//   the transfers before it land and before those of the transfers after it;
//   where several transfers write one word, the latest in transfer order
//   writes last (a word two transfers move alike satisfies both, so this is
//   checked only where the writers differ);
// - a send serving a repeated transfer serves only transfers whose repeat
//   iterations move alike, so that moving its address to each iteration's
//   moves exactly their words;
// - a tile lent as the partner of a paired send sends nothing of its own
//   meanwhile.
// The first violation is returned, naming the tile, the cycle, the program
// word (instruction) and the transfer concerned, as far as they are known.
//
// Fabric semantics, as the route rows and the timing model define them:
// - A send word of n items sends one item per cycle from its start: an
//   Explicit send, or a SENDPICP with a non-zero send control, from its
//   operand (8-byte units when bit 2 of the send control is set, else 4-byte
//   units); Offset and Pic sends continue where the previous send stopped, a
//   Pic send with the send control of the send it continues. Words after the
//   Return never run.
// - An item sent by tile s at cycle g is at the multiplexer of tile r at
//   g + time_to_mux(s, r) + 1 when the send control has direction(s, r)'s
//   bit. The multiplexer takes it when its XPIC value at that cycle (the last
//   control taking effect then or earlier; none before the first) is an
//   ordinary source naming s; a value naming no tile of the phase takes
//   nothing. The item is written 2 * column(r) + 52 cycles later at the
//   receive pointer, which then advances by 4 bytes.
// - A paired item (send control bit 2) reaches each destination at the cycle
//   the paired rows give it: those of the transfer whose source words it
//   reads, whatever width the problem gives that transfer. A tile writes one
//   paired item per cycle of its paired format window (PIC format value 1 or
//   2 on from its cycle, 0 off), two cycles after each, 8 bytes each; the
//   item must arrive with the format value its rows set. The paired source
//   selection is not modelled: which tile of a receiving pair selects what
//   is not defined beyond the rows.
// - A PIC pointer control takes effect for writes at its cycle and later; its
//   byte address is the tile's incoming base plus 4 * value.
// Where these leave a program's meaning open, the replay refuses to certify it
// (Kind::Unverifiable) rather than guess: an Offset send with a non-zero
// operand, a continuation send before any addressed send, a change of item
// width within one send, Sync and unknown words, a program that runs out of
// words before a Return, a receive before any receive pointer, a pointer value
// on a tile whose incoming base is not 0, a paired item reaching an ordinary
// receive, a format value other than 0, 1 and 2, and a read of a word in the
// very cycle another transfer's write of it lands.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "codegen/exchange/core/materialized_schedule.h"
#include "codegen/exchange/input/snapshot.h"

namespace tarn_codegen::exchange {

struct ReplayFailure {
  enum class Kind : std::uint8_t {
    Wrong,         // the programs do not do what the transfers ask
    Unverifiable,  // the programs use something whose meaning is left open
  };
  Kind kind = Kind::Wrong;
  std::uint16_t tile = 0;
  std::uint32_t cycle = 0;
  std::optional<std::uint32_t> instruction;  // index of the instruction's first word in the tile program
  std::optional<std::uint32_t> transfer;
  std::string message;

  // "tile 5 cycle 130 word+7 transfer 3: {message}", the missing parts left
  // out, "cannot be verified: " before the message of an Unverifiable one.
  [[nodiscard]] std::string render() const;
};

struct ReplaySummary {
  std::uint64_t words_sent = 0;     // items the programs send
  std::uint64_t words_written = 0;  // items written at receivers
};

// `tile_count` is the snapshot's; `problem` is the problem as scheduled (the
// cache may have changed widths and destination order).
[[nodiscard]] std::expected<ReplaySummary, ReplayFailure> replay_exchange_phase(
    std::uint16_t tile_count, const ExchangeScheduleProblem& problem, const PhysicalExchangePhase& phase);

}  // namespace tarn_codegen::exchange
