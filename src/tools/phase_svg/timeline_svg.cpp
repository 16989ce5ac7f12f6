#include "tools/phase_svg/timeline_svg.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <iterator>

#include "runtime/utf8.h"

namespace tarn_phase_svg {
namespace {

namespace ex = tarn_codegen::exchange;

// Layout in pixels.
constexpr double kLeft = 96;  // row labels
constexpr double kPlotWidth = 1200;
constexpr double kRight = 24;
constexpr double kPlotTop = 92;  // title, subtitle, legend and the top tick labels above
constexpr double kRowHeight = 14;
constexpr double kBarHeight = 10;
constexpr double kBottom = 56;            // tick labels and the bound and horizon labels below
constexpr double kMinimumBarWidth = 0.5;  // a bar of a few cycles on a long phase stays visible
constexpr std::size_t kListedDestinations = 8;

constexpr std::string_view kStyle =
    "text{font-family:sans-serif;font-size:11px;fill:#222}"
    ".title{font-size:15px;font-weight:bold}.subtitle{font-size:12px}"
    ".stripe{fill:#f3f3f3}.grid{stroke:#ddd;stroke-width:1}.axis{stroke:#555;stroke-width:1}"
    ".send{fill:#4e79a7}.receive{fill:#59a14f}.partner-busy{fill:#f28e2b}.tail{fill-opacity:0.35}"
    ".mark{fill:#c00}.bottleneck{fill:#c00;font-weight:bold}"
    ".bound{stroke:#7b3294;stroke-width:1.5;stroke-dasharray:5 3}.horizon{stroke:#000;stroke-width:1.5}";

std::string_view css_class(ex::ExchangeActivityKind kind) {
  switch (kind) {
    case ex::ExchangeActivityKind::Send:
      return "send";
    case ex::ExchangeActivityKind::Receive:
      return "receive";
    case ex::ExchangeActivityKind::PartnerBusy:
      return "partner-busy";
  }
  return "send";
}

// A tick step of 1, 2 or 5 times a power of ten giving at most about ten ticks.
std::uint64_t tick_step(std::uint64_t extent) {
  std::uint64_t magnitude = 1;
  while (true) {
    for (const std::uint64_t factor : {1, 2, 5}) {
      if (extent / (factor * magnitude) <= 10) return factor * magnitude;
    }
    magnitude *= 10;
  }
}

std::string destination_list(const ex::ExchangeScheduleTransfer& transfer) {
  const auto& destinations = transfer.destinations;
  std::string text = destinations.size() == 1 ? "tile " : "tiles ";
  for (std::size_t i = 0; i < std::min(destinations.size(), kListedDestinations); ++i) {
    if (i > 0) text += ", ";
    text += fmt::format("{}", destinations[i].tile);
  }
  if (destinations.size() > kListedDestinations) text += fmt::format(", … ({} in all)", destinations.size());
  return text;
}

std::string tooltip(const ex::ExchangeScheduleProblem& problem, std::uint16_t tile, const ex::ExchangeActivity& a,
                    bool critical) {
  std::string text = fmt::format("transfer {} {} on tile {}: {} words {}", a.transfer, ex::to_string(a.kind), tile,
                                 a.words, ex::to_string(a.width));
  if (a.transfer < problem.transfers.size()) {
    const auto& transfer = problem.transfers[a.transfer];
    text += fmt::format(" from tile {} to {}", transfer.source, destination_list(transfer));
  }
  text += fmt::format("; bus {}..{}, memory until {}", a.start, a.bus_end, a.end);
  if (critical) text += "; critical chain";
  return text;
}

}  // namespace

std::string xml_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const std::size_t length = tarn_runtime::utf8_sequence_length(text);
    const auto c = static_cast<unsigned char>(text.front());
    if (length == 0 || (c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7f) {
      out += "\uFFFD";
      text.remove_prefix(length == 0 ? 1 : length);
      continue;
    }
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        out.append(text.substr(0, length));
    }
    text.remove_prefix(length);
  }
  return out;
}

