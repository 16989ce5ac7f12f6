/*
 * Produces the schedule a picture draws by the same route a tarn-tests run takes for the choice,
 * then derives its critical chain and row fingerprint. Without width selection the scheduler works
 * on the problem as given, which is copied into the picture. With width selection the problem the
 * cache returns is kept instead, since width selection and relocation may change it.
 */
#include "tools/phase_svg/scheduled_phase.h"

#include <fmt/format.h>

#include "codegen/exchange/reuse/cache.h"
#include "codegen/exchange/check/validation.h"
#include "tools/tarn_tests/report.h"
#include "tools/tarn_tests/scheduling_runs.h"

namespace tarn_phase_svg {

namespace ex = tarn_codegen::exchange;
using tarn_runtime::ErrorChain;

std::string ScheduleChoice::label() const {
  // The checks follow the options' dependencies: e.g. select_widths, replay_cache and relocate_by
  // 4096 give "cache replay relocated by 4096 bytes".
  if (!select_widths) return fmt::format("priority {}", ex::to_string(priority));
  if (!replay_cache) return "width selection";
  if (relocate_by == 0) return "cache replay";
  return fmt::format("cache replay relocated by {} bytes", relocate_by);
}

std::expected<PictureSchedule, ErrorChain> schedule_for_picture(std::uint16_t tile_count,
                                                                const ex::ExchangeScheduleProblem& problem,
                                                                const ScheduleChoice& choice) {
  const auto failure = [](const ex::ExchangeLoweringError& error) {
    return std::unexpected(ErrorChain(error.message()));
  };
  PictureSchedule picture;
  if (!choice.select_widths) {
    auto scheduled = ex::schedule_exchange_problem_with_placements(tile_count, problem, choice.priority);
    if (!scheduled) return failure(scheduled.error());
    picture.problem = problem;
    picture.scheduled = std::move(*scheduled);
  } else {
    // As tarn-tests measures it: the cache filled once from the problem as
    // read, then the run on the problem relocated.
    ex::reuse::ExchangeScheduleCache cache;
    // The filling run schedules the unrelocated problem and is validated; its schedule is dropped,
    // and only what it left in the cache affects the second call.
    if (choice.replay_cache) {
      auto filled = cache.schedule_problem(tile_count, problem);
      if (!filled) return failure(filled.error());
      if (auto valid = ex::validate_exchange_schedule(tile_count, filled->first, filled->second); !valid) {
        return failure(valid.error());
      }
    }
    std::optional<ex::ExchangeScheduleProblem> moved;
    if (choice.relocate_by != 0) {
      auto relocation = tarn_tests::relocated(problem, choice.relocate_by);
      if (!relocation) return std::unexpected(std::move(relocation.error()));
      moved = std::move(*relocation);
    }
    // Without replay_cache, this call finds the cache as constructed, with nothing filled.
    auto scheduled = cache.schedule_problem_with_placements(tile_count, moved ? *moved : problem);
    if (!scheduled) return failure(scheduled.error());
    picture.problem = std::move(scheduled->first);
    picture.scheduled = std::move(scheduled->second);
  }
  picture.chain = critical_chain(picture.scheduled.placements);
  picture.row_fingerprint = tarn_tests::row_fingerprint(picture.scheduled.phase.programs);
  return picture;
}

}  // namespace tarn_phase_svg
