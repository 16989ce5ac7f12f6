/*
 * Keeps, for each exchange phase id, a recipe of the last width selection and reuses it when the
 * phase comes back with transfers of the same shape. select fingerprints the converted transfers
 * and, on a matching recipe, asks replay to rebuild the recorded widths and placement order on the
 * current transfers. The replay is accepted only when its address-cleared rows equal the recorded
 * ones. Otherwise select_transfer_widths runs, and a recipe built from its widths, order and
 * normalized rows replaces the old one. schedule_problem_with_placements wraps select with
 * conversion, a Word32-only check and finishing, and schedule_problem drops the placements.
 */
#include "codegen/exchange/reuse/cache.h"

#include "codegen/exchange/improvement/widths.h"
#include "exchange/words.h"
#include "runtime/logging.h"
#include "runtime/siphash.h"

namespace tarn_codegen::exchange::reuse {
namespace {

using tarn_exchange::Topology;

constexpr std::string_view kLogTarget = "tarn_codegen::exchange::reuse";

// True only for an Exchange error that carries the SENDPICP alignment schedule failure; replay
// uses it to decide whether an incremental second materialization is worth trying.
bool is_alignment_failure(const ExchangeLoweringError& error) {
  const auto* exchange = std::get_if<ExchangeLoweringError::Exchange>(&error.value);
  return exchange != nullptr &&
         exchange->error.is_schedule(tarn_exchange::ScheduleFailure::SendpicpInstructionAlignment);
}

}  // namespace

// Addresses are never hashed, only counts, sources, word counts and destination tiles, so a phase
// whose buffers moved keeps its fingerprint. Each list's length is written before its items, so
// destination tiles cannot shift from one transfer to the next without changing the hash.
std::uint64_t shape_fingerprint(std::uint16_t tile_count, std::span<const PendingTransfer> transfers) {
  tarn_runtime::SipHasher13 hasher;
  hasher.write_u16(tile_count);
  hasher.write_u64(transfers.size());
  for (const PendingTransfer& transfer : transfers) {
    hasher.write_u16(transfer.source);
    hasher.write_u32(transfer.words);
    hasher.write_u64(transfer.source_addresses.size());
    hasher.write_u64(transfer.destinations.size());
    for (const auto& destination : transfer.destinations) hasher.write_u16(destination.tile);
  }
  return hasher.finish();
}

// An error from finishing the schedule is passed through unchanged. A tile without a program is
// encoded as the one-word Return program, so an idle tile compares equal to another idle tile.
std::expected<std::vector<std::vector<std::uint32_t>>, ExchangeLoweringError> normalized_rows(
    MaterializedSchedule& schedule) {
  const auto& finished = schedule.finish();
  if (!finished) return std::unexpected(finished.error());
  std::vector<std::vector<std::uint32_t>> rows;
  rows.reserve(finished->programs.size());
  for (const auto& program : finished->programs) {
    if (program) {
      rows.push_back(tarn_exchange::normalized_exchange_address_words(*program));
    } else {
      const std::uint32_t idle[] = {tarn_exchange::kReturnWord};
      rows.push_back(tarn_exchange::normalized_exchange_address_words(idle));
    }
  }
  return rows;
}

std::expected<std::optional<ScheduledPending>, ExchangeLoweringError> ScheduleRecipe::replay(
    const Topology& topology, std::span<const PendingTransfer> transfers, std::uint16_t tile_count) const {
  // Alternatives are computed from the current transfers, not recorded, because relocated
  // addresses can change whether a transfer still pairs.
  auto alternatives = paired_transfer_alternatives(transfers, topology, tile_count);
  if (!alternatives) return std::unexpected(std::move(alternatives.error()));
  std::vector<PendingTransfer> replayed;
  replayed.reserve(transfers.size());
  for (std::size_t i = 0; i < transfers.size(); ++i) {
    // Indexing widths by i relies on select having checked that widths and transfers have the same
    // length; positions recorded as ordinary keep the current transfer as given.
    if (widths[i] == ExchangeItemWidth::Paired64) {
      if (!(*alternatives)[i]) return std::nullopt;  // the transfer no longer pairs
      replayed.push_back(std::move(*(*alternatives)[i]));
    } else {
      replayed.push_back(transfers[i]);
    }
  }
  auto phase = PreparedPhase::create(topology, std::move(replayed));
  if (!phase) return std::unexpected(std::move(phase.error()));

  const auto materialize = [&](bool incremental) { return materialize_schedule_order(*phase, order, incremental); };
  // The plain materialization comes first; the incremental one is tried only when the first fails
  // SENDPICP alignment, and any other error is returned.
  auto schedule = materialize(false);
  if (!schedule && is_alignment_failure(schedule.error())) schedule = materialize(true);
  if (!schedule) return std::unexpected(std::move(schedule.error()));
  auto replayed_rows = normalized_rows(*schedule);
  if (!replayed_rows) return std::unexpected(std::move(replayed_rows.error()));
  // Any difference beyond address fields means the recorded choices no longer reproduce the
  // schedule, so the caller gets none and reoptimizes.
  if (*replayed_rows != rows) return std::nullopt;

  // The bound is recomputed from the replayed phase's loads, not taken from the recipe.
  const std::uint32_t bound = endpoint_work_lower_bound(phase->loads());
  const std::uint32_t horizon = schedule->horizon();
  return ScheduledPending{std::move(*phase),
                          ImprovedSchedule{std::move(*schedule), kStrategyReused, 0, horizon, bound}};
}

std::expected<ScheduledPending, ExchangeLoweringError> ExchangeScheduleCache::select(ExchangePhaseId phase,
                                                                                     ConvertedPhase converted) {
  const auto tile_count = static_cast<std::uint16_t>(converted.topology.tile_count());
  const std::uint64_t fingerprint = shape_fingerprint(tile_count, converted.transfers);
  if (const auto found = recipes_.find(phase); found != recipes_.end()) {
    const ScheduleRecipe& recipe = *found->second;
    // The length check guards replay's per-index access to widths; a fingerprint collision with a
    // different transfer count is caught here too.
    if (recipe.fingerprint == fingerprint && recipe.widths.size() == converted.transfers.size()) {
      auto replayed = recipe.replay(converted.topology, converted.transfers, tile_count);
      // A replay error is only logged: the call falls through to full selection instead of
      // failing, as it does when the replay returns none.
      if (!replayed) {
        TARN_DEBUG(kLogTarget, "exchange choices require reoptimization after placement", {"phase", phase},
                   {"error", replayed.error().message()});
      } else if (*replayed) {
        TARN_INFO(kLogTarget, "reused exchange optimization after validating relocated rows", {"phase", phase});
        return std::move(**replayed);
      }
    }
  }

  // On failure the call returns before touching recipes_, so the previous recipe for this phase
  // stays.
  auto selected = select_transfer_widths(phase, std::move(converted));
  if (!selected) return selected;
  auto rows = normalized_rows(selected->improved.schedule);
  if (!rows) return std::unexpected(std::move(rows.error()));
  auto recipe = std::make_shared<ScheduleRecipe>();
  recipe->widths.reserve(selected->phase.transfers().size());
  // Widths are read from the selected phase, after pairing, so Paired64 positions are recorded
  // where the paired candidate won.
  for (const PendingTransfer& transfer : selected->phase.transfers()) recipe->widths.push_back(transfer.width);
  const std::span<const std::uint32_t> order = selected->improved.schedule.order();
  recipe->order.assign(order.begin(), order.end());
  recipe->rows = std::move(*rows);
  recipe->fingerprint = fingerprint;
  // The recipe is complete before it is installed, and the map entry is replaced in one step;
  // pointers handed out earlier by recipe() keep the old one alive.
  recipes_[phase] = std::move(recipe);
  return selected;
}

std::expected<std::pair<ExchangeScheduleProblem, ScheduledPhase>, ExchangeLoweringError>
ExchangeScheduleCache::schedule_problem_with_placements(std::uint16_t tile_count,
                                                        const ExchangeScheduleProblem& problem) {
  // tile_count is checked through snapshot validation before any conversion work.
  if (auto valid = ExchangeScheduleSnapshot{3, tile_count, {}}.validate(); !valid) {
    return std::unexpected(std::move(valid.error()));
  }
  auto converted = convert_phase(tile_count, problem);
  if (!converted) return std::unexpected(std::move(converted.error()));
  // Width selection decides pairing itself, so an input that already contains Paired64 transfers
  // is rejected.
  if (std::ranges::any_of(converted->transfers,
                          [](const PendingTransfer& t) { return t.width == ExchangeItemWidth::Paired64; })) {
    return std::unexpected(invalid_snapshot("width selection requires an ordinary-transfer capture"));
  }

  auto scheduled = select(problem.phase, std::move(*converted));
  if (!scheduled) return std::unexpected(std::move(scheduled.error()));

  const PreparedPhase& prepared = scheduled->phase;
  // Rebuilt from the prepared transfers, so the caller sees the chosen widths and regrouped
  // destinations under the original transfer indices.
  ExchangeScheduleProblem as_scheduled{problem.phase, {}};
  as_scheduled.transfers.reserve(prepared.transfers().size());
  for (const PendingTransfer& transfer : prepared.transfers()) {
    as_scheduled.transfers.push_back(ExchangeScheduleTransfer{transfer.source, transfer.source_addresses,
                                                              transfer.destinations, transfer.words, transfer.width});
  }
  // The placements and strategy are captured before improved is moved into finish_exchange_run.
  ScheduledPhase result{{}, std::move(scheduled->improved.schedule).take_placements(), scheduled->improved.strategy};
  auto phase = finish_exchange_run(tile_count, problem.phase,
                                   {prepared.incoming_bases().begin(), prepared.incoming_bases().end()},
                                   std::move(scheduled->improved));
  if (!phase) return std::unexpected(std::move(phase.error()));
  result.phase = std::move(*phase);
  return std::pair{std::move(as_scheduled), std::move(result)};
}

std::expected<std::pair<ExchangeScheduleProblem, PhysicalExchangePhase>, ExchangeLoweringError>
ExchangeScheduleCache::schedule_problem(std::uint16_t tile_count, const ExchangeScheduleProblem& problem) {
  // The phase is kept and the placements and strategy are discarded.
  auto scheduled = schedule_problem_with_placements(tile_count, problem);
  if (!scheduled) return std::unexpected(std::move(scheduled.error()));
  return std::pair{std::move(scheduled->first), std::move(scheduled->second.phase)};
}

}  // namespace tarn_codegen::exchange::reuse