std::vector<std::uint16_t> default_tiles(const ScheduledPhase& scheduled, std::span<const std::uint32_t> chain,
                                         std::size_t rows) {
  const auto& activities = scheduled.phase.activities;
  std::vector<bool> taken(activities.size(), false);
  std::vector<std::uint16_t> chosen;
  const auto take = [&](std::uint16_t tile) {
    if (chosen.size() < rows && tile < taken.size() && !taken[tile]) {
      taken[tile] = true;
      chosen.push_back(tile);
    }
  };
  for (const std::uint32_t t : chain) take(scheduled.placements[t]->critical_tile);

  // Per chain position, the tiles its transfer is active on.
  std::vector<std::size_t> position(scheduled.placements.size(), chain.size());
  for (std::size_t i = 0; i < chain.size(); ++i) position[chain[i]] = i;
  std::vector<std::vector<std::uint16_t>> used(chain.size());
  for (std::size_t tile = 0; tile < activities.size(); ++tile) {
    for (const auto& a : activities[tile]) {
      if (a.transfer < position.size() && position[a.transfer] < chain.size()) {
        used[position[a.transfer]].push_back(static_cast<std::uint16_t>(tile));
      }
    }
  }
  for (const auto& tiles : used) {
    for (const std::uint16_t tile : tiles) take(tile);
  }

  std::vector<std::pair<std::uint64_t, std::uint16_t>> busy;  // (bus cycles, tile)
  for (std::size_t tile = 0; tile < activities.size(); ++tile) {
    std::uint64_t cycles = 0;
    for (const auto& a : activities[tile]) cycles += a.bus_end - a.start;
    if (!activities[tile].empty()) busy.emplace_back(cycles, static_cast<std::uint16_t>(tile));
  }
  std::ranges::sort(
      busy, [](const auto& a, const auto& b) { return a.first != b.first ? a.first > b.first : a.second < b.second; });
  for (const auto& [cycles, tile] : busy) take(tile);
  std::ranges::sort(chosen);
  return chosen;
}

