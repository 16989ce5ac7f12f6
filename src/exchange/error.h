// ExchangeError: the error value of the exchange-fabric library.
//
// Topology and route builders, the timing model, the instruction-word
// emitters, the encoder, the decoder and the phase program builder all return
// it. Each variant has a fixed display text. A `Schedule` error names one of a
// fixed set of failures, each with one static text kept in the table below;
// callers test the failure, not its spelling (the scheduler's alignment retry
// looks for ScheduleFailure::SendpicpInstructionAlignment). No variant has an
// underlying cause.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

namespace tarn_exchange {

// Largest payload of one transfer, in 32-bit words.
inline constexpr std::uint32_t kMaximumExchangeCount = 4148;

// Why a schedule cannot be encoded: one enumerator per fixed text. Grouped by
// the unit that raises it first; some are raised by several units.
enum class ScheduleFailure : std::uint8_t {
  // Routes and rows (exchange/topology.h).
  SenderDelay,
  MulticastStartCycle,
  MulticastReceiveCycle,
  PairedSourceTiming,
  PairedReceiveCoincidentControls,
  PairedReceiveHorizonOverflow,
  PairedReceiveRowCapacity,
  SendControl,
  SenderPayload,
  PointReceiverPatchIndex,
  // The timing model (exchange/timing.h).
  SenderRowEntry,
  SenderRowReturn,
  SenderEventHorizonOverflow,
  ReceiveRowEntry,
  ReceiveRowReturn,
  ReceiveEventHorizonOverflow,
  TruncatedSendpicpPayload,
  MultipleReceiveSources,
  MultipleReceiveTeardowns,
  MultipleReceivePointers,
  MultiplePairedFormatStarts,
  MultiplePairedFormatEnds,
  PairedReceiveFormatValue,
  IncompletePairedReceiveFormat,
  IncompleteOrdinaryReceiveMux,
  ReceiveOffsetOverflow,
  ReceiveSourceTiming,
  ReceiveSourceTimingOverflow,
  ReceivePointerEvent,
  ReceivePayloadTimingOverflow,
  IncompatibleSimultaneousReceiveControls,
  // Receive-control records (exchange/words.h).
  SendpicpPicControl,
  SendpicpXpicControl,
  ReceiveEventOrder,
  ReceiveControlIssueInterval,
  ReceiveTimedEvent,
  PicDelayAdvanceOverflow,
  XpicDelayAdvanceOverflow,
  ReceiveControlAtPhaseEntry,
  PlanDelayOrder,
  SendpicpInstructionAlignment,
  ReceiveControlOrder,
  EmptySendpicpInterval,
  // The encoder (exchange/encoding.h).
  SenderPayloadOverflow,
  UnencodableInitialSendControl,
  InitialSendSize,
  MultipleInitialSends,
  SendControlAtPhaseEntry,
  SendControlOrder,
  SendControlBeyondPayload,
  EmptyReceiveControlContinuation,
  SendpicpSourceOverflow,
  SendpicpOperand,
  SendpicpEventTime,
  SenderPayloadHorizon,
  // The phase program builder (exchange/builder.h).
  ReceiverRowCount,
  OverlappingOutgoingMessages,
  ReceiveAddressOverflow,
  OverlappingReceiveStreams,
  SendOffsetOverflow,
  SendOffsetOrder,
  // The decoder and program validation (exchange/diagnostic.h).
  DiagnosticEventHorizonOverflow,
  DiagnosticRowAddressOverflow,
  EncodedTileHorizonMismatch,
  UnknownEncodedExchangeInstruction,
  EncodedIncomingControlMismatch,
  EncodedSenderIntervalMismatch,
  UnexpectedEncodedOutgoingInterval,
};

// The fixed text of a failure, for example "SENDPICP instruction alignment";
// empty for a value that names no enumerator. The one home of these texts.
[[nodiscard]] constexpr std::string_view schedule_failure_text(ScheduleFailure failure) noexcept {
  using F = ScheduleFailure;
  // No default: the compiler reports an enumerator left without its text.
  switch (failure) {
    // Routes and rows (exchange/topology.h).
    case F::SenderDelay: return "sender delay";
    case F::MulticastStartCycle: return "multicast start cycle";
    case F::MulticastReceiveCycle: return "multicast receive cycle";
    case F::PairedSourceTiming: return "paired source timing";
    case F::PairedReceiveCoincidentControls: return "paired receive coincident controls";
    case F::PairedReceiveHorizonOverflow: return "paired receive horizon overflow";
    case F::PairedReceiveRowCapacity: return "paired receive row capacity";
    case F::SendControl: return "send control";
    case F::SenderPayload: return "sender payload";
    case F::PointReceiverPatchIndex: return "point receiver patch index";
    // The timing model (exchange/timing.h).
    case F::SenderRowEntry: return "sender row entry";
    case F::SenderRowReturn: return "sender row return";
    case F::SenderEventHorizonOverflow: return "sender event horizon overflow";
    case F::ReceiveRowEntry: return "receive row entry";
    case F::ReceiveRowReturn: return "receive row return";
    case F::ReceiveEventHorizonOverflow: return "receive event horizon overflow";
    case F::TruncatedSendpicpPayload: return "truncated SENDPICP payload";
    case F::MultipleReceiveSources: return "multiple receive sources";
    case F::MultipleReceiveTeardowns: return "multiple receive teardowns";
    case F::MultipleReceivePointers: return "multiple receive pointers";
    case F::MultiplePairedFormatStarts: return "multiple paired format starts";
    case F::MultiplePairedFormatEnds: return "multiple paired format ends";
    case F::PairedReceiveFormatValue: return "paired receive format value";
    case F::IncompletePairedReceiveFormat: return "incomplete paired receive format";
    case F::IncompleteOrdinaryReceiveMux: return "incomplete ordinary receive mux";
    case F::ReceiveOffsetOverflow: return "receive offset overflow";
    case F::ReceiveSourceTiming: return "receive source timing";
    case F::ReceiveSourceTimingOverflow: return "receive source timing overflow";
    case F::ReceivePointerEvent: return "receive pointer event";
    case F::ReceivePayloadTimingOverflow: return "receive payload timing overflow";
    case F::IncompatibleSimultaneousReceiveControls: return "incompatible simultaneous receive controls";
    // Receive-control records (exchange/words.h).
    case F::SendpicpPicControl: return "SENDPICP PIC control";
    case F::SendpicpXpicControl: return "SENDPICP XPIC control";
    case F::ReceiveEventOrder: return "receive event order";
    case F::ReceiveControlIssueInterval: return "receive control issue interval";
    case F::ReceiveTimedEvent: return "receive timed event";
    case F::PicDelayAdvanceOverflow: return "PIC delay advance overflow";
    case F::XpicDelayAdvanceOverflow: return "XPIC delay advance overflow";
    case F::ReceiveControlAtPhaseEntry: return "receive control at phase entry";
    case F::PlanDelayOrder: return "plan delay order";
    case F::SendpicpInstructionAlignment: return "SENDPICP instruction alignment";
    case F::ReceiveControlOrder: return "receive control order";
    case F::EmptySendpicpInterval: return "empty SENDPICP interval";
    // The encoder (exchange/encoding.h).
    case F::SenderPayloadOverflow: return "sender payload overflow";
    case F::UnencodableInitialSendControl: return "unencodable initial send control";
    case F::InitialSendSize: return "initial send size";
    case F::MultipleInitialSends: return "multiple initial sends";
    case F::SendControlAtPhaseEntry: return "send control at phase entry";
    case F::SendControlOrder: return "send control order";
    case F::SendControlBeyondPayload: return "send control beyond payload";
    case F::EmptyReceiveControlContinuation: return "empty receive-control continuation";
    case F::SendpicpSourceOverflow: return "SENDPICP source overflow";
    case F::SendpicpOperand: return "SENDPICP operand";
    case F::SendpicpEventTime: return "SENDPICP event time";
    case F::SenderPayloadHorizon: return "sender payload horizon";
    // The phase program builder (exchange/builder.h).
    case F::ReceiverRowCount: return "receiver row count";
    case F::OverlappingOutgoingMessages: return "overlapping outgoing messages";
    case F::ReceiveAddressOverflow: return "receive address overflow";
    case F::OverlappingReceiveStreams: return "overlapping receive streams";
    case F::SendOffsetOverflow: return "send offset overflow";
    case F::SendOffsetOrder: return "send offset order";
    // The decoder and program validation (exchange/diagnostic.h).
    case F::DiagnosticEventHorizonOverflow: return "diagnostic event horizon overflow";
    case F::DiagnosticRowAddressOverflow: return "diagnostic row address overflow";
    case F::EncodedTileHorizonMismatch: return "encoded tile horizon mismatch";
    case F::UnknownEncodedExchangeInstruction: return "unknown encoded exchange instruction";
    case F::EncodedIncomingControlMismatch: return "encoded incoming-control mismatch";
    case F::EncodedSenderIntervalMismatch: return "encoded sender interval mismatch";
    case F::UnexpectedEncodedOutgoingInterval: return "unexpected encoded outgoing interval";
  }
  return {};
}

struct ExchangeError {
  struct ValidationBudgetExceeded {
    friend bool operator==(const ValidationBudgetExceeded&, const ValidationBudgetExceeded&) = default;
  };
  struct Tile {
    std::uint16_t tile;
    friend bool operator==(const Tile&, const Tile&) = default;
  };
  struct DuplicateTile {
    friend bool operator==(const DuplicateTile&, const DuplicateTile&) = default;
  };
  struct Count {
    std::uint32_t count;
    friend bool operator==(const Count&, const Count&) = default;
  };
  struct ReceiverSet {
    friend bool operator==(const ReceiverSet&, const ReceiverSet&) = default;
  };
  struct Schedule {
    ScheduleFailure failure;
    [[nodiscard]] constexpr std::string_view message() const noexcept { return schedule_failure_text(failure); }
    friend bool operator==(const Schedule&, const Schedule&) = default;
  };
  struct PlanOffsetRange {
    std::uint32_t cycles;
    std::uint32_t maximum;
    friend bool operator==(const PlanOffsetRange&, const PlanOffsetRange&) = default;
  };
  struct Address {
    std::uint32_t address;
    friend bool operator==(const Address&, const Address&) = default;
  };
  struct HostPacket {
    friend bool operator==(const HostPacket&, const HostPacket&) = default;
  };

