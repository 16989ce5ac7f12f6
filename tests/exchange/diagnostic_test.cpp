/*
 * Tests the exchange diagnostic. diagnose_plan_program turns instruction words into decoded rows,
 * each with its word index, optional byte address and cycle interval, along with the program's
 * horizon and word count. decoded_program_horizon computes that horizon without building rows,
 * while validate_tile_program and check_tile_program compare a program with a TileProgramSchedule
 * and report a ScheduleFailure. The word helpers below build instructions bit by bit, apart from
 * the encoder. A hand-made program and schedule are edited case by case to reach each failure, a
 * logging test checks the single debug line a control mismatch emits, and random schedules from
 * the standard topology are encoded, validated and then corrupted one word at a time.
 */
#include "exchange/diagnostic.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "captured_log.h"
#include "exchange/schedule.h"
#include "exchange/timing.h"
#include "exchange/topology.h"
#include "exchange/words.h"

namespace {

using namespace tarn_exchange;
using Words = std::vector<std::uint32_t>;
using Kind = ReceiveEventKind;

// validate_tile_program, with check_tile_program beside it: the two must agree
// on every program and schedule, error included.
std::expected<PlanProgramDiagnostic, ExchangeError> validated(std::size_t tile, const TileProgramSchedule& schedule,
                                                              const Words& words) {
  // Both entry points run on the same input. If they differ on success, or both fail with
  // different debug strings, the calling test fails, but only validate_tile_program's result is
  // returned.
  auto result = validate_tile_program(tile, schedule, words);
  const auto checked = check_tile_program(tile, schedule, words);
  EXPECT_EQ(checked.has_value(), result.has_value());
  if (!checked && !result) {
    EXPECT_EQ(checked.error().debug_string(), result.error().debug_string());
  }
  return result;
}

// Instruction words, written out field by field so that the tests do not
// share the encoder's arithmetic.
constexpr std::uint32_t xpic_word(std::uint32_t value, std::uint32_t lead = 0) {
  // The lead count sits at bit 14, above the value. The decoded cases show a control word spans
  // lead + 1 cycles, so lead 9 ends at cycle 10 and lead 112 at cycle 113.
  return 0x64000000u | (lead << 14) | value;
}
constexpr std::uint32_t pic_word(std::uint32_t value, std::uint32_t lead = 0) {
  // Same shape as xpic_word but with the lead at bit 19; lead 3 gives a control lasting 4 cycles,
  // 113..117 in the decoding test.
  return 0x60000000u | (lead << 19) | value;
}
constexpr std::uint32_t explicit_send(std::uint32_t n, std::uint32_t operand, std::uint32_t control) {
  // The count is stored as n - 1 at bit 21. A send of n words spans n cycles, so 29 words run over
  // cycles 20..49 in the sample program.
  return 0x78000000u | ((n - 1) << 21) | (operand << 3) | control;
}
// A Pic send carrying a PIC control (stream bit 19 set, value bit 18 at bit 18).
constexpr std::uint32_t pic_send_pic(std::uint32_t n, std::uint32_t value) {
  // value is OR-ed in unmasked, so its own bit 18 lands on bit 18. For 0x4ffff the decoder shows
  // raw operand 65535 (the low 18 bits) and value 327679.
  return 0x70100000u | ((n - 1) << 21) | (1u << 19) | value;
}
// A Pic send carrying an XPIC control (value bit 13 at bit 18).
constexpr std::uint32_t pic_send_xpic(std::uint32_t n, std::uint32_t value) {
  // Bits 0..12 stay in place and bit 13 moves to bit 18, so 0x2640 encodes operand 0x640 (1600)
  // and decodes back as value 9792.
  return 0x70100000u | ((n - 1) << 21) | (((value >> 13) & 1u) << 18) | (value & 0x1fffu);
}
constexpr std::pair<std::uint32_t, std::uint32_t> sendpicp(std::uint32_t n, std::uint32_t operand,
                                                           std::uint32_t control, std::uint32_t xpic,
                                                           std::uint32_t pic) {
  // Builds both words of a SENDPICP. The first holds PIC bit 18 at bit 27, n - 1 at bit 21, the
  // operand at bit 3 and the send control. The second holds the PIC value's low 18 bits, with the
  // XPIC value from bit 18 upward.
  return {0xf0000000u | (((pic >> 18) & 1u) << 27) | ((n - 1) << 21) | (operand << 3) | control,
          (pic & 0x3ffffu) | (xpic << 18)};
}

TEST(ExchangeDiagnostic, EmptyProgram) {
  // An empty program decodes, even with addresses, to no rows, horizon 0, word count 0 and empty
  // text.
  const auto diagnostic = diagnose_plan_program({}, true, 0x100);
  ASSERT_TRUE(diagnostic);
  EXPECT_TRUE(diagnostic->instructions.empty());
  EXPECT_EQ(diagnostic->horizon, 0u);
  EXPECT_EQ(diagnostic->word_count, 0u);
  EXPECT_EQ(diagnostic->render(), "");
}

TEST(ExchangeDiagnostic, TruncatedSendpicp) {
  // Each program ends where a SENDPICP's second word should follow: either a lone first word, or
  // one after a delay. The failure must be the same with and without address rendering.
  for (const Words& words : {Words{0xf0000000}, Words{delay_word(5), 0xffffffff}}) {
    for (const bool with_addresses : {false, true}) {
      const auto diagnostic = diagnose_plan_program(words, with_addresses, 0);
      ASSERT_FALSE(diagnostic);
      EXPECT_TRUE(diagnostic.error().is_schedule(ScheduleFailure::TruncatedSendpicpPayload));
    }
  }
}

TEST(ExchangeDiagnostic, DelayAndReturnWithAndWithoutAddresses) {
  // A delay from cycle 0 to 10, then a Return that takes no cycles. Rows print as "word+index"
  // without addresses and as a hex byte address with them.
  const Words words{0x40a00009, 0x43a00000};
  const auto plain = diagnose_plan_program(words, false, 0);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->render(), "word+0 cycles=0..10 Delay\nword+1 cycles=10..10 Return\n");
  EXPECT_EQ(plain->horizon, 10u);
  EXPECT_EQ(plain->word_count, 2u);
  ASSERT_EQ(plain->instructions.size(), 2u);
  // After the operation come an absent address, word index 1, and start and end both at cycle 10.
  EXPECT_EQ(plain->instructions[1],
            (DecodedPlanInstruction{{PlanOperation::Return{}}, std::nullopt, 1, 10, 10}));

