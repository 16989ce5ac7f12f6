#include "tools/report_diff/comparison.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <string_view>

namespace tarn_report_diff {
namespace {

constexpr double kResolutionMs = 0.001;
constexpr std::string_view kArrow = " → ";

// Display width of UTF-8 text: one column per code point.
std::size_t columns(std::string_view text) {
  return static_cast<std::size_t>(
      std::ranges::count_if(text, [](char c) { return (static_cast<unsigned char>(c) & 0xc0) != 0x80; }));
}

// Left-aligned columns two blanks apart, no trailing blanks.
std::string render_table(const std::vector<std::vector<std::string>>& rows) {
  std::vector<std::size_t> widths;
  for (const auto& row : rows) {
    widths.resize(std::max(widths.size(), row.size()), 0);
    for (std::size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], columns(row[i]));
  }
  std::string out;
  for (const auto& row : rows) {
    std::string line;
    for (std::size_t i = 0; i < row.size(); ++i) {
      line += row[i];
      if (i + 1 < row.size()) line.append(widths[i] - columns(row[i]) + 2, ' ');
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out += line + '\n';
  }
  return out;
}

// "a → b" when they differ, else "a".
std::string old_new(std::uint64_t a, std::uint64_t b) {
  return a == b ? fmt::format("{}", a) : fmt::format("{}{}{}", a, kArrow, b);
}

std::string change(std::uint64_t a, std::uint64_t b) {
  if (a == b) return "0";
  const double delta = static_cast<double>(b) - static_cast<double>(a);
  const std::string absolute = b > a ? fmt::format("+{}", b - a) : fmt::format("-{}", a - b);
  if (a == 0) return absolute;
  return fmt::format("{} ({:+.1f}%)", absolute, 100.0 * delta / static_cast<double>(a));
}

std::string verdict_text(const PhaseComparison& row) {
  const auto with_reasons = [&](std::string_view word) {
    return row.reasons.empty() ? std::string(word) : fmt::format("{} ({})", word, fmt::join(row.reasons, ", "));
  };
  switch (row.verdict) {
    case Verdict::Better:
      return with_reasons("better");
    case Verdict::Worse:
      return with_reasons("worse");
    case Verdict::Unchanged:
      return "unchanged";
    case Verdict::OnlyInBase:
      return "missing from NEW";
    case Verdict::OnlyInNew:
      return "only in NEW";
  }
  return "";
}

std::vector<std::string> table_row(const PhaseComparison& row) {
  const PhaseResult* a = row.base;
  const PhaseResult* b = row.next;
  if (a == nullptr || b == nullptr) {
    const PhaseResult& present = a != nullptr ? *a : *b;
    const std::string horizon = a != nullptr ? fmt::format("{}{}—", present.horizon_cycles, kArrow)
                                             : fmt::format("—{}{}", kArrow, present.horizon_cycles);
    return {fmt::format("{}", row.phase), horizon, "", "", "", "", "", "", "", verdict_text(row)};
  }
  return {fmt::format("{}", row.phase),
          fmt::format("{}{}{}", a->horizon_cycles, kArrow, b->horizon_cycles),
          change(a->horizon_cycles, b->horizon_cycles),
          old_new(a->lower_bound_gap_cycles, b->lower_bound_gap_cycles),
          old_new(a->row_words, b->row_words),
          old_new(a->maximum_row_words, b->maximum_row_words),
          a->row_fingerprint == b->row_fingerprint ? "same" : "changed",
          fmt::format("{}{}{}", a->median_text, kArrow, b->median_text),
          fmt::format("{:.3f}", row.time_ratio),
          verdict_text(row)};
}

std::string optional_pair(const std::optional<std::uint64_t>& a, const std::optional<std::uint64_t>& b) {
  const auto text = [](const std::optional<std::uint64_t>& v) { return v ? fmt::format("{}", *v) : std::string("—"); };
  return a == b ? text(a) : fmt::format("{}{}{}", text(a), kArrow, text(b));
}

std::string gate_description(const GateOptions& options) {
  std::string text = fmt::format("time tolerance {}%", options.time_tolerance_percent);
  if (options.time_floor_ms > 0) text += fmt::format(", medians under {} ms not judged on time", options.time_floor_ms);
  text += options.fingerprint_fails ? ", a changed fingerprint fails" : ", a changed fingerprint does not fail";
  return text;
}

}  // namespace

double time_ratio(double base_ms, double new_ms) {
  return std::max(new_ms, kResolutionMs) / std::max(base_ms, kResolutionMs);
}

Comparison compare_reports(const SavedReport& base, const SavedReport& next, const GateOptions& options) {
  std::map<std::uint32_t, PhaseComparison> by_id;
  for (const PhaseResult& r : base.phases) by_id[r.phase].base = &r;
  for (const PhaseResult& r : next.phases) by_id[r.phase].next = &r;

  Comparison result;
  const double slower_than = 1.0 + options.time_tolerance_percent / 100.0;
  double log_sum = 0;
  std::size_t in_both = 0;
  for (auto& [id, row] : by_id) {
    row.phase = id;
    if (row.next == nullptr) {
      row.verdict = Verdict::OnlyInBase;
      ++result.only_in_base;
    } else if (row.base == nullptr) {
      row.verdict = Verdict::OnlyInNew;
      ++result.only_in_new;
    } else {
      const PhaseResult& a = *row.base;
      const PhaseResult& b = *row.next;
      row.time_ratio = time_ratio(a.median_ms, b.median_ms);
      log_sum += std::log(row.time_ratio);
      ++in_both;
      const bool timed = a.median_ms >= options.time_floor_ms || b.median_ms >= options.time_floor_ms;
      std::vector<std::string> worse;
      std::vector<std::string> better;
      if (b.horizon_cycles > a.horizon_cycles) worse.emplace_back("horizon");
      if (b.horizon_cycles < a.horizon_cycles) better.emplace_back("horizon");
      if (timed && row.time_ratio > slower_than) worse.emplace_back("time");
      if (timed && row.time_ratio * slower_than < 1.0) better.emplace_back("time");
      if (options.fingerprint_fails && a.row_fingerprint != b.row_fingerprint) worse.emplace_back("fingerprint");
      if (!worse.empty()) {
        row.verdict = Verdict::Worse;
        row.reasons = std::move(worse);
        ++result.worse;
      } else if (!better.empty()) {
        row.verdict = Verdict::Better;
        row.reasons = std::move(better);
        ++result.better;
      } else {
        ++result.unchanged;
      }
    }
    result.phases.push_back(std::move(row));
  }
  if (in_both > 0) result.time_geometric_mean = std::exp(log_sum / static_cast<double>(in_both));
  return result;
}

std::string render_comparison(const SavedReport& base, const SavedReport& next, const Comparison& comparison,
                              const GateOptions& options) {
  std::string out = render_table({{"BASE", base.path, base.header}, {"NEW", next.path, next.header}});
  out += '\n';

  std::vector<std::vector<std::string>> rows{{"phase", "horizonCycles", "change", "gapCycles", "rowWords",
                                              "maxRowWords", "fingerprint", "medianMs", "new/old", "verdict"}};
  for (const PhaseComparison& row : comparison.phases) rows.push_back(table_row(row));
  out += render_table(rows);

  std::string notes;
  for (const auto& [label, report] : {std::pair<std::string_view, const SavedReport*>{"BASE", &base},
                                      std::pair<std::string_view, const SavedReport*>{"NEW", &next}}) {
    for (const std::uint32_t phase : report->unscheduled) {
      notes += fmt::format("note: {} phase {} has a footprint line but no report line\n", label, phase);
    }
    if (!report->total_ms) notes += fmt::format("note: {} has no totalMs line: the run did not finish\n", label);
  }
  if (base.tiles != next.tiles) {
    notes += fmt::format("note: the runs are of different tile counts ({} and {})\n", base.tiles, next.tiles);
  }
  if (base.repeat_aware != next.repeat_aware) notes += "note: only one of the runs is repeat-aware\n";
  if (!notes.empty()) out += '\n' + notes;

  out += '\n';
  out += fmt::format("phases: {} in both ({} better, {} worse, {} unchanged), {} missing from NEW, {} only in NEW\n",
                     comparison.better + comparison.worse + comparison.unchanged, comparison.better, comparison.worse,
                     comparison.unchanged, comparison.only_in_base, comparison.only_in_new);
  if (comparison.time_geometric_mean) {
    out += fmt::format("scheduleCodegenMedianMs new/old: geometric mean {:.3f}\n", *comparison.time_geometric_mean);
  }
  out += fmt::format("estimatedMaximumTableBytes {}, unsharedMaximumTableBytes {}, totalMs {}\n",
                     optional_pair(base.estimated_maximum_table_bytes, next.estimated_maximum_table_bytes),
                     optional_pair(base.unshared_maximum_table_bytes, next.unshared_maximum_table_bytes),
                     fmt::format("{}{}{}", base.total_ms.value_or("—"), kArrow, next.total_ms.value_or("—")));
  out += fmt::format("{} ({})\n", comparison.failed() ? "FAIL" : "PASS", gate_description(options));
  return out;
}

}  // namespace tarn_report_diff