  using Variant = std::variant<ValidationBudgetExceeded, Tile, DuplicateTile, Count, ReceiverSet,
                               Schedule, PlanOffsetRange, Address, HostPacket>;
  Variant value;

  // The display text, for example "exchange count 4149 is outside 1..=4148".
  [[nodiscard]] std::string message() const;
  // The variant name and its payload, for example `Count(4149)`.
  [[nodiscard]] std::string debug_string() const;

  // True for a `Schedule` error of exactly this failure.
  [[nodiscard]] bool is_schedule(ScheduleFailure failure) const noexcept;

  friend bool operator==(const ExchangeError&, const ExchangeError&) = default;
};

// Constructors that read like the variants they make.
[[nodiscard]] inline ExchangeError validation_budget_exceeded() { return {ExchangeError::ValidationBudgetExceeded{}}; }
[[nodiscard]] inline ExchangeError tile_error(std::uint16_t tile) { return {ExchangeError::Tile{tile}}; }
[[nodiscard]] inline ExchangeError duplicate_tile_error() { return {ExchangeError::DuplicateTile{}}; }
[[nodiscard]] inline ExchangeError count_error(std::uint32_t count) { return {ExchangeError::Count{count}}; }
[[nodiscard]] inline ExchangeError receiver_set_error() { return {ExchangeError::ReceiverSet{}}; }
[[nodiscard]] inline ExchangeError schedule_error(ScheduleFailure failure) {
  return {ExchangeError::Schedule{failure}};
}
[[nodiscard]] inline ExchangeError address_error(std::uint32_t address) { return {ExchangeError::Address{address}}; }

// A `Schedule` failure ready to return from a function giving std::expected.
[[nodiscard]] inline std::unexpected<ExchangeError> schedule_failure(ScheduleFailure failure) {
  return std::unexpected(schedule_error(failure));
}

// a + b into `sum`; false when the sum does not fit in 32 bits. Cycle
// arithmetic never wraps silently.
[[nodiscard]] inline bool checked_add(std::uint32_t a, std::uint32_t b, std::uint32_t& sum) {
  return !__builtin_add_overflow(a, b, &sum);
}

}  // namespace tarn_exchange
