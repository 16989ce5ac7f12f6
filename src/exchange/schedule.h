// A tile's exchange plan for one phase in schedule form, and its encoding.
//
// TileProgramSchedule holds the placed sender rows and the timed receive
// controls of one tile, ordered by time, on copy-on-write sequences so that
// the phase program builder can copy whole schedules for every placement it
// tries. The encoding of a schedule is cached on it as a shared, immutable
// value: copies share it, and filling the cache of one copy never changes
// what another copy sees.
//
// The rows, the controls and the horizon change only through the schedule's
// own mutators, which keep the cache right: the first change after an
// encoding keeps that encoding as the one to resume from, and each change
// lowers the count of leading rows or controls it leaves untouched.
// Re-encoding then resumes from the last checkpoint that the changes cannot
// have affected. `receive_state` and `busy_until` are not encoded and are
// plain members. With expensive checks compiled in (exchange/checks.h), every
// cached or resumed encoding is compared with a fresh full one.
//
// encoded() is const but fills this object's (mutable) cache slot, so it must
// not run on one object from two threads at once; copies have their own
// slots and may be used from different threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>

#include "exchange/chunked.h"
#include "exchange/error.h"
#include "exchange/timing.h"
#include "exchange/words.h"

namespace tarn_exchange {

namespace encoding {

// A resume point of an encoding: one after every sender row and one after
// every few receive event groups, in program order.
// Counts are u32: a tile's program is far shorter than 2^32 words, and every
// re-encoding copies the last chunk of checkpoints, so their size matters.
struct Checkpoint {
  bool pair = false;                 // follows a group of two events (a SENDPICP)
  std::uint32_t limit = 0;           // for a pair: the interval limit that fixed the SENDPICP length; else 0
  std::uint32_t sender_rows = 0;     // sender rows fully encoded before this point
  std::uint32_t receive_events = 0;  // receive events consumed before this point
  std::uint32_t words = 0;           // program length at this point
  std::uint32_t cycle = 0;           // current cycle at this point
  friend bool operator==(const Checkpoint&, const Checkpoint&) = default;
};

// An encoded program with its resume points. Shared between schedules as an
// immutable value: never changed once built.
struct EncodedSchedule {
  Chunked<std::uint32_t> words;     // the program, ending with Return
  Chunked<Checkpoint> checkpoints;  // resume points in program order
};

}  // namespace encoding

class TileProgramSchedule {
 public:
  using Encoding = std::shared_ptr<const encoding::EncodedSchedule>;

  [[nodiscard]] const Chunked<ScheduledSenderRow>& senders() const noexcept { return senders_; }
  [[nodiscard]] const Chunked<ReceiveEvent>& receives() const noexcept { return receives_; }
  // The program runs up to this cycle; 0 for an idle tile.
  [[nodiscard]] std::uint32_t horizon() const noexcept { return horizon_; }
  // The latest control and the latest row, copied out of the sequences: the
  // offset search asks first whether a transfer comes after everything, and
  // this answers without reaching into the sequences' chunks.
  [[nodiscard]] std::optional<std::uint32_t> last_receive_cycle() const noexcept { return last_receive_cycle_; }
  struct RowSpan {
    std::uint32_t start = 0;
    std::uint32_t end = 0;
  };
  [[nodiscard]] std::optional<RowSpan> last_sender() const noexcept { return last_sender_; }

  // Changes. Rows are kept ordered by start and never overlapping, controls
  // ordered by cycle with equal cycles in insertion order; the writer keeps
  // that order (the encoder refuses a schedule out of order).
  void insert_sender(std::size_t index, const ScheduledSenderRow& row);
  void push_sender(const ScheduledSenderRow& row) { insert_sender(senders_.len(), row); }
  void replace_sender(std::size_t index, const ScheduledSenderRow& row);
  void remove_sender(std::size_t index);
  void insert_receive(std::size_t index, const ReceiveEvent& event);
  void push_receive(const ReceiveEvent& event) { insert_receive(receives_.len(), event); }
  void remove_receive(std::size_t index);
  void set_horizon(std::uint32_t horizon);

  // The encoding of the schedule: the cache when set, otherwise built (from
  // the previous encoding where it still applies), stored and returned. On
  // failure the cache stays empty.
  [[nodiscard]] std::expected<Encoding, ExchangeError> encoded() const;

  // The encoding cached since the last change; empty until encoded.
  [[nodiscard]] const Encoding& cached_encoding() const noexcept { return cache_; }
  // The last encoding made before the changes since, and how many leading
  // rows and controls are unchanged since it was made.
  [[nodiscard]] const Encoding& previous_encoding() const noexcept { return previous_; }
  [[nodiscard]] std::size_t unchanged_senders() const noexcept { return unchanged_senders_; }
  [[nodiscard]] std::size_t unchanged_receives() const noexcept { return unchanged_receives_; }
  // Drops the previous encoding once the schedule has one of its own, which
  // any later encoding resumes from instead.
  void release_previous_encoding() noexcept;

  // How the encoding cache stands: taken before a change that is undone
  // later, and put back once the rows and controls are as they were.
  struct CacheState {
    Encoding cache;
    Encoding previous;
    std::size_t unchanged_senders = 0;
    std::size_t unchanged_receives = 0;
  };
  [[nodiscard]] CacheState cache_state() const { return {cache_, previous_, unchanged_senders_, unchanged_receives_}; }
  // Requires the rows and controls to be those `state` was taken with.
  void restore_cache_state(CacheState state) noexcept;
  // Caches `encoding`, which must be this schedule's encoding (an earlier
  // encoding of the same rows, controls and horizon): it is not built again.
  void adopt_encoding(Encoding encoding) noexcept { cache_ = std::move(encoding); }

  std::optional<TileReceiveState> receive_state;
  std::uint32_t busy_until = 0;  // lent as a paired partner until this cycle

 private:
  // The first change after an encoding keeps it to resume from; every row
  // and control is unchanged so far. Nothing happens without a cache.
  void begin_change();
  void sender_changed_at(std::size_t index);
  void receive_changed_at(std::size_t index);

  // Sets last_sender_ and last_receive_cycle_ from the sequences.
  void senders_changed();
  void receives_changed();

  Chunked<ScheduledSenderRow> senders_;
  Chunked<ReceiveEvent> receives_;
  std::optional<RowSpan> last_sender_;
  std::optional<std::uint32_t> last_receive_cycle_;
  std::uint32_t horizon_ = 0;
  mutable Encoding cache_;
  Encoding previous_;
  std::size_t unchanged_senders_ = 0;   // leading rows unchanged since `previous_` was made
  std::size_t unchanged_receives_ = 0;  // leading controls unchanged since `previous_` was made
};

}  // namespace tarn_exchange
