/*
 * Renders a plain-text summary of Results. A Tally per snapshot, plus one over all snapshots,
 * gives each table row. The columns are padded to their widest cell. Every phase is also collected
 * as a Ranked entry and listed twice: by lower-bound gap, then by median schedule time.
 */
#include "tools/report_diff/summary.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "tools/report_diff/statistics.h"

namespace tarn_report_diff {
namespace {

// Builds the geometric mean from a sum of logarithms, over only the phases with a positive
// endpoint bound. Ratios of 2 and 8 give exp((ln 2 + ln 8) / 2) = 4; with no bounded phase the
// mean is "-".
struct Tally {
  std::size_t phases = 0;
  std::size_t bounded = 0;  // phases with a non-zero bound, the geometric mean's
  std::size_t at_bound = 0;
  double log_sum = 0;

  void add(const PhaseRecord& p) {
    ++phases;
    // A gap of 0 counts as at the bound whether or not the bound itself is zero.
    if (p.lower_bound_gap_cycles == 0) ++at_bound;
    if (p.endpoint_lower_bound_cycles > 0) {
      ++bounded;
      log_sum += std::log(static_cast<double>(p.horizon_cycles) / static_cast<double>(p.endpoint_lower_bound_cycles));
    }
  }

  [[nodiscard]] std::string mean() const {
    return bounded == 0 ? "-" : fmt::format("{:.3f}", std::exp(log_sum / static_cast<double>(bounded)));
  }
};

// Points into results, so every entry is valid only while results is alive and unchanged.
struct Ranked {
  const SnapshotRecord* snapshot;
  const PhaseRecord* phase;
  double median_ms;
};

}  // namespace

std::string render_summary(const Results& results, std::size_t worst) {
  std::vector<std::vector<std::string>> rows{{"snapshot", "phases", "horizon/bound", "atBound", "outcome"}};
  Tally all;
  std::vector<Ranked> ranked;
  for (const SnapshotRecord& s : results.snapshots) {
    Tally tally;
    for (const PhaseRecord& p : s.phases) {
      tally.add(p);
      all.add(p);
      ranked.push_back({&s, &p, median(p.median_ms)});
    }
    rows.push_back({s.path, fmt::format("{}", tally.phases), tally.mean(),
                    fmt::format("{}", tally.at_bound), std::string(outcome_name(s.outcome))});
  }
  // The "all" row is added only with more than one snapshot; its outcome cell is left empty.
  if (results.snapshots.size() > 1) {
    rows.push_back({"all", fmt::format("{}", all.phases), all.mean(),
                    fmt::format("{}", all.at_bound), ""});
  }
  // The widths include the header row, so a column is never narrower than its title.
  std::vector<std::size_t> widths(rows.front().size(), 0);
  for (const auto& row : rows) {
    for (std::size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], row[i].size());
  }
  std::string out = fmt::format("summary of {} ({} snapshots, {} repetitions each)\n", results.path,
                                results.snapshots.size(), results.context.repetitions);
  for (const auto& row : rows) {
    std::string line;
    for (std::size_t i = 0; i < row.size(); ++i) line += fmt::format("{:<{}}  ", row[i], widths[i]);
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out += line + '\n';
  }
  const auto list = [&](std::string_view title, auto better, auto describe) {
    // The sort is stable and puts the largest values first. The gap list keeps file order among
    // equal gaps, and the time list, sorted after it, keeps gap order among equal medians.
    std::ranges::stable_sort(ranked, better);
    out += fmt::format("worst by {}:\n", title);
    // With fewer phases than `worst`, every phase is listed. With `worst` at 0, only the title
    // line is printed.
    for (std::size_t i = 0; i < std::min(worst, ranked.size()); ++i) {
      out += fmt::format("  {} phase {}: {}\n", ranked[i].snapshot->path, ranked[i].phase->phase, describe(ranked[i]));
    }
  };
  list(
      "gap", [](const Ranked& a, const Ranked& b) { return a.phase->lower_bound_gap_cycles > b.phase->lower_bound_gap_cycles; },
      [](const Ranked& r) {
        const PhaseRecord& p = *r.phase;
        // A percentage is shown only for a positive bound: a gap of 5 over a bound of 20 prints
        // 25.0%.
        return p.endpoint_lower_bound_cycles == 0
                   ? fmt::format("gap {} cycles", p.lower_bound_gap_cycles)
                   : fmt::format("gap {} cycles ({:.1f}% over the bound {})", p.lower_bound_gap_cycles,
                                 100.0 * static_cast<double>(p.lower_bound_gap_cycles) /
                                     static_cast<double>(p.endpoint_lower_bound_cycles),
                                 p.endpoint_lower_bound_cycles);
      });
  list(
      "time", [](const Ranked& a, const Ranked& b) { return a.median_ms > b.median_ms; },
      [](const Ranked& r) { return fmt::format("median {:.3f} ms", r.median_ms); });
  return out;
}

}  // namespace tarn_report_diff