  const auto addressed = diagnose_plan_program(words, true, 0x100);
  ASSERT_TRUE(addressed);
  // Addresses step by four bytes per word: 0x100, then 0x104.
  EXPECT_EQ(addressed->render(), "0x00100 cycles=0..10 Delay\n0x00104 cycles=10..10 Return\n");
  EXPECT_EQ(addressed->instructions[1].address, 0x104u);

  // Five digits are a minimum, not a width.
  const auto high = diagnose_plan_program(Words{kReturnWord}, true, 0x12345678);
  ASSERT_TRUE(high);
  EXPECT_EQ(high->render(), "0x12345678 cycles=0..0 Return\n");
}

TEST(ExchangeDiagnostic, EveryWordKindDecodedAndRendered) {
  // The XPIC value has bit 13 set and the PIC value has bit 18 set, so both high bits of the pair
  // are exercised; they decode as 8197 and 262160.
  const auto pair = sendpicp(3, 0x12345, 5, 0x2005, 0x40010);
  // The sends reach 64 and 4096 words, the largest counts resized_send treats as maxima. Word 9
  // decodes as Unknown, and word 10 is one full delay.
  const Words words{
      xpic_word(0x640, 112),                      // 0
      pic_word(0x4abcd, 3),                       // 1
      pair.first,                                 // 2
      pair.second,                                // 3
      pic_send_pic(64, 0x4ffff),                  // 4
      pic_send_xpic(2, 0x2640),                   // 5
      explicit_send(64, 0, 1),                    // 6
      offset_send_word(4096, 3) | (0x7ffu << 3),  // 7
      kEntryWord,                                 // 8
      0x0000007b,                                 // 9
      delay_word(kMaximumDelayCycles),            // 10
      kReturnWord,                                // 11
  };
  const auto diagnostic = diagnose_plan_program(words, false, 0);
  ASSERT_TRUE(diagnostic);
  // The pair takes three cycles (117..120), the Pic sends 64 and 2, the Explicit send 64, and the
  // Offset send 4096. Sync, Unknown and Return take none, and the full delay spans 524288 cycles,
  // ending at 528634.
  EXPECT_EQ(diagnostic->render(),
            "word+0 cycles=0..113 IncomingControl(IncomingControl { stream: Xpic, value: 1600 })\n"
            "word+1 cycles=113..117 IncomingControl(IncomingControl { stream: Pic, value: 306125 })\n"
            "word+2 cycles=117..120 Send { encoding: PicPair, words: 3, raw_operand: 74565, send_control: Some(5), "
            "controls: [IncomingControl { stream: Xpic, value: 8197 }, IncomingControl { stream: Pic, value: 262160 "
            "}] }\n"
            "word+4 cycles=120..184 Send { encoding: Pic, words: 64, raw_operand: 65535, send_control: None, "
            "controls: [IncomingControl { stream: Pic, value: 327679 }] }\n"
            "word+5 cycles=184..186 Send { encoding: Pic, words: 2, raw_operand: 1600, send_control: None, "
            "controls: [IncomingControl { stream: Xpic, value: 9792 }] }\n"
            "word+6 cycles=186..250 Send { encoding: Explicit, words: 64, raw_operand: 0, send_control: Some(1), "
            "controls: [] }\n"
            "word+7 cycles=250..4346 Send { encoding: Offset, words: 4096, raw_operand: 2047, send_control: Some(3), "
            "controls: [] }\n"
            "word+8 cycles=4346..4346 Sync(3)\n"
            "word+9 cycles=4346..4346 Unknown(123)\n"
            "word+10 cycles=4346..528634 Delay\n"
            "word+11 cycles=528634..528634 Return\n");
  EXPECT_EQ(diagnostic->horizon, 528634u);
  EXPECT_EQ(diagnostic->word_count, 12u);
  // Twelve words but eleven rows, since the SENDPICP's two words make one instruction.
  ASSERT_EQ(diagnostic->instructions.size(), 11u);
  EXPECT_EQ(diagnostic->instructions[2].operation,
            (PlanOperation{PlanOperation::Send{SendEncoding::PicPair,
                                               3,
                                               0x12345,
                                               5,
                                               {{IncomingControlStream::Xpic, 0x2005},
                                                {IncomingControlStream::Pic, 0x40010}}}}));

  // Addresses follow word indices, so the SENDPICP's second word leaves a gap.
  const auto addressed = diagnose_plan_program(words, true, 0x100);
  ASSERT_TRUE(addressed);
  // Word 2 sits at 0x100 + 2 * 4 = 0x108, and row 3 is word 4 at 0x110. Row 10 is word 11, the
  // Return, at 0x100 + 44 = 0x12c.
  EXPECT_EQ(addressed->instructions[2].address, 0x108u);
  EXPECT_EQ(addressed->instructions[3].address, 0x110u);
  EXPECT_EQ(addressed->instructions[10].address, 0x12cu);
  // A SENDPICP pair with its control 0 still shows Some(0).
  const auto issued = sendpicp(1, 0, 0, 0x640, 0);
  const auto receive_only = diagnose_plan_program(Words{issued.first, issued.second}, false, 0);
  ASSERT_TRUE(receive_only);
  EXPECT_EQ(receive_only->render(),
            "word+0 cycles=0..1 Send { encoding: PicPair, words: 1, raw_operand: 0, send_control: Some(0), "
            "controls: [IncomingControl { stream: Xpic, value: 1600 }, IncomingControl { stream: Pic, value: 0 }] "
            "}\n");
}

