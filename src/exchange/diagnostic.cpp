#include "exchange/diagnostic.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "exchange/words.h"
#include "runtime/logging.h"

namespace tarn_exchange {
namespace {

constexpr std::string_view kLogTarget = "tarn_exchange::diagnostic";

// ---------------------------------------------------------------------------
// Structured debug notation: variant names, tuple values in parentheses,
// records as `Name { field: value, ... }`, options as None / Some(value),
// lists in square brackets with ", " between elements.

std::string_view encoding_name(SendEncoding encoding) {
  switch (encoding) {
    case SendEncoding::Explicit: return "Explicit";
    case SendEncoding::Offset: return "Offset";
    case SendEncoding::Pic: return "Pic";
    case SendEncoding::PicPair: return "PicPair";
  }
  return "?";
}

std::string_view stream_name(IncomingControlStream stream) {
  switch (stream) {
    case IncomingControlStream::Pic: return "Pic";
    case IncomingControlStream::Xpic: return "Xpic";
  }
  return "?";
}

void append_control(std::string& out, const IncomingControl& control) {
  fmt::format_to(std::back_inserter(out), "IncomingControl {{ stream: {}, value: {} }}", stream_name(control.stream),
                 control.value);
}

void append_operation(std::string& out, const PlanOperation& operation) {
  struct Appender {
    std::string& out;
    void operator()(const PlanOperation::Delay&) const { out += "Delay"; }
    void operator()(const IncomingControl& control) const {
      out += "IncomingControl(";
      append_control(out, control);
      out += ')';
    }
    void operator()(const PlanOperation::Send& send) const {
      fmt::format_to(std::back_inserter(out), "Send {{ encoding: {}, words: {}, raw_operand: {}, send_control: ",
                     encoding_name(send.encoding), send.words, send.raw_operand);
      if (send.send_control) {
        fmt::format_to(std::back_inserter(out), "Some({})", *send.send_control);
      } else {
        out += "None";
      }
      out += ", controls: [";
      for (std::size_t i = 0; i < send.controls.size(); ++i) {
        if (i != 0) out += ", ";
        append_control(out, send.controls[i]);
      }
      out += "] }";
    }
    void operator()(const PlanOperation::Sync& sync) const {
      fmt::format_to(std::back_inserter(out), "Sync({})", sync.operand);
    }
    void operator()(const PlanOperation::Return&) const { out += "Return"; }
    void operator()(const PlanOperation::Unknown& unknown) const {
      fmt::format_to(std::back_inserter(out), "Unknown({})", unknown.word);
    }
  };
  std::visit(Appender{out}, operation.value);
}

// ---------------------------------------------------------------------------
// Decoding

IncomingControl xpic_control(std::uint32_t value) { return {IncomingControlStream::Xpic, value}; }
IncomingControl pic_control(std::uint32_t value) { return {IncomingControlStream::Pic, value}; }

// The incoming controls a send word carries: both of a SENDPICP (whose
// second word is `second`), the one of a Pic send, none otherwise.
struct CarriedControls {
  std::array<IncomingControl, 2> controls{};
  std::size_t count = 0;
};

CarriedControls carried_controls(WordKind kind, std::uint32_t word, std::uint32_t second) {
  switch (kind) {
    case WordKind::PicPair:
      return {{xpic_control(second >> 18), pic_control((second & 0x3ffffu) | ((word >> 9) & 0x40000u))}, 2};
    case WordKind::PicSend:
      // Bit 19 selects the stream; bit 18 is the top bit of either value.
      return {{(word & 0x80000u) != 0 ? pic_control(word & 0x7ffffu)
                                      : xpic_control((((word >> 18) & 1u) << 13) | (word & 0x1fffu))},
              1};
    default:
      return {};
  }
}

// The operation of the instruction whose first word is `word`, of kind
// `kind`, occupying `n` cycles; `second` is the word after it (read only for
// a SENDPICP, which the caller has checked).
PlanOperation decode_operation(WordKind kind, std::uint32_t word, std::uint32_t n, std::uint32_t second) {
  using Send = PlanOperation::Send;
  const CarriedControls carried = carried_controls(kind, word, second);
  std::vector<IncomingControl> controls(carried.controls.begin(),
                                        carried.controls.begin() + static_cast<std::ptrdiff_t>(carried.count));
  switch (kind) {
    case WordKind::Return: return {PlanOperation::Return{}};
    case WordKind::Delay: return {PlanOperation::Delay{}};
    case WordKind::XpicControl: return {xpic_control(word & 0x3fffu)};
    case WordKind::PicControl: return {pic_control(word & 0x7ffffu)};
    case WordKind::PicPair:
      return {Send{SendEncoding::PicPair, n, (word >> 3) & 0x3ffffu, static_cast<std::uint8_t>(word & 7u),
                   std::move(controls)}};
    case WordKind::PicSend: return {Send{SendEncoding::Pic, n, word & 0x3ffffu, std::nullopt, std::move(controls)}};
    case WordKind::ExplicitSend:
      return {Send{SendEncoding::Explicit, n, (word >> 3) & 0x3ffffu, static_cast<std::uint8_t>(word & 7u), {}}};
    case WordKind::OffsetSend:
      return {Send{SendEncoding::Offset, n, (word >> 3) & 0x7ffu, static_cast<std::uint8_t>(word & 7u), {}}};
    case WordKind::Sync: return {PlanOperation::Sync{static_cast<std::uint8_t>(word & 0xffu)}};
    case WordKind::Unknown: break;
  }
  return {PlanOperation::Unknown{word}};
}

// One instruction as the walk meets it.
struct WalkedInstruction {
  WordKind kind = WordKind::Unknown;
  std::uint32_t word = 0;
  std::uint32_t second = 0;  // the word after a SENDPICP, else 0
  std::size_t word_index = 0;
  std::uint32_t start = 0;   // cycle
  std::uint32_t cycles = 0;  // start + cycles does not overflow
};

// Walks the program one instruction at a time (a SENDPICP takes two words),
// handing each to `visit`, and returns the horizon. Fails on a SENDPICP cut
// short, on a horizon past u32, and with the first error `visit` returns.
template <class Visit>
std::expected<std::uint32_t, ExchangeError> walk_program(std::span<const std::uint32_t> words, Visit&& visit) {
  std::uint32_t cycle = 0;
  std::size_t i = 0;
  while (i < words.size()) {
    WalkedInstruction instruction{classify_word(words[i]), words[i], 0, i, cycle, 0};
    std::size_t consumed = 1;
    if (instruction.kind == WordKind::PicPair) {
      if (i + 1 >= words.size()) return std::unexpected(schedule_error(ScheduleFailure::TruncatedSendpicpPayload));
      instruction.second = words[i + 1];
      consumed = 2;
    }
    instruction.cycles = word_cycles(instruction.word);
    if (instruction.cycles > std::numeric_limits<std::uint32_t>::max() - cycle) {
      return std::unexpected(schedule_error(ScheduleFailure::DiagnosticEventHorizonOverflow));
    }
    if (auto visited = visit(std::as_const(instruction)); !visited) return std::unexpected(visited.error());
    cycle += instruction.cycles;
    i += consumed;
  }
  return cycle;
}

// ---------------------------------------------------------------------------
// Validation

// An incoming control and the cycle it takes effect at.
struct TimedControl {
  std::uint32_t cycle = 0;
  IncomingControl control;
  friend bool operator==(const TimedControl&, const TimedControl&) = default;
};

// By cycle, then Pic before Xpic, then value.
bool timed_control_less(const TimedControl& a, const TimedControl& b) {
  return std::tuple(a.cycle, a.control.stream, a.control.value) <
         std::tuple(b.cycle, b.control.stream, b.control.value);
}

void append_timed_control(std::string& out, const TimedControl& entry) {
  fmt::format_to(std::back_inserter(out), "({}, ", entry.cycle);
  append_control(out, entry.control);
  out += ')';
}

// "Some((12, IncomingControl { ... }))" for an existing entry, else "None".
std::string entry_text(std::span<const TimedControl> list, std::size_t index) {
  if (index >= list.size()) return "None";
  std::string out = "Some(";
  append_timed_control(out, list[index]);
  out += ')';
  return out;
}

// "[(12, IncomingControl { ... }), ...]" for list[first .. min(last, len)).
std::string window_text(std::span<const TimedControl> list, std::size_t first, std::size_t last) {
  std::string out = "[";
  last = std::min(last, list.size());
  for (std::size_t i = first; i < last; ++i) {
    if (i != first) out += ", ";
    append_timed_control(out, list[i]);
  }
  out += ']';
  return out;
}

void log_control_mismatch(std::size_t tile, std::span<const TimedControl> actual,
                          std::span<const TimedControl> expected) {
  const auto differs = std::ranges::mismatch(actual, expected);
  const auto k = static_cast<std::size_t>(differs.in1 - actual.begin());
  const std::size_t first = k >= 3 ? k - 3 : 0;
  const std::size_t last = std::min(k + 4, std::max(actual.size(), expected.size()));
  TARN_DEBUG(kLogTarget, "encoded incoming controls differ from the phase schedule", {"tile", tile},
             {"first_mismatch", k}, {"actual_len", actual.size()}, {"expected_len", expected.size()},
             {"actual", entry_text(actual, k)}, {"expected", entry_text(expected, k)},
             {"actual_window", window_text(actual, first, last)},
             {"expected_window", window_text(expected, first, last)});
}

// A cycle span [start, end) during which the tile sends payload.
struct Interval {
  std::uint32_t start = 0;
  std::uint32_t end = 0;
};

}  // namespace

std::string PlanProgramDiagnostic::render() const {
  std::string out;
  auto put = std::back_inserter(out);
  for (const DecodedPlanInstruction& instruction : instructions) {
    if (instruction.address) {
      fmt::format_to(put, "0x{:05x}", *instruction.address);
    } else {
      fmt::format_to(put, "word+{}", instruction.word_index);
    }
    fmt::format_to(put, " cycles={}..{} ", instruction.start, instruction.end);
    append_operation(out, instruction.operation);
    out += '\n';
  }
  return out;
}

std::expected<PlanProgramDiagnostic, ExchangeError> diagnose_plan_program(std::span<const std::uint32_t> words,
                                                                          bool with_addresses,
                                                                          std::uint32_t base_address) {
  PlanProgramDiagnostic diagnostic;
  diagnostic.instructions.reserve(words.size());
  const auto horizon = walk_program(words, [&](const WalkedInstruction& instruction)
                                                -> std::expected<void, ExchangeError> {
    std::optional<std::uint32_t> address;
    if (with_addresses) {
      // In 64 bits, so that neither the product nor the sum can wrap first.
      const std::uint64_t byte_address = std::uint64_t{base_address} + 4 * std::uint64_t{instruction.word_index};
      if (byte_address > std::numeric_limits<std::uint32_t>::max()) {
        return std::unexpected(schedule_error(ScheduleFailure::DiagnosticRowAddressOverflow));
      }
      address = static_cast<std::uint32_t>(byte_address);
    }
    diagnostic.instructions.push_back(DecodedPlanInstruction{
        decode_operation(instruction.kind, instruction.word, instruction.cycles, instruction.second), address,
        static_cast<std::uint32_t>(instruction.word_index), instruction.start, instruction.start + instruction.cycles});
    return {};
  });
  if (!horizon) return std::unexpected(horizon.error());
  diagnostic.horizon = *horizon;
  diagnostic.word_count = static_cast<std::uint32_t>(words.size());
  return diagnostic;
}

std::expected<std::uint32_t, ExchangeError> decoded_program_horizon(std::span<const std::uint32_t> words) {
  return walk_program(words, [](const WalkedInstruction&) -> std::expected<void, ExchangeError> { return {}; });
}

namespace {

// What a program does, in the terms validation compares: the incoming
// controls with the cycles they take effect at, and the intervals in which it
// sends payload.
struct ProgramEffect {
  std::vector<TimedControl> controls;
  std::vector<Interval> outgoing;
  bool unknown = false;  // holds a word of no known kind
  // Room for the comparison, kept with the effect so that it is reused.
  std::vector<TimedControl> expected;
  std::vector<Interval> rows;
};

// Decodes `words` into their effect; returns the horizon, or the decoding
// error diagnose_plan_program would give.
std::expected<std::uint32_t, ExchangeError> collect_effect(std::span<const std::uint32_t> words,
                                                           ProgramEffect& effect) {
  effect.controls.clear();
  effect.outgoing.clear();
  effect.unknown = false;
  return walk_program(words, [&](const WalkedInstruction& i) -> std::expected<void, ExchangeError> {
    switch (i.kind) {
      case WordKind::Unknown:
        effect.unknown = true;
        break;
      // A control word takes effect at the end of its lead.
      case WordKind::XpicControl:
        effect.controls.push_back({i.start + i.cycles, xpic_control(i.word & 0x3fffu)});
        break;
      case WordKind::PicControl:
        effect.controls.push_back({i.start + i.cycles, pic_control(i.word & 0x7ffffu)});
        break;
      case WordKind::PicPair:
      case WordKind::PicSend:
      case WordKind::ExplicitSend:
      case WordKind::OffsetSend: {
        // A send's controls take effect on its second cycle (a send lasts at
        // least one cycle, so start + 1 <= end cannot wrap).
        const CarriedControls carried = carried_controls(i.kind, i.word, i.second);
        for (std::size_t k = 0; k < carried.count; ++k) effect.controls.push_back({i.start + 1, carried.controls[k]});
        // A send whose control is 0 (a SENDPICP that only issues controls)
        // sends nothing; a Pic send has no control field and always sends.
        if (i.kind == WordKind::PicSend || (i.word & 7u) != 0) effect.outgoing.push_back({i.start, i.start + i.cycles});
        break;
      }
      default:
        break;
    }
    return {};
  });
}

// The checks of validate_tile_program after decoding, in their order.
std::expected<void, ExchangeError> check_effect(std::size_t tile, const TileProgramSchedule& schedule,
                                                std::uint32_t horizon, ProgramEffect& effect) {
  if (horizon != schedule.horizon()) return std::unexpected(schedule_error(ScheduleFailure::EncodedTileHorizonMismatch));
  if (effect.unknown) return std::unexpected(schedule_error(ScheduleFailure::UnknownEncodedExchangeInstruction));
  std::vector<TimedControl>& actual = effect.controls;
  const std::vector<Interval>& outgoing = effect.outgoing;

  std::vector<TimedControl>& expected = effect.expected;
  expected.clear();
  expected.reserve(schedule.receives().size());
  for (const ReceiveEvent& event : schedule.receives()) {
    expected.push_back(is_xpic_kind(event.kind) ? TimedControl{event.cycle, xpic_control(event.word & 0x3fffu)}
                                                : TimedControl{event.cycle, pic_control(event.word & 0x7ffffu)});
  }
  std::ranges::sort(actual, timed_control_less);
  std::ranges::sort(expected, timed_control_less);
  if (actual != expected) {
    log_control_mismatch(tile, actual, expected);
    return std::unexpected(schedule_error(ScheduleFailure::EncodedIncomingControlMismatch));
  }

  // Instructions follow each other in time, so the outgoing intervals are
  // ordered and disjoint by both start and end; the ones overlapping a row
  // form one run.
  for (const ScheduledSenderRow& row : schedule.senders()) {
    const auto first =
        std::ranges::partition_point(outgoing, [&](const Interval& interval) { return interval.end <= row.start; });
    const auto last = std::ranges::partition_point(
        first, outgoing.end(), [&](const Interval& interval) { return interval.start < row.end; });
    bool covered = first != last && first->start == row.start && std::prev(last)->end == row.end;
    for (auto it = first; covered && it != last && std::next(it) != last; ++it) {
      covered = std::next(it)->start == it->end;
    }
    if (!covered) return std::unexpected(schedule_error(ScheduleFailure::EncodedSenderIntervalMismatch));
  }

  // An interval lies inside some row when, among the rows starting no later
  // than it, the latest end reaches its end. Sorting keeps this exact even
  // for rows out of order.
  std::vector<Interval>& rows = effect.rows;
  rows.clear();
  rows.reserve(schedule.senders().size());
  for (const ScheduledSenderRow& row : schedule.senders()) rows.push_back({row.start, row.end});
  std::ranges::sort(rows, {}, &Interval::start);
  for (std::size_t r = 1; r < rows.size(); ++r) rows[r].end = std::max(rows[r].end, rows[r - 1].end);
  for (const Interval& interval : outgoing) {
    const auto after = std::ranges::upper_bound(rows, interval.start, {}, &Interval::start);
    if (after == rows.begin() || std::prev(after)->end < interval.end) {
      return std::unexpected(schedule_error(ScheduleFailure::UnexpectedEncodedOutgoingInterval));
    }
  }
  return {};
}

}  // namespace

std::expected<void, ExchangeError> check_tile_program(std::size_t tile, const TileProgramSchedule& schedule,
                                                      std::span<const std::uint32_t> words) {
  // Reused from tile to tile: finishing a phase checks every program.
  thread_local ProgramEffect effect;
  const auto horizon = collect_effect(words, effect);
  if (!horizon) return std::unexpected(horizon.error());
  return check_effect(tile, schedule, *horizon, effect);
}

std::expected<PlanProgramDiagnostic, ExchangeError> validate_tile_program(std::size_t tile,
                                                                          const TileProgramSchedule& schedule,
                                                                          std::span<const std::uint32_t> words) {
  auto decoded = diagnose_plan_program(words, false, 0);
  if (!decoded) return decoded;
  if (auto checked = check_tile_program(tile, schedule, words); !checked) return std::unexpected(checked.error());
  return decoded;
}

}  // namespace tarn_exchange
