// Fuzz target: the exchange program decoder, and a tile schedule's encoding
// checked by it.
//
// Input: a flags byte, a base address (4 bytes, little-endian), then 32-bit
// little-endian words (a short tail is zero-filled). The words are decoded as
// a program, with and without addresses, and rendered when short. The same
// words are also read as a tile schedule (see read_schedule), which the
// program is validated against; the schedule's own encoding, when it has one,
// must validate against it, and must be what a fresh encoding gives after a
// change (the resumed encoding path).
#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "exchange/diagnostic.h"
#include "exchange/schedule.h"
#include "exchange/timing.h"
#include "exchange/topology.h"
#include "exchange/words.h"

namespace {

using namespace tarn_exchange;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "program decoder fuzz: %s\n", what);
  std::abort();
}

enum Flags : std::uint8_t {
  kWithAddresses = 1,
  kOrdered = 2,  // schedule cycles are gaps from the previous element, so that it comes out ordered
};

// Elements of a schedule read from the words; more only slow the run down.
constexpr std::size_t kMaximumElements = 200;

class WordReader {
 public:
  explicit WordReader(std::span<const std::uint32_t> words) : words_(words) {}
  [[nodiscard]] bool done() const { return next_ >= words_.size(); }
  std::uint32_t next() { return next_ < words_.size() ? words_[next_++] : 0; }

 private:
  std::span<const std::uint32_t> words_;
  std::size_t next_ = 0;
};

const Topology& board() {
  static const Topology topology = Topology::standard_1472();
  return topology;
}

// A schedule read from the words. Each element starts with a tag word:
//   tag & 3 == 0: a sender row of a real point-to-point route (tiles and
//                 count from the tag, source address and base cycle from the
//                 next words);
//   tag & 3 == 1: a raw sender row: nine words (their payload sends get a
//                 send control from the tag), start, end;
//   otherwise:    a receive control: cycle, word (its stream follows the
//                 kind), kind from the tag.
// The horizon comes last. With kOrdered, cycles are gaps after the previous
// element, so that the schedule is in order more often than not.
TileProgramSchedule read_schedule(std::span<const std::uint32_t> words, bool ordered) {
  TileProgramSchedule schedule;
  WordReader in(words);
  std::uint32_t cycle = 0;
  const auto at = [&](std::uint32_t word) {
    if (!ordered) return word;
    const std::uint32_t gap = word % 512;
    cycle = cycle > UINT32_MAX - gap ? UINT32_MAX : cycle + gap;
    return cycle;
  };
  for (std::size_t n = 0; n < kMaximumElements && !in.done(); ++n) {
    const std::uint32_t tag = in.next();
    if ((tag & 3) == 0) {
      const auto sender = static_cast<std::uint16_t>((tag >> 2) % kStandardTileCount);
      const auto receiver = static_cast<std::uint16_t>((tag >> 13) % kStandardTileCount);
      const std::uint32_t count = 1 + (tag >> 24) * 17 % kMaximumExchangeCount;
      const std::uint32_t address = in.next();
      const std::uint32_t base = at(in.next());
      const auto route = board().point_to_point(sender, receiver, count);
      if (!route) continue;
      const auto row = patch_sender_address(route->sender, address & 0xffffcu);
      if (!row) continue;
      const auto timing = sender_row_timing(*row, base);
      if (!timing) continue;
      schedule.push_sender({*row, timing->send_start, timing->send_end});
      if (ordered) cycle = timing->end;
    } else if ((tag & 3) == 1) {
      // Every producer sets a send control of 1 to 7 on the payload sends;
      // with 0 the program would send nothing in the row's interval.
      ScheduledSenderRow row;
      for (std::uint32_t& word : row.words) word = in.next();
      (void)set_sender_control(row.words, static_cast<std::uint8_t>(1 + (tag >> 2) % 7));
      row.start = at(in.next());
      row.end = at(in.next());
      schedule.push_sender(row);
    } else {
      // A control word of the stream its kind belongs to, as every
      // producer of controls makes them.
      ReceiveEvent event;
      event.cycle = at(in.next());
      event.kind = static_cast<ReceiveEventKind>((tag >> 2) % 7);
      event.word = (is_xpic_kind(event.kind) ? 0x64000000u : 0x60000000u) | (in.next() & 0x03ffffffu);
      schedule.push_receive(event);
    }
  }
  schedule.set_horizon(ordered ? at(in.next()) : in.next());
  return schedule;
}