TEST(ExchangeDiagnostic, AddressAndHorizonOverflow) {
  // The last representable address is fine; one word further is not.
  EXPECT_TRUE(diagnose_plan_program(Words{kReturnWord}, true, 0xfffffffc));
  // 0xfffffffc + 4 does not fit in 32 bits, so the second row's address overflows. Without
  // addresses the same words decode.
  const auto address = diagnose_plan_program(Words{kReturnWord, kReturnWord}, true, 0xfffffffc);
  ASSERT_FALSE(address);
  EXPECT_TRUE(address.error().is_schedule(ScheduleFailure::DiagnosticRowAddressOverflow));
  EXPECT_TRUE(diagnose_plan_program(Words{kReturnWord, kReturnWord}, false, 0xfffffffc));

  // 8191 full delays and one of 524287 cycles end exactly at 0xffffffff.
  Words words(8191, delay_word(kMaximumDelayCycles));
  // 8191 * 524288 = 4294443008, and adding 524287 gives 4294967295.
  words.push_back(delay_word(kMaximumDelayCycles - 1));
  words.push_back(kReturnWord);
  const auto full = diagnose_plan_program(words, false, 0);
  ASSERT_TRUE(full);
  EXPECT_EQ(full->horizon, 0xffffffffu);
  // A lead-0 control takes one cycle, which would end at 2^32 and so pushes the horizon past 32
  // bits.
  words.push_back(xpic_word(5));
  const auto horizon = diagnose_plan_program(words, false, 0);
  ASSERT_FALSE(horizon);
  EXPECT_TRUE(horizon.error().is_schedule(ScheduleFailure::DiagnosticEventHorizonOverflow));
}

// The horizon-only walk is the decoder without its instructions: same
// horizon, same errors, on random programs of every word kind, some cut
// inside a SENDPICP and some past the u32 horizon.
TEST(ExchangeDiagnostic, HorizonAloneAgreesWithTheDecoding) {
  // A fixed seed makes runs repeat. The kinds cover Return, delays, both control words, each send
  // encoding and a SENDPICP first word (its second word is appended right after it), plus two
  // other raw words.
  std::mt19937 random(7);
  const auto pair = sendpicp(40, 0x10, 7, 0x640, 0x200);
  const std::uint32_t kinds[] = {kReturnWord,        delay_word(kMaximumDelayCycles), delay_word(3), xpic_word(5, 9),
                                 pic_word(0x100, 4), explicit_send(29, 0x1000, 1),    pic_send_pic(64, 0x100),
                                 offset_send_word(7, 1), pair.first, 0x41800003u, 0x12345678u};
  int failures = 0;
  for (int round = 0; round < 400; ++round) {
    Words words;
    // Every fourth round draws up to 12000 words; the other rounds stay at 20 or fewer.
    const std::size_t length = std::uniform_int_distribution<std::size_t>(0, round % 4 == 0 ? 12000 : 20)(random);
    while (words.size() < length) {
      // Long programs are mostly full delays, so that some overflow.
      const std::uint32_t word = length > 20 && random() % 4 != 0 ? delay_word(kMaximumDelayCycles)
                                                                   : kinds[random() % std::size(kinds)];
      words.push_back(word);
      // Keeps each SENDPICP whole, so the only cut pairs are the deliberate ones below.
      if (word == pair.first) words.push_back(pair.second);
    }
    // Rounds 1, 9, 17 and so on end on a lone first word, so both walks must fail there.
    if (round % 8 == 1) words.push_back(pair.first);
    const auto decoded = diagnose_plan_program(words, false, 0);
    const auto horizon = decoded_program_horizon(words);
    // The two walks must agree on success; on failure the errors must compare equal, and on
    // success the horizons must.
    ASSERT_EQ(decoded.has_value(), horizon.has_value()) << "round " << round;
    if (decoded) {
      EXPECT_EQ(decoded->horizon, *horizon) << "round " << round;
    } else {
      EXPECT_EQ(decoded.error(), horizon.error()) << "round " << round;
      ++failures;
    }
  }
  // Out of 400 rounds, neither nearly all may pass nor nearly all fail, so both paths are really
  // compared.
  EXPECT_GT(failures, 40);
  EXPECT_LT(failures, 360);
}

