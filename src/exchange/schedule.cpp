/*
 * Keeps a tile schedule's encoding cache consistent as its rows, controls and horizon change, and
 * builds or reuses the encoding on demand. Each row or control mutator calls sender_changed_at or
 * receive_changed_at first, then edits the sequence, then refreshes the copied-out last row or
 * last control cycle. set_horizon calls begin_change directly. encoded() returns the cache when
 * set; otherwise it passes previous_ and the unchanged counts to the encoder as a hint, so the
 * build can resume, and stores the result.
 */
#include "exchange/schedule.h"

#include <algorithm>
#include <string>
#include <utility>

#include "exchange/checks.h"
#include "exchange/encoding.h"

namespace tarn_exchange {
namespace {

// An expensive check: `encoded` (or `error`) must be what a fresh full
// encoding of `schedule` gives.
void expect_fresh_encoding(const TileProgramSchedule& schedule, const encoding::EncodedSchedule* encoded,
                           const ExchangeError* error, const char* which) {
  // Built with a default hint, unlike the one encoded() passes, as the reference result.
  const auto fresh =
      encoding::build_scheduled_program(schedule, schedule.receives(), schedule.horizon(), encoding::EncodingHint{});
  // Exactly one of `encoded` and `error` is non-null: a success must match in both words and
  // checkpoints, a failure must fail with an equal error.
  const bool same = encoded != nullptr
                        ? fresh && fresh->words == encoded->words && fresh->checkpoints == encoded->checkpoints
                        : !fresh && fresh.error() == *error;
  if (!same) {
    expensive_check_failed(std::string(which) + " encoding of a tile schedule differs from a fresh encoding (" +
                           (fresh ? std::string("which succeeds") : fresh.error().debug_string()) + ")");
  }
}

}  // namespace

void TileProgramSchedule::insert_sender(std::size_t index, const ScheduledSenderRow& row) {
  // Marking before the edit matters: begin_change counts the rows as they were, then `index`
  // lowers that. Example: 5 encoded rows, insert at 2, unchanged_senders_ = min(5, 2) = 2.
  sender_changed_at(index);
  senders_.insert(index, row);
  senders_changed();
}

void TileProgramSchedule::replace_sender(std::size_t index, const ScheduledSenderRow& row) {
  sender_changed_at(index);
  senders_.set(index, row);
  senders_changed();
}

void TileProgramSchedule::remove_sender(std::size_t index) {
  sender_changed_at(index);
  senders_.remove(index);
  senders_changed();
}

void TileProgramSchedule::insert_receive(std::size_t index, const ReceiveEvent& event) {
  receive_changed_at(index);
  receives_.insert(index, event);
  receives_changed();
}

void TileProgramSchedule::remove_receive(std::size_t index) {
  receive_changed_at(index);
  receives_.remove(index);
  receives_changed();
}

void TileProgramSchedule::set_horizon(std::uint32_t horizon) {
  // An equal horizon keeps the cache; otherwise the cache becomes previous_ with every row and
  // control counted unchanged.
  if (horizon == horizon_) return;
  begin_change();
  horizon_ = horizon;
}

std::expected<TileProgramSchedule::Encoding, ExchangeError> TileProgramSchedule::encoded() const {
  if (cache_) {
    if constexpr (kExpensiveChecks) expect_fresh_encoding(*this, cache_.get(), nullptr, "cached");
    return cache_;
  }
  auto built = encoding::build_scheduled_program(*this, receives_, horizon_,
                                                 encoding::EncodingHint{previous_, unchanged_senders_,
                                                                        unchanged_receives_});
  if constexpr (kExpensiveChecks) {
    // Only resumed builds are compared; a build without previous_ has nothing to resume from.
    if (previous_) {
      expect_fresh_encoding(*this, built ? &*built : nullptr, built ? nullptr : &built.error(), "resumed");
    }
  }
  // On failure cache_ stays empty and previous_ is kept, so a later call retries from the same
  // resume point.
  if (!built) return std::unexpected(built.error());
  // A new value for this object's slot only: copies that shared the old
  // (empty or earlier) cache keep theirs.
  cache_ = std::make_shared<const encoding::EncodedSchedule>(std::move(*built));
  return cache_;
}

void TileProgramSchedule::release_previous_encoding() noexcept {
  // Without a cache, previous_ is still what encoded() resumes from, so it is kept.
  if (cache_) previous_.reset();
}

void TileProgramSchedule::restore_cache_state(CacheState state) noexcept {
  cache_ = std::move(state.cache);
  previous_ = std::move(state.previous);
  unchanged_senders_ = state.unchanged_senders;
  unchanged_receives_ = state.unchanged_receives;
}

void TileProgramSchedule::senders_changed() {
  if (senders_.empty()) {
    last_sender_.reset();
  } else {
    // Rows are ordered by start, so the last index holds the latest row.
    const ScheduledSenderRow& row = senders_[senders_.len() - 1];
    last_sender_ = RowSpan{row.start, row.end};
  }
}

void TileProgramSchedule::receives_changed() {
  last_receive_cycle_ = receives_.empty() ? std::nullopt : std::optional(receives_[receives_.len() - 1].cycle);
}

void TileProgramSchedule::begin_change() {
  // With no cache, an earlier previous_ and its counts stay, so successive changes accumulate as
  // the minimum of their indices.
  if (!cache_) return;
  previous_ = std::move(cache_);  // leaves the cache empty
  // Counts start at the full lengths before this edit; the *_changed_at callers then lower them.
  unchanged_senders_ = senders_.len();
  unchanged_receives_ = receives_.len();
}

void TileProgramSchedule::sender_changed_at(std::size_t index) {
  begin_change();
  unchanged_senders_ = std::min(unchanged_senders_, index);
}

void TileProgramSchedule::receive_changed_at(std::size_t index) {
  begin_change();
  unchanged_receives_ = std::min(unchanged_receives_, index);
}

}  // namespace tarn_exchange
