/*
 * Reads cycle timing out of sender and receiver rows and shifts a receiver's timing into a placed
 * window on a tile. Each row starts with an entry word and its body runs up to the first Return.
 * The body is walked with a running counter from `base`, each word adding word_cycles through
 * checked_add, so overflow becomes a schedule failure. MulticastPlan::prepare reads every row at
 * base 0. scheduled_receive_window then adds the placement offset and drops controls the tile's
 * receive state makes redundant.
 */
#include "exchange/timing.h"

#include <utility>

namespace tarn_exchange {
namespace {

// Index of the row's Return among words 1 to 8.
[[nodiscard]] std::optional<std::size_t> return_index(const Row& row) {
  // The search starts at 1 because word 0 is the entry word; the first Return found ends the body.
  for (std::size_t i = 1; i < row.size(); ++i) {
    if (row[i] == kReturnWord) return i;
  }
  return std::nullopt;
}

}  // namespace

std::expected<SenderRowTiming, ExchangeError> sender_row_timing(const Row& row, std::uint32_t base) {
  if (row[0] != kEntryWord) return schedule_failure(ScheduleFailure::SenderRowEntry);
  const auto ret = return_index(row);
  if (!ret) return schedule_failure(ScheduleFailure::SenderRowReturn);

  // `counter` is the cycle at which the current word starts; after the loop it is the end of the
  // last body word.
  std::uint32_t counter = base;
  std::optional<std::uint32_t> send_start;
  std::uint32_t send_end = 0;
  for (std::size_t i = 1; i < *ret; ++i) {
    const std::uint32_t word = row[i];
    const bool payload = is_explicit_send(word) || is_offset_send(word);
    // Start is taken before the word's cycles are added and end after. Example: base 10, a 2-cycle
    // plain word then a 3-cycle send gives start 12, end 15.
    if (payload && !send_start) send_start = counter;
    if (!checked_add(counter, word_cycles(word), counter)) {
      return schedule_failure(ScheduleFailure::SenderEventHorizonOverflow);
    }
    if (payload) send_end = counter;
  }
  // A body with no explicit or offset send word fails.
  if (!send_start) return schedule_failure(ScheduleFailure::SenderPayload);
  return SenderRowTiming{*send_start, send_end, counter};
}

std::expected<ReceiveRowTiming, ExchangeError> receive_row_timing(const Row& row, std::uint32_t base) {
  if (row[0] != kEntryWord) return schedule_failure(ScheduleFailure::ReceiveRowEntry);
  const auto ret = return_index(row);
  if (!ret) return schedule_failure(ScheduleFailure::ReceiveRowReturn);

  ReceiveRowTiming timing;
  std::uint32_t counter = base;
  std::size_t i = 1;
  while (i < *ret) {
    const std::uint32_t word = row[i];
    const WordKind kind = classify_word(word);
    if (kind == WordKind::PicControl || kind == WordKind::XpicControl) {
      // A lone control takes effect when its word finishes, so the counter is advanced before the
      // event is recorded.
      if (!checked_add(counter, word_cycles(word), counter)) {
        return schedule_failure(ScheduleFailure::ReceiveEventHorizonOverflow);
      }
      timing.events.push_back({counter, word, control_word_kind(word)});
      ++i;
    } else if (kind == WordKind::PicPair) {
      // Both controls of a SENDPICP take effect one cycle after it starts.
      if (i + 1 >= *ret) return schedule_failure(ScheduleFailure::TruncatedSendpicpPayload);
      // The pair is split into two single-control words, read like lone controls. The xpic comes
      // from the second word's bits above 18. The pic comes from that word's low 18 bits, with one
      // bit taken from the first word.
      const std::uint32_t second = row[i + 1];
      std::uint32_t at = 0;
      if (!checked_add(counter, 1, at)) return schedule_failure(ScheduleFailure::ReceiveEventHorizonOverflow);
      const std::uint32_t xpic = 0x64000000u | (second >> 18);
      const std::uint32_t pic = 0x60000000u | ((word >> 9) & 0x40000u) | (second & 0x3ffffu);
      timing.events.push_back({at, xpic, xpic_value_kind(second >> 18)});
      // A flag bit in the first word decides whether the pic control is a paired format or a
      // pointer.
      timing.events.push_back(
          {at, pic, (word & 0x8000000u) != 0 ? ReceiveEventKind::PairedFormat : ReceiveEventKind::Pointer});
      if (!checked_add(counter, word_cycles(word), counter)) {
        return schedule_failure(ScheduleFailure::ReceiveEventHorizonOverflow);
      }
      // Both words of the pair are consumed.
      i += 2;
    } else {
      // Other words only take time.
      if (!checked_add(counter, word_cycles(word), counter)) {
        return schedule_failure(ScheduleFailure::ReceiveEventHorizonOverflow);
      }
      ++i;
    }
  }
  timing.end = counter;

  // A second pass over the collected controls, where each role may be set once. Ordinary and
  // paired kinds of the same role count together, so a duplicate fails.
  for (const ReceiveEvent& event : timing.events) {
    switch (event.kind) {
      case ReceiveEventKind::Source:
      case ReceiveEventKind::PairedSource:
        if (timing.source) return schedule_failure(ScheduleFailure::MultipleReceiveSources);
        timing.source = event.cycle;
        break;
      case ReceiveEventKind::Teardown:
      case ReceiveEventKind::PairedTeardown:
        if (timing.teardown) return schedule_failure(ScheduleFailure::MultipleReceiveTeardowns);
        timing.teardown = event.cycle;
        break;
      case ReceiveEventKind::PairedPointer:
      case ReceiveEventKind::Pointer:
        if (timing.pointer) return schedule_failure(ScheduleFailure::MultipleReceivePointers);
        timing.pointer = event.cycle;
        // Shifting left 2 and masking keeps 18 bits of word index as a byte address, so a value of
        // 5 gives byte 20.
        timing.address = (event.word << 2) & 0xffffcu;
        break;
      case ReceiveEventKind::PairedFormat: {
        const std::uint32_t value = event.word & 0x3ffffu;
        // Values 1 or 2 start a paired format and 0 ends it; any other value fails.
        if (value == 1 || value == 2) {
          if (timing.format_start) return schedule_failure(ScheduleFailure::MultiplePairedFormatStarts);
          timing.format_start = event.cycle;
        } else if (value == 0) {
          if (timing.format_end) return schedule_failure(ScheduleFailure::MultiplePairedFormatEnds);
          timing.format_end = event.cycle;
        } else {
          return schedule_failure(ScheduleFailure::PairedReceiveFormatValue);
        }
        break;
      }
    }
  }

  // A paired row needs both format start and end, and its Pointer controls are relabelled
  // PairedPointer. An ordinary row must have a source and a teardown and no paired source or
  // teardown.
  if (timing.format_start) {
    if (!timing.format_end) return schedule_failure(ScheduleFailure::IncompletePairedReceiveFormat);
    for (ReceiveEvent& event : timing.events) {
      if (event.kind == ReceiveEventKind::Pointer) event.kind = ReceiveEventKind::PairedPointer;
    }
    timing.paired = true;
  } else {
    for (const ReceiveEvent& event : timing.events) {
      if (event.kind == ReceiveEventKind::PairedSource || event.kind == ReceiveEventKind::PairedTeardown) {
        return schedule_failure(ScheduleFailure::IncompletePairedReceiveFormat);
      }
    }
    if (!timing.source || !timing.teardown) return schedule_failure(ScheduleFailure::IncompleteOrdinaryReceiveMux);
    timing.paired = false;
  }
  return timing;
}

namespace {

// The timings of the plan's rows, without the rows.
[[nodiscard]] std::expected<PreparedTransfer, ExchangeError> timings_of(const MulticastPlan& plan) {
  // Rows are read at base 0, so every cycle is relative to the placement offset added later.
  const auto sender_timing = sender_row_timing(plan.sender, 0);
  if (!sender_timing) return std::unexpected(sender_timing.error());
  PreparedTransfer prepared;
  prepared.send_start = sender_timing->send_start;
  prepared.send_end = sender_timing->send_end;
  prepared.end = sender_timing->end;
  prepared.receivers.reserve(plan.receivers.size());
  for (const Row& row : plan.receivers) {
    auto timing = receive_row_timing(row, 0);
    if (!timing) return std::unexpected(timing.error());
    prepared.receivers.push_back(*timing);
  }
  return prepared;
}

}  // namespace

std::expected<PreparedTransfer, ExchangeError> MulticastPlan::prepare() const& {
  auto prepared = timings_of(*this);
  // The lvalue overload copies the plan and the rvalue one moves it, each only on success and
  // after the timings were read.
  if (prepared) prepared->plan = *this;
  return prepared;
}

std::expected<PreparedTransfer, ExchangeError> MulticastPlan::prepare() && {
  auto prepared = timings_of(*this);
  if (prepared) prepared->plan = std::move(*this);
  return prepared;
}

std::expected<ScheduledReceiverWindow, ExchangeError> scheduled_receive_window(
    const ReceiveRowTiming& row, std::uint32_t offset, std::uint32_t count,
    const std::optional<TileReceiveState>& state) {
  ScheduledReceiverWindow window;
  // Events are shifted on a copy, leaving `row` reusable for other offsets.
  RowEvents shifted = row.events;
  for (ReceiveEvent& event : shifted) {
    if (!checked_add(event.cycle, offset, event.cycle)) return schedule_failure(ScheduleFailure::ReceiveOffsetOverflow);
  }
  // The lambda leaves `out` unset for an unset input and returns false only on overflow.
  const auto shift = [offset](std::optional<std::uint32_t> cycle, std::optional<std::uint32_t>& out) {
    if (!cycle) return true;
    std::uint32_t moved = 0;
    if (!checked_add(*cycle, offset, moved)) return false;
    out = moved;
    return true;
  };
  std::optional<std::uint32_t> teardown;
  std::optional<std::uint32_t> source;
  std::optional<std::uint32_t> format_start;
  std::optional<std::uint32_t> format_end;
  std::optional<std::uint32_t> pointer;
  std::uint32_t row_end = 0;
  if (!shift(row.teardown, teardown) || !shift(row.source, source) || !shift(row.format_start, format_start) ||
      !shift(row.format_end, format_end) || !shift(row.pointer, pointer) || !checked_add(row.end, offset, row_end)) {
    return schedule_failure(ScheduleFailure::ReceiveOffsetOverflow);
  }

  // A paired partner row selects no source; its format start stands in.
  if (source) {
    window.source = *source;
  } else if (format_start) {
    window.source = *format_start;
  } else {
    return schedule_failure(ScheduleFailure::ReceiveSourceTiming);
  }
  // Example: source at 40 with count 16 gives source_end 56.
  if (!checked_add(window.source, count, window.source_end)) {
    return schedule_failure(ScheduleFailure::ReceiveSourceTimingOverflow);
  }

  // Format is reused only when the tile's last format value equals this start's value and its last
  // format end is exactly this start cycle.
  if (format_start && state) {
    for (const ReceiveEvent& event : shifted) {
      if (event.kind == ReceiveEventKind::PairedFormat && event.cycle == *format_start) {
        window.reuses_format = state->format == (event.word & 0x3ffffu) && state->format_end == *format_start;
        break;
      }
    }
  }
  // Data that lands right after the previous receive needs no new pointer.
  const bool reuses_pointer = !row.paired && state && !state->paired && row.address == state->next_address;

  // A pointer control is required even when it is later skipped as reused.
  if (!pointer) return schedule_failure(ScheduleFailure::ReceivePointerEvent);
  window.pointer = *pointer;
  if (!checked_add(window.pointer, count, window.pointer_end)) {
    return schedule_failure(ScheduleFailure::ReceivePayloadTimingOverflow);
  }
  // Example: row end 50, source_end 56, pointer_end 58 gives a window end of 58.
  const std::uint32_t data_end = std::max(window.source_end, window.pointer_end);
  window.end = std::max(row_end, data_end);

  for (ReceiveEvent event : shifted) {
    // The teardown is moved from its row cycle to source_end, when the source's count of elements
    // is over.
    if (event.kind == ReceiveEventKind::Teardown) event.cycle = window.source_end;
    if (reuses_pointer && event.kind == ReceiveEventKind::Pointer) continue;
    if (window.reuses_format && event.kind == ReceiveEventKind::PairedFormat && event.cycle == *format_start) {
      continue;
    }
    window.events.push_back(event);
  }
  // Stability keeps row order among equal cycles, matching the schedule's rule that equal cycles
  // stay in insertion order.
  for (std::size_t i = 1; i < window.events.size(); ++i) {  // stable insertion sort by cycle
    const ReceiveEvent moving = window.events[i];
    std::size_t j = i;
    while (j > 0 && window.events[j - 1].cycle > moving.cycle) {
      window.events[j] = window.events[j - 1];
      --j;
    }
    window.events[j] = moving;
  }
  // Each run of equal cycles may hold at most two controls, and a pair only if may_share_cycle
  // allows their kinds.
  for (std::size_t i = 0; i < window.events.size();) {
    std::size_t j = i + 1;
    while (j < window.events.size() && window.events[j].cycle == window.events[i].cycle) ++j;
    if (j - i > 2 || (j - i == 2 && !may_share_cycle(window.events[i].kind, window.events[i + 1].kind))) {
      return schedule_failure(ScheduleFailure::IncompatibleSimultaneousReceiveControls);
    }
    i = j;
  }
  window.address = row.address;
  return window;
}

}  // namespace tarn_exchange