// A hand-made schedule and its program:
//   cycle 10       XPIC source 5 (control word 0..10)
//   cycles 20..120 a sender row: Explicit 20..49, Pic send 49..113 carrying
//                  the pointer 0x100 at 50, Offset 113..120
//   cycle 150      teardown and pointer 0x200 as a SENDPICP 149..200 with
//                  send control 0, outside every row
//   horizon 200
TileProgramSchedule sample_schedule() {
  TileProgramSchedule schedule;
  // The row's plan is empty; only its interval 20..120 is compared, and the Explicit, Pic and
  // Offset sends must cover it with no gap and no overhang.
  schedule.push_sender(ScheduledSenderRow{{}, 20, 120});
  schedule.push_receive(ReceiveEvent{10, xpic_word(5), Kind::Source});
  schedule.push_receive(ReceiveEvent{50, pic_word(0x100), Kind::Pointer});
  // Insertion order within a cycle does not matter.
  schedule.push_receive(ReceiveEvent{150, pic_word(0x200), Kind::Pointer});
  schedule.push_receive(ReceiveEvent{150, xpic_word(0x640), Kind::Teardown});
  // This must equal the decoded program's end, 200 here, or validation fails with
  // EncodedTileHorizonMismatch.
  schedule.set_horizon(200);
  return schedule;
}

Words sample_program() {
  // Fifty-one words from cycle 149 end the program at 200. Send control 0 keeps this send outside
  // the sender rows, and it carries the 0x640 teardown and the pointer 0x200 that the schedule
  // expects at 150, one cycle after the send starts.
  const auto pair = sendpicp(51, 0, 0, 0x640, 0x200);
  return {
      xpic_word(5, 9),               // 0: 0..10
      delay_word(10),                // 1: 10..20
      explicit_send(29, 0x1000, 1),  // 2: 20..49
      pic_send_pic(64, 0x100),       // 3: 49..113
      offset_send_word(7, 1),        // 4: 113..120
      delay_word(29),                // 5: 120..149
      pair.first,                    // 6: 149..200
      pair.second,                   // 7
      kReturnWord,                   // 8: 200
  };
}