std::string render_timeline_svg(const ex::ExchangeScheduleProblem& problem, const ScheduledPhase& scheduled,
                                std::span<const std::uint32_t> chain, std::span<const std::uint16_t> tiles,
                                const Drawing& drawing) {
  const ex::PhysicalExchangePhase& phase = scheduled.phase;
  std::vector<bool> on_chain(scheduled.placements.size(), false);
  for (const std::uint32_t t : chain) on_chain[t] = true;
  const auto critical = [&](std::uint32_t t) { return t < on_chain.size() && on_chain[t]; };
  std::vector<bool> bottleneck(phase.activities.size(), false);  // a tile on which a chain link waits
  for (const std::uint32_t t : chain) bottleneck[scheduled.placements[t]->critical_tile] = true;
  std::size_t chain_tiles = 0;
  for (const auto& activities : phase.activities) {
    chain_tiles += std::ranges::any_of(activities, [&](const auto& a) { return critical(a.transfer); }) ? 1 : 0;
  }
  std::size_t chain_tiles_shown = 0;
  for (const std::uint16_t tile : tiles) {
    chain_tiles_shown +=
        std::ranges::any_of(phase.activities[tile], [&](const auto& a) { return critical(a.transfer); }) ? 1 : 0;
  }

  std::uint64_t extent = std::max<std::uint64_t>({phase.horizon, phase.endpoint_lower_bound, 1});
  for (const std::uint16_t tile : tiles) {
    for (const auto& a : phase.activities[tile]) extent = std::max<std::uint64_t>(extent, a.end);
  }
  const double scale = kPlotWidth / static_cast<double>(extent);
  const auto x = [&](std::uint64_t cycle) { return kLeft + static_cast<double>(cycle) * scale; };
  const double plot_bottom = kPlotTop + kRowHeight * static_cast<double>(tiles.size());
  const double width = kLeft + kPlotWidth + kRight;
  const double height = plot_bottom + kBottom;

  std::string out;
  auto to = std::back_inserter(out);
  const std::string name = fmt::format("phase {} of {}", phase.phase, drawing.snapshot);
  fmt::format_to(to,
                 "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                 "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"{0}\" height=\"{1}\" viewBox=\"0 0 {0} {1}\">\n"
                 "<title>{2}</title>\n<style>{3}</style>\n"
                 "<rect width=\"100%\" height=\"100%\" fill=\"#fff\"/>\n",
                 width, height, xml_escape(name), kStyle);

  const std::uint32_t gap = phase.horizon > phase.endpoint_lower_bound ? phase.horizon - phase.endpoint_lower_bound : 0;
  fmt::format_to(to,
                 "<text class=\"title\" x=\"12\" y=\"22\">{}: horizon {} cycles, endpoint lower bound {} (gap {}), "
                 "strategy {}</text>\n",
                 xml_escape(name), phase.horizon, phase.endpoint_lower_bound, gap, xml_escape(scheduled.strategy));
  fmt::format_to(to,
                 "<text class=\"subtitle\" x=\"12\" y=\"40\">priority {}, {} transfers, {} of {} tiles shown; "
                 "critical chain: {} transfer{} on {} tiles ({} shown; red labels: tiles its links wait on); "
                 "rowFingerprint={:016x}</text>\n",
                 ex::to_string(drawing.priority), problem.transfers.size(), tiles.size(), drawing.tile_count,
                 chain.size(), chain.size() == 1 ? "" : "s", chain_tiles, chain_tiles_shown, drawing.row_fingerprint);

  // Legend.
  double lx = 12;
  for (const auto& [cls, label] : {std::pair<std::string_view, std::string_view>{"send", "Send"},
                                   {"receive", "Receive"},
                                   {"partner-busy", "PartnerBusy"},
                                   {"send tail", "memory tail"}}) {
    fmt::format_to(
        to, "<rect class=\"{}\" x=\"{}\" y=\"50\" width=\"14\" height=\"10\"/><text x=\"{}\" y=\"59\">{}</text>\n", cls,
        lx, lx + 18, label);
    lx += 18 + 7.0 * static_cast<double>(label.size()) + 16;
  }
  fmt::format_to(
      to,
      "<rect class=\"mark\" x=\"{0}\" y=\"57\" width=\"14\" height=\"3\"/>"
      "<text x=\"{1}\" y=\"59\">critical chain</text>\n"
      "<line class=\"bound\" x1=\"{2}\" y1=\"55\" x2=\"{3}\" y2=\"55\"/><text x=\"{4}\" y=\"59\">endpoint lower "
      "bound</text>\n"
      "<line class=\"horizon\" x1=\"{5}\" y1=\"55\" x2=\"{6}\" y2=\"55\"/><text x=\"{7}\" y=\"59\">horizon</text>\n",
      lx, lx + 18, lx + 110, lx + 134, lx + 140, lx + 280, lx + 304, lx + 310);

  // Rows, grid and axes.
  for (std::size_t row = 0; row < tiles.size(); ++row) {
    const double top = kPlotTop + kRowHeight * static_cast<double>(row);
    if (row % 2 == 1) {
      fmt::format_to(to, "<rect class=\"stripe\" x=\"{}\" y=\"{}\" width=\"{}\" height=\"{}\"/>\n", kLeft, top,
                     kPlotWidth, kRowHeight);
    }
    fmt::format_to(to, "<text{} x=\"{}\" y=\"{:.1f}\" text-anchor=\"end\">tile {}</text>\n",
                   bottleneck[tiles[row]] ? " class=\"bottleneck\"" : "", kLeft - 8, top + kRowHeight - 3, tiles[row]);
  }
  const std::uint64_t step = tick_step(extent);
  for (std::uint64_t cycle = 0; cycle <= extent; cycle += step) {
    fmt::format_to(to,
                   "<line class=\"grid\" x1=\"{0:.2f}\" y1=\"{1}\" x2=\"{0:.2f}\" y2=\"{2}\"/>"
                   "<text x=\"{0:.2f}\" y=\"{3}\" text-anchor=\"middle\">{4}</text>"
                   "<text x=\"{0:.2f}\" y=\"{5}\" text-anchor=\"middle\">{4}</text>\n",
                   x(cycle), kPlotTop - 4, plot_bottom, kPlotTop - 8, cycle, plot_bottom + 14);
  }
  fmt::format_to(to,
                 "<line class=\"axis\" x1=\"{0}\" y1=\"{2}\" x2=\"{1}\" y2=\"{2}\"/>"
                 "<line class=\"axis\" x1=\"{0}\" y1=\"{3}\" x2=\"{1}\" y2=\"{3}\"/>"
                 "<text x=\"{4}\" y=\"{5}\" text-anchor=\"end\">cycles</text>\n",
                 kLeft, kLeft + kPlotWidth, kPlotTop, plot_bottom, kLeft - 8, plot_bottom + 14);

  // Bars.
  for (std::size_t row = 0; row < tiles.size(); ++row) {
    const double y = kPlotTop + kRowHeight * static_cast<double>(row) + 1;  // room for the chain mark below
    for (const ex::ExchangeActivity& a : phase.activities[tiles[row]]) {
      const bool marked = critical(a.transfer);
      fmt::format_to(to, "<g class=\"bar {}{}\" data-transfer=\"{}\"><title>{}</title>", css_class(a.kind),
                     marked ? " critical" : "", a.transfer, xml_escape(tooltip(problem, tiles[row], a, marked)));
      const double bus_width = std::max(static_cast<double>(a.bus_end - a.start) * scale, kMinimumBarWidth);
      fmt::format_to(to, "<rect x=\"{:.2f}\" y=\"{}\" width=\"{:.2f}\" height=\"{}\"/>", x(a.start), y, bus_width,
                     kBarHeight);
      if (a.end > a.bus_end) {
        fmt::format_to(to, "<rect class=\"tail\" x=\"{:.2f}\" y=\"{}\" width=\"{:.2f}\" height=\"{}\"/>", x(a.bus_end),
                       y, static_cast<double>(a.end - a.bus_end) * scale, kBarHeight);
      }
      // Underlined rather than outlined: the bar keeps its kind's colour
      // even where the chain covers a whole row of narrow bars.
      if (marked) {
        fmt::format_to(to, "<rect class=\"mark\" x=\"{:.2f}\" y=\"{}\" width=\"{:.2f}\" height=\"2\"/>", x(a.start),
                       y + kBarHeight + 0.5, std::max(static_cast<double>(a.end - a.start) * scale, kMinimumBarWidth));
      }
      out += "</g>\n";
    }
  }

  // The bound and the horizon over the bars, labelled on two lines below the
  // axis, each label on the side of its line where there is room.
  const auto anchor = [&](std::uint64_t cycle) { return 2 * cycle < extent ? "start" : "end"; };
  fmt::format_to(to,
                 "<line class=\"bound\" x1=\"{0:.2f}\" y1=\"{1}\" x2=\"{0:.2f}\" y2=\"{2}\"/>"
                 "<text x=\"{0:.2f}\" y=\"{3}\" text-anchor=\"{4}\">endpoint lower bound {5}</text>\n"
                 "<line class=\"horizon\" x1=\"{6:.2f}\" y1=\"{1}\" x2=\"{6:.2f}\" y2=\"{2}\"/>"
                 "<text x=\"{6:.2f}\" y=\"{7}\" text-anchor=\"{8}\">horizon {9}</text>\n",
                 x(phase.endpoint_lower_bound), kPlotTop - 4, plot_bottom + 4, plot_bottom + 42,
                 anchor(phase.endpoint_lower_bound), phase.endpoint_lower_bound, x(phase.horizon), plot_bottom + 28,
                 anchor(phase.horizon), phase.horizon);
  out += "</svg>\n";
  return out;
}

}  // namespace tarn_phase_svg