// The same plan in a schedule that never had an encoding.
TileProgramSchedule fresh_copy(const TileProgramSchedule& schedule) {
  TileProgramSchedule copy;
  for (const ScheduledSenderRow& row : schedule.senders()) copy.push_sender(row);
  for (const ReceiveEvent& event : schedule.receives()) copy.push_receive(event);
  copy.set_horizon(schedule.horizon());
  return copy;
}

// Rows ordered and apart (they may touch), controls ordered by cycle.
bool in_order(const TileProgramSchedule& schedule) {
  const auto& rows = schedule.senders();
  for (std::size_t i = 0; i < rows.len(); ++i) {
    if (rows[i].end < rows[i].start || (i > 0 && rows[i - 1].end > rows[i].start)) return false;
  }
  const auto& events = schedule.receives();
  for (std::size_t i = 1; i < events.len(); ++i) {
    if (events[i - 1].cycle > events[i].cycle) return false;
  }
  return true;
}

bool same_encoding(const std::expected<TileProgramSchedule::Encoding, ExchangeError>& a,
                   const std::expected<TileProgramSchedule::Encoding, ExchangeError>& b) {
  if (a.has_value() != b.has_value()) return false;
  if (!a) return a.error() == b.error();
  return (*a)->words == (*b)->words && (*a)->checkpoints == (*b)->checkpoints;
}

std::string describe(const std::expected<TileProgramSchedule::Encoding, ExchangeError>& encoding) {
  if (!encoding) return encoding.error().debug_string();
  std::string out;
  for (const std::uint32_t word : (*encoding)->words) out += fmt::format("{:08x} ", word);
  return out + fmt::format("with {} checkpoints", (*encoding)->checkpoints.len());
}

std::string describe(const TileProgramSchedule& schedule) {
  std::string out;
  for (const ScheduledSenderRow& row : schedule.senders()) {
    out += fmt::format("row {}..{}:", row.start, row.end);
    for (const std::uint32_t word : row.words) out += fmt::format(" {:08x}", word);
    out += '\n';
  }
  for (const ReceiveEvent& event : schedule.receives()) {
    out += fmt::format("control at {}: {:08x} kind {}\n", event.cycle, event.word, static_cast<int>(event.kind));
  }
  return out + fmt::format("horizon {}\n", schedule.horizon());
}

void check_decoding(std::span<const std::uint32_t> words, std::uint32_t base) {
  const auto plain = diagnose_plan_program(words, false, 0);
  const auto horizon = decoded_program_horizon(words);
  if (plain.has_value() != horizon.has_value()) fail("the horizon alone fails differently from the decoding");
  if (!plain) {
    if (horizon.error() != plain.error()) fail("the horizon alone fails with another error");
    return;
  }
  if (*horizon != plain->horizon) fail("the horizon alone differs from the decoding's");
  if (plain->word_count != words.size()) fail("word count differs from the input");

  std::uint32_t cycle = 0;
  std::uint32_t next_word = 0;
  for (const DecodedPlanInstruction& instruction : plain->instructions) {
    if (instruction.address) fail("an address without addresses");
    if (instruction.word_index != next_word || instruction.start != cycle || instruction.end < instruction.start) {
      fail("instructions do not follow each other");
    }
    const bool pair = classify_word(words[instruction.word_index]) == WordKind::PicPair;
    next_word += pair ? 2 : 1;
    cycle = instruction.end;
  }
  if (next_word != words.size() || cycle != plain->horizon) fail("instructions do not cover the program");

  // Rendering formats each instruction on its own, so short programs show
  // every kind of line; rendering long ones took most of the target's time.
  if (plain->instructions.size() <= 64) {
    const std::string text = plain->render();
    std::size_t lines = 0;
    for (const char c : text) lines += c == '\n' ? 1 : 0;
    if (lines != plain->instructions.size() || (!text.empty() && text.back() != '\n')) {
      fail("render does not give one line per instruction");
    }
  }

  const auto addressed = diagnose_plan_program(words, true, base);
  const std::uint64_t last_address =
      plain->instructions.empty() ? base : base + 4 * std::uint64_t{plain->instructions.back().word_index};
  if (!addressed) {
    if (last_address <= UINT32_MAX || !addressed.error().is_schedule(ScheduleFailure::DiagnosticRowAddressOverflow)) {
      fail("decoding with addresses fails where it should not");
    }
    return;
  }
  if (last_address > UINT32_MAX) fail("an instruction address past 32 bits was accepted");
  if (addressed->instructions.size() != plain->instructions.size() || addressed->horizon != plain->horizon) {
    fail("decoding with addresses differs");
  }
  for (std::size_t i = 0; i < plain->instructions.size(); ++i) {
    DecodedPlanInstruction copy = addressed->instructions[i];
    if (copy.address != base + 4 * copy.word_index) fail("wrong instruction address");
    copy.address.reset();
    if (copy != plain->instructions[i]) fail("decoding with addresses differs");
  }
  // Rendering costs more than everything else here; the addresses' form is
  // seen as well on short programs.
  if (addressed->instructions.size() <= 16 && !addressed->instructions.empty() &&
      !addressed->render().starts_with("0x")) {
    fail("render without address");
  }
}