TEST(ExchangeDiagnostic, ValidateAgainstHandMadeSchedules) {
  using Edit = std::function<void(Words&, TileProgramSchedule&)>;
  // Each case edits a fresh copy of the sample program and schedule, then names the expected
  // failure, or none for a pass.
  struct Case {
    std::string_view name;
    Edit edit;
    std::optional<ScheduleFailure> failure;  // none: the program passes
  };
  // An inserted word shifts every later word by one index, and every later cycle by however many
  // cycles it takes.
  const auto insert = [](Words& w, std::size_t at, std::uint32_t word) {
    w.insert(w.begin() + static_cast<std::ptrdiff_t>(at), word);
  };
  const Case cases[] = {
      {"matching", [](Words&, TileProgramSchedule&) {}, std::nullopt},
      {"idle tile",
       [](Words& w, TileProgramSchedule& s) {
         // A lone Return against a default-constructed schedule passes.
         w = {kReturnWord};
         s = TileProgramSchedule{};
       },
       std::nullopt},
      {"SENDPICP with send control 0 needs no row",
       [](Words& w, TileProgramSchedule& s) {
         // After a 9-cycle delay the one-word pair spans 9..10, so its controls land at cycle 10.
         // The schedule has no sender row at all, and the program still passes.
         const auto pair = sendpicp(1, 0, 0, 0x640, 0x200);
         w = {delay_word(9), pair.first, pair.second, kReturnWord};
         s = TileProgramSchedule{};
         s.push_receive(ReceiveEvent{10, xpic_word(0x640), Kind::Teardown});
         s.push_receive(ReceiveEvent{10, pic_word(0x200), Kind::Pointer});
         s.set_horizon(10);
       },
       std::nullopt},
      {"truncated program", [](Words& w, TileProgramSchedule&) { w.resize(7); },
       ScheduleFailure::TruncatedSendpicpPayload},
      {"schedule horizon later", [](Words&, TileProgramSchedule& s) { s.set_horizon(201); },
       ScheduleFailure::EncodedTileHorizonMismatch},
      {"schedule horizon earlier", [](Words&, TileProgramSchedule& s) { s.set_horizon(199); },
       ScheduleFailure::EncodedTileHorizonMismatch},
      {"unknown word", [&](Words& w, TileProgramSchedule&) { insert(w, 1, 0x0000007b); },
       ScheduleFailure::UnknownEncodedExchangeInstruction},
      {"XPIC value changed", [](Words& w, TileProgramSchedule&) { w[0] = xpic_word(6, 9); },
       ScheduleFailure::EncodedIncomingControlMismatch},
      {"XPIC value in the SENDPICP changed", [](Words& w, TileProgramSchedule&) { w[7] ^= 1u << 18; },
       ScheduleFailure::EncodedIncomingControlMismatch},
      {"PIC value on the send changed", [](Words& w, TileProgramSchedule&) { w[3] = pic_send_pic(64, 0x101); },
       ScheduleFailure::EncodedIncomingControlMismatch},
      {"control one cycle late",
       [](Words& w, TileProgramSchedule&) {
         // Lead 10 moves the XPIC source to cycle 11, and the 9-cycle delay keeps every later word
         // at its old cycle, so only the control's timing differs.
         w[0] = xpic_word(5, 10);
         w[1] = delay_word(9);
       },
       ScheduleFailure::EncodedIncomingControlMismatch},
      {"control missing",
       [](Words& w, TileProgramSchedule&) {
         // Two 10-cycle delays keep the timeline intact but drop the source expected at cycle 10.
         w[0] = delay_word(10);
         w[1] = delay_word(10);
       },
       ScheduleFailure::EncodedIncomingControlMismatch},
      {"send length changed",
       [](Words& w, TileProgramSchedule&) {
         // The Offset send now ends at 119 and the longer delay restores cycle 149, so only the
         // row's end differs from 120.
         w[4] = offset_send_word(6, 1);
         w[5] = delay_word(30);
       },
       ScheduleFailure::EncodedSenderIntervalMismatch},
      {"gap inside the row",
       [&](Words& w, TileProgramSchedule&) {
         // The Explicit send ends at 48 and a one-cycle delay fills 48..49, leaving a cycle inside
         // the row with no send.
         w[2] = explicit_send(28, 0x1000, 1);
         insert(w, 3, delay_word(1));
       },
       ScheduleFailure::EncodedSenderIntervalMismatch},
      {"row starts earlier",
       [](Words&, TileProgramSchedule& s) { s.replace_sender(0, ScheduledSenderRow{{}, 19, 120}); },
       ScheduleFailure::EncodedSenderIntervalMismatch},
      {"row ends later", [](Words&, TileProgramSchedule& s) { s.replace_sender(0, ScheduledSenderRow{{}, 20, 121}); },
       ScheduleFailure::EncodedSenderIntervalMismatch},
      {"row without sends", [](Words&, TileProgramSchedule& s) { s.push_sender(ScheduledSenderRow{{}, 160, 170}); },
       ScheduleFailure::EncodedSenderIntervalMismatch},
      {"extra send outside rows",
       [&](Words& w, TileProgramSchedule&) {
         // An Explicit send at 120..130 and a delay to 149 keep all later timing but add a send
         // after the row has ended.
         w[5] = explicit_send(10, 0, 1);
         insert(w, 6, delay_word(19));
       },
       ScheduleFailure::UnexpectedEncodedOutgoingInterval},
      {"SENDPICP with a send control outside rows", [](Words& w, TileProgramSchedule&) { w[6] |= 1; },
       ScheduleFailure::UnexpectedEncodedOutgoingInterval},
      {"that SENDPICP inside a row",
       [](Words& w, TileProgramSchedule& s) {
         // Setting the first word's low bit gives the SENDPICP send control 1. With a row covering
         // exactly 149..200 it passes.
         w[6] |= 1;
         s.push_sender(ScheduledSenderRow{{}, 149, 200});
       },
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Words words = sample_program();
    TileProgramSchedule schedule = sample_schedule();
    c.edit(words, schedule);
    const auto result = validated(3, schedule, words);
    // A passing program must yield the same rows as a plain decoding and end at the schedule's
    // horizon.
    if (!c.failure) {
      ASSERT_TRUE(result) << result.error().debug_string();
      const auto decoded = diagnose_plan_program(words, false, 0);
      ASSERT_TRUE(decoded);
      EXPECT_EQ(result->instructions, decoded->instructions);
      EXPECT_EQ(result->horizon, schedule.horizon());
    } else {
      ASSERT_FALSE(result);
      EXPECT_TRUE(result.error().is_schedule(*c.failure)) << result.error().debug_string();
    }
  }
}

using test_support::CapturedLog;

// Ten XPIC sources 1..10 at cycles 10, 20, .., 100.
TileProgramSchedule ten_sources() {
  TileProgramSchedule schedule;
  for (std::uint32_t j = 1; j <= 10; ++j) schedule.push_receive(ReceiveEvent{10 * j, xpic_word(j), Kind::Source});
  schedule.set_horizon(100);
  return schedule;
}

Words ten_source_words() {
  Words words;
  // Lead 9 makes each word span ten cycles, so word j - 1 ends, and its source takes effect, at
  // cycle 10 * j. The Return then sits at 100, matching the horizon.
  for (std::uint32_t j = 1; j <= 10; ++j) words.push_back(xpic_word(j, 9));
  words.push_back(kReturnWord);
  return words;
}

TEST(ExchangeDiagnostic, ControlMismatchIsADebugEvent) {
  struct Case {
    std::string_view name;
    std::function<void(Words&)> edit;
    std::string_view fields;
  };
  // The windows hold up to three controls on each side of the first mismatch, clipped to the list.
  // Mismatch 5 shows entries 2..8 (cycles 30..90), mismatch 1 shows 0..4, and a missing tenth
  // control shows actual 6..8 against expected 6..9.
  const Case cases[] = {
      {"value changed in the middle", [](Words& w) { w[5] = xpic_word(99, 9); },
       R"x("fields":{"tile":7,"first_mismatch":5,"actual_len":10,"expected_len":10,)x"
       R"x("actual":"Some((60, IncomingControl { stream: Xpic, value: 99 }))",)x"
       R"x("expected":"Some((60, IncomingControl { stream: Xpic, value: 6 }))",)x"
       R"x("actual_window":"[(30, IncomingControl { stream: Xpic, value: 3 }), )x"
       R"x((40, IncomingControl { stream: Xpic, value: 4 }), (50, IncomingControl { stream: Xpic, value: 5 }), )x"
       R"x((60, IncomingControl { stream: Xpic, value: 99 }), (70, IncomingControl { stream: Xpic, value: 7 }), )x"
       R"x((80, IncomingControl { stream: Xpic, value: 8 }), (90, IncomingControl { stream: Xpic, value: 9 })]",)x"
       R"x("expected_window":"[(30, IncomingControl { stream: Xpic, value: 3 }), )x"
       R"x((40, IncomingControl { stream: Xpic, value: 4 }), (50, IncomingControl { stream: Xpic, value: 5 }), )x"
       R"x((60, IncomingControl { stream: Xpic, value: 6 }), (70, IncomingControl { stream: Xpic, value: 7 }), )x"
       R"x((80, IncomingControl { stream: Xpic, value: 8 }), (90, IncomingControl { stream: Xpic, value: 9 })]"}})x"},
      {"second control on the PIC stream", [](Words& w) { w[1] = pic_word(2, 9); },
       R"x("fields":{"tile":7,"first_mismatch":1,"actual_len":10,"expected_len":10,)x"
       R"x("actual":"Some((20, IncomingControl { stream: Pic, value: 2 }))",)x"
       R"x("expected":"Some((20, IncomingControl { stream: Xpic, value: 2 }))",)x"
       R"x("actual_window":"[(10, IncomingControl { stream: Xpic, value: 1 }), )x"
       R"x((20, IncomingControl { stream: Pic, value: 2 }), (30, IncomingControl { stream: Xpic, value: 3 }), )x"
       R"x((40, IncomingControl { stream: Xpic, value: 4 }), (50, IncomingControl { stream: Xpic, value: 5 })]",)x"
       R"x("expected_window":"[(10, IncomingControl { stream: Xpic, value: 1 }), )x"
       R"x((20, IncomingControl { stream: Xpic, value: 2 }), (30, IncomingControl { stream: Xpic, value: 3 }), )x"
       R"x((40, IncomingControl { stream: Xpic, value: 4 }), (50, IncomingControl { stream: Xpic, value: 5 })]"}})x"},
      {"last control missing", [](Words& w) { w[9] = delay_word(10); },
       R"x("fields":{"tile":7,"first_mismatch":9,"actual_len":9,"expected_len":10,)x"
       R"x("actual":"None","expected":"Some((100, IncomingControl { stream: Xpic, value: 10 }))",)x"
       R"x("actual_window":"[(70, IncomingControl { stream: Xpic, value: 7 }), )x"
       R"x((80, IncomingControl { stream: Xpic, value: 8 }), (90, IncomingControl { stream: Xpic, value: 9 })]",)x"
       R"x("expected_window":"[(70, IncomingControl { stream: Xpic, value: 7 }), )x"
       R"x((80, IncomingControl { stream: Xpic, value: 8 }), (90, IncomingControl { stream: Xpic, value: 9 }), )x"
       R"x((100, IncomingControl { stream: Xpic, value: 10 })]"}})x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text;
    {
      // Debug output for the diagnostic target is captured only while log lives, so the text is
      // read before the block closes.
      CapturedLog log("tarn_exchange::diagnostic=debug");
      Words words = ten_source_words();
      c.edit(words);
      const auto result = validate_tile_program(7, ten_sources(), words);
      ASSERT_FALSE(result);
      EXPECT_TRUE(result.error().is_schedule(ScheduleFailure::EncodedIncomingControlMismatch));
      // Other failures and passing programs are not logged.
      EXPECT_TRUE(validate_tile_program(7, ten_sources(), ten_source_words()));
      Words late = ten_source_words();
      // A one-cycle delay in front shifts every control and the end. This also fails, yet must add
      // no line, as the single-line count below checks.
      late.insert(late.begin(), delay_word(1));
      EXPECT_FALSE(validate_tile_program(7, ten_sources(), late));
      text = log.text();
    }
    // Exactly one line, from the edited program; the passing and shifted programs add none.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
    EXPECT_NE(text.find(R"x("level":"DEBUG","target":"tarn_exchange::diagnostic",)x"
                        R"x("message":"encoded incoming controls differ from the phase schedule",)x"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find(c.fields), std::string::npos) << text;
  }
}

