/*
 * Checks the text that each ExchangeError gives people (message()) and the text it gives debugging
 * (debug_string()), and checks the fixed text behind every ScheduleFailure. The first test pairs
 * each error variant with both expected strings. The second test lists each ScheduleFailure with
 * its text and counts the named failures by probing schedule_failure_text. It then checks that
 * schedule_error puts each text into both formats and that no two failures share a text. The last
 * test checks that is_schedule and equality compare schedule errors by their failure, and that
 * schedule_failure carries the same error as schedule_error.
 */
#include "exchange/error.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <set>
#include <string>
#include <string_view>
#include <utility>

namespace {

using tarn_exchange::ExchangeError;
using tarn_exchange::ScheduleFailure;

// Display and debug forms differ on purpose in some variants. Address shows lowercase hex for
// display but decimal for debug, so 0x100000 becomes 1048576 and 0xABCDEF becomes 11259375.
// PlanOffsetRange debug names its fields as cycles and maximum.
TEST(ExchangeError, DisplayAndDebugTextsOfEveryVariant) {
  // One row of the table: an error value and the exact strings its two formatters must produce.
  struct Case {
    ExchangeError error;
    std::string display;
    std::string debug;
  };
  // Count is checked on both sides of the accepted range 1..=4148, with 0 below it and 4149 above
  // it, and both give the same wording. Address is checked with two values so both hex digits and
  // letters appear.
  const Case cases[] = {
      {{ExchangeError::ValidationBudgetExceeded{}},
       "exchange incremental-encoding work budget exhausted",
       "ValidationBudgetExceeded"},
      {{ExchangeError::Tile{1472}}, "logical tile 1472 is out of range", "Tile(1472)"},
      {{ExchangeError::DuplicateTile{}}, "exchange endpoints must be distinct", "DuplicateTile"},
      {{ExchangeError::Count{4149}}, "exchange count 4149 is outside 1..=4148", "Count(4149)"},
      {{ExchangeError::Count{0}}, "exchange count 0 is outside 1..=4148", "Count(0)"},
      {{ExchangeError::ReceiverSet{}}, "invalid multicast receiver set", "ReceiverSet"},
      {{ExchangeError::Schedule{ScheduleFailure::TruncatedSendpicpPayload}},
       "exchange schedule is not encodable: truncated SENDPICP payload",
       "Schedule(\"truncated SENDPICP payload\")"},
      {{ExchangeError::PlanOffsetRange{70000, 65535}},
       "exchange event offset 70000 cycles from the phase-entry sync exceeds the encodable maximum of 65535 cycles",
       "PlanOffsetRange { cycles: 70000, maximum: 65535 }"},
      {{ExchangeError::Address{0x100000}}, "tile address 0x100000 is not encodable", "Address(1048576)"},
      {{ExchangeError::Address{0xABCDEF}}, "tile address 0xabcdef is not encodable", "Address(11259375)"},
      {{ExchangeError::HostPacket{}}, "host exchange address or length is not encodable", "HostPacket"},
  };
  // Both expectations are non-fatal, so a wrong message does not hide a wrong debug string in the
  // same case.
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.message(), c.display);
    EXPECT_EQ(c.error.debug_string(), c.debug);
  }
}