void check_schedule(std::size_t tile, const TileProgramSchedule& schedule, std::span<const std::uint32_t> words) {
  const auto matched = validate_tile_program(tile, schedule, words);
  if (matched) {
    const auto decoded = diagnose_plan_program(words, false, 0);
    if (matched->instructions != decoded->instructions || matched->horizon != decoded->horizon) {
      fail("validation returns another decoding");
    }
  }

  const auto encoded = schedule.encoded();
  if (!encoded) return;
  const auto program = (*encoded)->words.to_vector(0, (*encoded)->words.len());
  if (program.empty() || program.back() != kReturnWord) fail("an encoded program does not end with Return");
  const auto valid = validate_tile_program(tile, schedule, program);
  if (!valid) {
    fail(("a schedule's own program fails validation: " + valid.error().debug_string() + "\n" +
          describe(schedule) + "program:\n" + diagnose_plan_program(program, false, 0)->render())
             .c_str());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 5) return 0;
  const std::uint8_t flags = data[0];
  std::uint32_t base = 0;
  std::memcpy(&base, data + 1, 4);
  data += 5;
  size -= 5;
  std::vector<std::uint32_t> words((size + 3) / 4, 0);
  if (size != 0) std::memcpy(words.data(), data, size);

  check_decoding(words, (flags & kWithAddresses) != 0 ? base : 0);

  TileProgramSchedule schedule = read_schedule(words, (flags & kOrdered) != 0);
  check_schedule(flags, schedule, words);

  // One change after the encoding, made as the builder makes changes: rows
  // and controls go where their cycles put them.
  const std::uint32_t pick = base;
  const std::uint32_t shift = (pick >> 16) % 64;
  switch (flags >> 5) {
    case 0:
      if (!schedule.receives().empty()) schedule.remove_receive(pick % schedule.receives().len());
      break;
    case 1:
      if (!schedule.senders().empty()) schedule.remove_sender(pick % schedule.senders().len());
      break;
    case 2:
      if (!schedule.receives().empty()) {
        ReceiveEvent event = schedule.receives()[pick % schedule.receives().len()];
        event.cycle += shift;
        schedule.insert_receive(
            partition_point(schedule.receives(), 0, [&](const ReceiveEvent& e) { return e.cycle <= event.cycle; }),
            event);
      }
      break;
    case 3:
      if (!schedule.senders().empty()) {
        const std::size_t index = pick % schedule.senders().len();
        ScheduledSenderRow row = schedule.senders()[index];
        row.start -= std::min(row.start, shift);
        row.end -= std::min(row.end, shift);
        schedule.replace_sender(index, row);
      }
      break;
    default:
      schedule.set_horizon(schedule.horizon() + shift);
      break;
  }
  // The encoder promises a resumed encoding equal to a fresh one (or the same
  // error) for schedules in order; out of order, only that it refuses.
  const auto resumed = schedule.encoded();
  if (in_order(schedule)) {
    const auto fresh = fresh_copy(schedule).encoded();
    if (!same_encoding(resumed, fresh)) {
      fail(("a resumed encoding (" + describe(resumed) + ") differs from a fresh one (" + describe(fresh) + ")")
               .c_str());
    }
  }
  check_schedule(flags, schedule, words);
  return 0;
}