// A random schedule of real sender rows placed at non-overlapping times (some
// touching) and receive controls at cycles where a control may take effect:
// never on the first or second cycle of a send, at most two per cycle and
// then one pointer with one source or teardown. The encoder may still refuse
// some (a control too close to a row's end, say); callers skip those.
TileProgramSchedule random_schedule(std::mt19937& rng) {
  // Built once and shared by every call and every test iteration.
  static const Topology topology = Topology::standard_1472();
  const auto uniform = [&](std::uint32_t lo, std::uint32_t hi) {
    return std::uniform_int_distribution<std::uint32_t>(lo, hi)(rng);
  };
  const auto tile = [&] { return static_cast<std::uint16_t>(uniform(0, kStandardTileCount - 1)); };

  TileProgramSchedule schedule;
  // A quarter of the schedules start their first row at cycle 0; the rest start it after 2..300
  // cycles.
  std::uint32_t cursor = uniform(0, 3) == 0 ? 0 : uniform(2, 300);
  const std::uint32_t rows = uniform(0, 4);
  for (std::uint32_t i = 0; i < rows; ++i) {
    // One row in three draws its count up to kMaximumExchangeCount; the rest stay at 150 or fewer.
    const std::uint32_t count = uniform(0, 2) == 0 ? uniform(1, kMaximumExchangeCount) : uniform(1, 150);
    const std::uint16_t sender = tile();
    std::uint16_t receiver = tile();
    while (receiver == sender) receiver = tile();
    std::optional<Row> plan;
    if (uniform(0, 1) == 0) {
      const auto exchange = topology.point_to_point(sender, receiver, count);
      EXPECT_TRUE(exchange);
      if (exchange) plan = exchange->sender;
    } else {
      const auto multicast = topology.multicast(sender, std::vector<std::uint16_t>{receiver}, count, 0);
      EXPECT_TRUE(multicast);
      if (multicast) plan = multicast->sender;
    }
    // A failed plan is skipped after its EXPECT has recorded the failure, so the schedule just
    // gets fewer rows.
    if (!plan) continue;
    // The row is moved to a random multiple of 4, up to 4 * 0x3fff, before being timed.
    auto row = patch_sender_address(*plan, 4 * uniform(0, 0x3fff));
    EXPECT_TRUE(row);
    const auto timing = sender_row_timing(*row, 0);
    EXPECT_TRUE(timing);
    if (!row || !timing) continue;
    // The length comes from timing the row at start 0. Placing it at the cursor and then moving
    // the cursor past it keeps rows from overlapping.
    const std::uint32_t length = timing->send_end - timing->send_start;
    schedule.push_sender(ScheduledSenderRow{*row, cursor, cursor + length});
    cursor += length;
    // Touching rows, short gaps, and now and then a gap of several Delay words.
    const std::uint32_t gap = uniform(0, 9);
    // Draws 0..2 leave rows touching, 3..8 add 1..400 cycles, and 9 adds at least 524288 cycles,
    // the span of one full Delay as the decoding test shows.
    cursor += gap < 3 ? 0 : gap < 9 ? uniform(1, 400) : uniform(524288, 1200000);
  }
  // Extends up to 300 cycles past the last row, so controls can also fall after it.
  const std::uint32_t span = cursor + uniform(0, 300);

  const auto forbidden = [&](std::uint32_t cycle) {
    for (const ScheduledSenderRow& r : schedule.senders()) {
      // A row's first two cycles are where no control may take effect.
      if (cycle == r.start || cycle == r.start + 1) return true;
    }
    return false;
  };
  // A source or teardown; `paired` sets value bit 13 (the paired kinds).
  const auto xpic = [&](bool teardown, bool paired) {
    std::uint32_t low = teardown ? 0x640u : uniform(0, 0x1fff);
    // A source draw that hits the teardown value is bumped to 0x641, so it never looks like a
    // teardown.
    if (!teardown && low == 0x640u) low = 0x641u;
    const std::uint32_t value = (paired ? 0x2000u : 0u) | low;
    // The kind comes from xpic_value_kind, so a paired value gets whatever kind it assigns. The
    // caller sets the cycle afterwards.
    return ReceiveEvent{0, 0x64000000u | value, xpic_value_kind(value)};
  };
  const auto pointer = [&] { return ReceiveEvent{0, 0x60000000u | uniform(0, 0x3ffff), Kind::Pointer}; };
  const auto pic = [&]() -> ReceiveEvent {
    switch (uniform(0, 2)) {
      case 0: return pointer();
      case 1: return {0, 0x60000000u | uniform(0, 0x3ffff), Kind::PairedPointer};
      // The three PIC kinds have equal odds. The paired format uses a base with bit 18 set and a
      // value of 0..2.
      default: return {0, 0x60040000u | uniform(0, 2), Kind::PairedFormat};
    }
  };

  std::vector<ReceiveEvent> events;
  std::vector<std::uint32_t> used;
  const std::uint32_t wanted = uniform(0, 12);
  for (std::uint32_t i = 0; i < wanted; ++i) {
    // Cycles start at 1, and max keeps the range valid when span is 0. used stops two draws
    // landing on one cycle, so each cycle gets one control or the pair below.
    const std::uint32_t cycle = uniform(1, std::max(span, 1u));
    if (forbidden(cycle) || std::ranges::find(used, cycle) != used.end()) continue;
    used.push_back(cycle);
    switch (uniform(0, 3)) {
      case 0:
        events.push_back(xpic(uniform(0, 3) == 0, uniform(0, 3) == 0));
        break;
      case 1:
        events.push_back(pic());
        break;
      default: {
        // A pointer with an ordinary source or teardown, in either order.
        ReceiveEvent x = xpic(uniform(0, 1) == 0, false);
        ReceiveEvent p = pointer();
        x.cycle = cycle;
        p.cycle = cycle;
        if (uniform(0, 1) == 0) std::swap(x, p);
        events.push_back(x);
        events.push_back(p);
        // Both events already carry the cycle, so the loop skips the shared assignment that
        // follows.
        continue;
      }
    }
    events.back().cycle = cycle;
  }
  // A stable sort orders events by cycle for push_receive while keeping each pair's chosen order
  // within its cycle.
  std::ranges::stable_sort(events, {}, &ReceiveEvent::cycle);
  for (const ReceiveEvent& event : events) schedule.push_receive(event);
  // The horizon reaches past both the last row and the last control, sometimes with up to 50 extra
  // cycles.
  const std::uint32_t last = std::max(span, events.empty() ? 0u : events.back().cycle);
  schedule.set_horizon(last + (uniform(0, 1) == 0 ? 0 : uniform(0, 50)));
  return schedule;
}