// Each failure's text, written out once more: a changed or mistyped text
// fails here rather than in a user's log.
TEST(ScheduleFailure, EveryFailureHasItsOwnFixedText) {
  using F = ScheduleFailure;
  // Each pair maps a failure to its text without the prefix. The expected message and debug string
  // are built from this text below.
  const std::pair<F, std::string_view> texts[] = {
      {F::SenderDelay, "sender delay"},
      {F::MulticastStartCycle, "multicast start cycle"},
      {F::MulticastReceiveCycle, "multicast receive cycle"},
      {F::PairedSourceTiming, "paired source timing"},
      {F::PairedReceiveCoincidentControls, "paired receive coincident controls"},
      {F::PairedReceiveHorizonOverflow, "paired receive horizon overflow"},
      {F::PairedReceiveRowCapacity, "paired receive row capacity"},
      {F::SendControl, "send control"},
      {F::SenderPayload, "sender payload"},
      {F::PointReceiverPatchIndex, "point receiver patch index"},
      {F::SenderRowEntry, "sender row entry"},
      {F::SenderRowReturn, "sender row return"},
      {F::SenderEventHorizonOverflow, "sender event horizon overflow"},
      {F::ReceiveRowEntry, "receive row entry"},
      {F::ReceiveRowReturn, "receive row return"},
      {F::ReceiveEventHorizonOverflow, "receive event horizon overflow"},
      {F::TruncatedSendpicpPayload, "truncated SENDPICP payload"},
      {F::MultipleReceiveSources, "multiple receive sources"},
      {F::MultipleReceiveTeardowns, "multiple receive teardowns"},
      {F::MultipleReceivePointers, "multiple receive pointers"},
      {F::MultiplePairedFormatStarts, "multiple paired format starts"},
      {F::MultiplePairedFormatEnds, "multiple paired format ends"},
      {F::PairedReceiveFormatValue, "paired receive format value"},
      {F::IncompletePairedReceiveFormat, "incomplete paired receive format"},
      {F::IncompleteOrdinaryReceiveMux, "incomplete ordinary receive mux"},
      {F::ReceiveOffsetOverflow, "receive offset overflow"},
      {F::ReceiveSourceTiming, "receive source timing"},
      {F::ReceiveSourceTimingOverflow, "receive source timing overflow"},
      {F::ReceivePointerEvent, "receive pointer event"},
      {F::ReceivePayloadTimingOverflow, "receive payload timing overflow"},
      {F::IncompatibleSimultaneousReceiveControls, "incompatible simultaneous receive controls"},
      {F::SendpicpPicControl, "SENDPICP PIC control"},
      {F::SendpicpXpicControl, "SENDPICP XPIC control"},
      {F::ReceiveEventOrder, "receive event order"},
      {F::ReceiveControlIssueInterval, "receive control issue interval"},
      {F::ReceiveTimedEvent, "receive timed event"},
      {F::PicDelayAdvanceOverflow, "PIC delay advance overflow"},
      {F::XpicDelayAdvanceOverflow, "XPIC delay advance overflow"},
      {F::ReceiveControlAtPhaseEntry, "receive control at phase entry"},
      {F::PlanDelayOrder, "plan delay order"},
      {F::SendpicpInstructionAlignment, "SENDPICP instruction alignment"},
      {F::ReceiveControlOrder, "receive control order"},
      {F::EmptySendpicpInterval, "empty SENDPICP interval"},
      {F::SenderPayloadOverflow, "sender payload overflow"},
      {F::UnencodableInitialSendControl, "unencodable initial send control"},
      {F::InitialSendSize, "initial send size"},
      {F::MultipleInitialSends, "multiple initial sends"},
      {F::SendControlAtPhaseEntry, "send control at phase entry"},
      {F::SendControlOrder, "send control order"},
      {F::SendControlBeyondPayload, "send control beyond payload"},
      {F::EmptyReceiveControlContinuation, "empty receive-control continuation"},
      {F::SendpicpSourceOverflow, "SENDPICP source overflow"},
      {F::SendpicpOperand, "SENDPICP operand"},
      {F::SendpicpEventTime, "SENDPICP event time"},
      {F::SenderPayloadHorizon, "sender payload horizon"},
      {F::ReceiverRowCount, "receiver row count"},
      {F::OverlappingOutgoingMessages, "overlapping outgoing messages"},
      {F::ReceiveAddressOverflow, "receive address overflow"},
      {F::OverlappingReceiveStreams, "overlapping receive streams"},
      {F::SendOffsetOverflow, "send offset overflow"},
      {F::SendOffsetOrder, "send offset order"},
      {F::DiagnosticEventHorizonOverflow, "diagnostic event horizon overflow"},
      {F::DiagnosticRowAddressOverflow, "diagnostic row address overflow"},
      {F::EncodedTileHorizonMismatch, "encoded tile horizon mismatch"},
      {F::UnknownEncodedExchangeInstruction, "unknown encoded exchange instruction"},
      {F::EncodedIncomingControlMismatch, "encoded incoming-control mismatch"},
      {F::EncodedSenderIntervalMismatch, "encoded sender interval mismatch"},
      {F::UnexpectedEncodedOutgoingInterval, "unexpected encoded outgoing interval"},
  };
  // Every enumerator is listed: the values that name one are exactly as many.
  std::size_t named = 0;
  // Counts the values 0 through 255 for which schedule_failure_text gives a non-empty text. If a
  // failure in that range gets a text but no entry here, the count and the table size differ.
  for (unsigned value = 0; value <= 0xff; ++value) {
    if (!tarn_exchange::schedule_failure_text(static_cast<F>(value)).empty()) ++named;
  }
  // std::size gives the number of entries in the table, so this compares named values with listed
  // failures one for one.
  EXPECT_EQ(named, std::size(texts));

  // Holds every text seen so far, to catch duplicates across the whole table.
  std::set<std::string_view> seen;
  for (const auto& [failure, text] : texts) {
    // Labels any failure below with the text of the current entry, so a mismatch names its
    // failure.
    SCOPED_TRACE(text);
    const ExchangeError error = tarn_exchange::schedule_error(failure);
    // Display form: a fixed prefix followed by the failure's text.
    EXPECT_EQ(error.message(), "exchange schedule is not encodable: " + std::string(text));
    // Debug form: the text in double quotes inside Schedule(...), as in the first test.
    EXPECT_EQ(error.debug_string(), "Schedule(\"" + std::string(text) + "\")");
    // set::insert reports false in .second when the text is already present, so a repeated text
    // fails here.
    EXPECT_TRUE(seen.insert(text).second) << "two failures share this text";
  }
}

// Two schedule errors are equal only when their failures match. is_schedule is false for a
// different failure and false for a non-schedule error such as the one from count_error.
TEST(ScheduleFailure, SchedulesCompareByFailure) {
  const auto error = tarn_exchange::schedule_error(ScheduleFailure::SendpicpInstructionAlignment);
  EXPECT_TRUE(error.is_schedule(ScheduleFailure::SendpicpInstructionAlignment));
  EXPECT_FALSE(error.is_schedule(ScheduleFailure::SenderPayloadOverflow));
  EXPECT_FALSE(tarn_exchange::count_error(3).is_schedule(ScheduleFailure::SendpicpInstructionAlignment));
  EXPECT_EQ(error, tarn_exchange::schedule_error(ScheduleFailure::SendpicpInstructionAlignment));
  EXPECT_NE(error, tarn_exchange::schedule_error(ScheduleFailure::SenderPayloadOverflow));
  // schedule_failure's error() must compare equal to schedule_error for the same failure.
  const auto failure = tarn_exchange::schedule_failure(ScheduleFailure::ReceiveOffsetOverflow);
  EXPECT_EQ(failure.error(), tarn_exchange::schedule_error(ScheduleFailure::ReceiveOffsetOverflow));
}

}  // namespace