// The same send with one word more, or one fewer at its maximum.
std::uint32_t resized_send(std::uint32_t word, const PlanOperation::Send& send) {
  // Offset sends reach 4096 words and the others 64. A send below its maximum grows by one word
  // and one at the maximum shrinks by one, so the count always changes and stays in range.
  const std::uint32_t most = send.encoding == SendEncoding::Offset ? 4096 : 64;
  const std::uint32_t n = (send.words < most ? send.words + 1 : send.words - 1) - 1;
  if (send.encoding == SendEncoding::Offset) {
    // Offset splits n - 1 into two six-bit fields, the low half at bit 21 and the high half at bit
    // 14. Shrinking 4096 to 4095 gives n = 4094, low field 62 and high field 63.
    return (word & ~((0x3fu << 21) | (0x3fu << 14))) | ((n & 0x3fu) << 21) | (((n >> 6) & 0x3fu) << 14);
  }
  // The other encodings keep n - 1 at bit 21 alone, so 64 words become 63, stored as 62.
  return (word & ~(0x3fu << 21)) | (n << 21);
}

// Whether an instruction issues an incoming control.
bool has_control(const DecodedPlanInstruction& instruction) {
  // A plain control row, or a send carrying at least one control; Explicit and Offset sends decode
  // with empty controls.
  if (std::holds_alternative<IncomingControl>(instruction.operation.value)) return true;
  const auto* send = std::get_if<PlanOperation::Send>(&instruction.operation.value);
  return send != nullptr && !send->controls.empty();
}

// Every program the encoder produces decodes and matches its schedule; one
// corrupted word (an XPIC value, a send length) is caught with the right text.
TEST(ExchangeDiagnostic, EncodedProgramsValidateAndCorruptionsAreCaught) {
  // A fixed seed is used. Schedules the encoder refuses are skipped, and the counts checked at the
  // end keep that from happening too often.
  std::mt19937 rng(20261211);
  std::size_t encoded = 0;
  std::size_t xpic_corruptions = 0;
  std::size_t length_corruptions = 0;
  for (int iteration = 0; iteration < 600; ++iteration) {
    SCOPED_TRACE(iteration);
    const TileProgramSchedule schedule = random_schedule(rng);
    const auto encoding = schedule.encoded();
    if (!encoding) continue;
    ++encoded;
    const Words words = (*encoding)->words.to_vector(0, (*encoding)->words.size());
    const auto valid = validated(1, schedule, words);
    // On failure the message also prints the decoding, to locate the row that disagrees.
    ASSERT_TRUE(valid) << valid.error().debug_string() << "\n" << diagnose_plan_program(words, false, 0)->render();
    const auto& instructions = valid->instructions;
    EXPECT_EQ(valid->word_count, words.size());
    EXPECT_EQ(valid->horizon, schedule.horizon());

    // An XPIC value: a control word's value, a SENDPICP's second word, or a
    // Pic send's XPIC value bits.
    std::vector<std::pair<std::size_t, std::uint32_t>> xpic_bits;  // word index, bit mask
    for (const DecodedPlanInstruction& instruction : instructions) {
      const std::size_t at = instruction.word_index;
      if (const auto* control = std::get_if<IncomingControl>(&instruction.operation.value)) {
        // The flipped bit varies with the word index, so corruptions spread across the value. An
        // XPIC control's value lies below the lead at bit 14, and at % 14 stays inside it.
        if (control->stream == IncomingControlStream::Xpic) xpic_bits.push_back({at, 1u << (at % 14)});
      } else if (const auto* send = std::get_if<PlanOperation::Send>(&instruction.operation.value)) {
        // The pair's XPIC value starts at bit 18 of its second word, at index at + 1.
        if (send->encoding == SendEncoding::PicPair) xpic_bits.push_back({at + 1, 1u << (18 + at % 14)});
        if (send->encoding == SendEncoding::Pic && send->controls[0].stream == IncomingControlStream::Xpic) {
          // A Pic send keeps XPIC value bits 0..12 in place and bit 13 at bit 18 (see
          // pic_send_xpic). Even indices flip the moved bit, odd ones one of the low bits.
          xpic_bits.push_back({at, at % 2 == 0 ? 1u << 18 : 1u << (at % 13)});
        }
      }
    }
    // Any such flipped bit must surface as EncodedIncomingControlMismatch, not as some other
    // failure.
    if (!xpic_bits.empty()) {
      const auto [at, bit] = xpic_bits[rng() % xpic_bits.size()];
      Words corrupt = words;
      corrupt[at] ^= bit;
      const auto result = validated(1, schedule, corrupt);
      ASSERT_FALSE(result);
      EXPECT_TRUE(result.error().is_schedule(ScheduleFailure::EncodedIncomingControlMismatch))
          << result.error().debug_string();
      ++xpic_corruptions;
    }

    // A send length: every later instruction moves, and with it the horizon.
    // Against a schedule whose horizon moved too, the later controls are
    // found displaced, or, without any, the sender rows' coverage.
    std::vector<std::size_t> sends;
    for (std::size_t i = 0; i < instructions.size(); ++i) {
      const auto* send = std::get_if<PlanOperation::Send>(&instructions[i].operation.value);
      // Only sends whose control is exactly 0 are left out; Pic sends, whose control is None, stay
      // in.
      if (send != nullptr && send->send_control != std::optional<std::uint8_t>(0)) sends.push_back(i);
    }
    if (!sends.empty()) {
      const std::size_t i = sends[rng() % sends.size()];
      const auto& send = std::get<PlanOperation::Send>(instructions[i].operation.value);
      Words corrupt = words;
      const std::size_t at = instructions[i].word_index;
      // Only the count changes, so this send's end and every later instruction move by one cycle.
      corrupt[at] = resized_send(words[at], send);
      const auto moved = validated(1, schedule, corrupt);
      ASSERT_FALSE(moved);
      // The schedule's horizon is unchanged, so the moved end is reported as a horizon mismatch.
      EXPECT_TRUE(moved.error().is_schedule(ScheduleFailure::EncodedTileHorizonMismatch))
          << moved.error().debug_string();

      TileProgramSchedule stretched = schedule;
      // Giving the schedule the corrupted program's horizon removes that check, so the
      // displacement itself must be found.
      stretched.set_horizon(diagnose_plan_program(corrupt, false, 0)->horizon);
      const bool later_controls =
          std::any_of(instructions.begin() + static_cast<std::ptrdiff_t>(i) + 1, instructions.end(), has_control);
      const auto result = validated(1, stretched, corrupt);
      ASSERT_FALSE(result);
      EXPECT_TRUE(result.error().is_schedule(later_controls ? ScheduleFailure::EncodedIncomingControlMismatch
                                                            : ScheduleFailure::EncodedSenderIntervalMismatch))
          << result.error().debug_string();
      ++length_corruptions;
    }
  }
  // The generator must keep producing programs worth checking.
  EXPECT_GE(encoded, 300u);
  // At least half of the 600 iterations must encode, and each kind of corruption must run at least
  // 100 times.
  EXPECT_GE(xpic_corruptions, 100u);
  EXPECT_GE(length_corruptions, 100u);
}

}  // namespace
