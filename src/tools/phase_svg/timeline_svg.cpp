/*
 * Renders one or two scheduled phases as an SVG timeline. Tiles are rows, each with a send lane
 * for Send and PartnerBusy activities above a receive lane; bars span start..bus_end, with a faded
 * tail to end, on a cycle axis shared by every panel. Picture builds the document into one string:
 * begin writes the header, style and legend, panel draws each schedule from a vertical offset it
 * returns, and finish closes the svg. The caller sizes the picture beforehand from panel_height.
 * The tile choosers pick critical-chain tiles first, then, in a difference picture, tiles of moved
 * transfers, then the busiest.
 */
#include "tools/phase_svg/timeline_svg.h"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <optional>
#include <tuple>

#include "runtime/utf8.h"

namespace tarn_phase_svg {
namespace {

namespace ex = tarn_codegen::exchange;

// Layout in pixels.
constexpr double kLeft = 112;  // row labels and lane letters
constexpr double kPlotWidth = 1200;
constexpr double kRight = 24;
constexpr double kHeader = 72;  // title, subtitle and legend above the first panel
constexpr double kLaneHeight = 8;
constexpr double kLaneGap = 2;
// Each row is a gap, the send lane, a gap, the receive lane and a gap: 2*8 + 3*2 = 22 pixels.
constexpr double kRowHeight = 2 * kLaneHeight + 3 * kLaneGap;
constexpr double kAxisBand = 18;          // a line of tick labels above rows, between them and below
constexpr double kPanelHeading = 18;      // a difference picture's line naming the panel's schedule
constexpr double kPanelFooter = 44;       // the bound and horizon labels below the last axis
constexpr double kMinimumBarWidth = 0.5;  // a bar of a few cycles on a long phase stays visible
constexpr std::size_t kListedDestinations = 8;

constexpr std::string_view kStyle =
    "text{font-family:sans-serif;font-size:11px;fill:#222}"
    ".title{font-size:15px;font-weight:bold}.subtitle{font-size:12px}.heading{font-size:12px;font-weight:bold}"
    ".lane-letter{font-size:8px;fill:#888}.tick{fill:#555}"
    ".stripe{fill:#f3f3f3}.grid{stroke:#ddd;stroke-width:1}.axis{stroke:#555;stroke-width:1}"
    ".send{fill:#4e79a7}.receive{fill:#59a14f}.partner-busy{fill:#f28e2b}.tail{fill-opacity:0.3}"
    ".moved>rect:first-of-type{stroke:#000;stroke-width:1.2}"
    ".chain-link{fill:none;stroke:#d00;stroke-width:1.2}"
    ".chain-bar{stroke:#d00;stroke-width:4;stroke-linecap:butt}.bottleneck{fill:#c00;font-weight:bold}"
    ".bound{stroke:#7b3294;stroke-width:1.5;stroke-dasharray:5 3}.horizon{stroke:#000;stroke-width:1.5}";

// PartnerBusy counts as sending, so it shares the S lane with Send activities.
bool sends(ex::ExchangeActivityKind kind) { return kind != ex::ExchangeActivityKind::Receive; }

std::string_view css_class(ex::ExchangeActivityKind kind) {
  switch (kind) {
    case ex::ExchangeActivityKind::Send:
      return "send";
    case ex::ExchangeActivityKind::Receive:
      return "receive";
    case ex::ExchangeActivityKind::PartnerBusy:
      return "partner-busy";
  }
  // Reached only for a value outside the three enumerators; such a bar is styled as a send.
  return "send";
}

// A tick step of 1, 2 or 5 times a power of ten giving at most about ten ticks.
std::uint64_t tick_step(std::uint64_t extent) {
  std::uint64_t magnitude = 1;
  while (true) {
    // E.g. extent 1234: steps 1, 2 and 5 give 1234, 617 and 246 ticks, steps 10, 20 and 50 give
    // 123, 61 and 24, and step 100 gives 12. Step 200 gives 1234/200 = 6, so the ticks run 0 to
    // 1200. The loop ends for any extent, since the step grows tenfold each round.
    for (const std::uint64_t factor : {1, 2, 5}) {
      if (extent / (factor * magnitude) <= 10) return factor * magnitude;
    }
    magnitude *= 10;
  }
}

// Lists at most kListedDestinations tiles: ten destinations give eight numbers, then ", … (10 in
// all)".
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
                    bool on_chain, bool moved) {
  std::string text = fmt::format("transfer {} {} on tile {}: {} words {}", a.transfer, ex::to_string(a.kind), tile,
                                 a.words, ex::to_string(a.width));
  // The activity's transfer index is checked against the problem, which supplies the source and
  // destinations; without a match the tooltip leaves them out.
  if (a.transfer < problem.transfers.size()) {
    const auto& transfer = problem.transfers[a.transfer];
    text += fmt::format(" from tile {} to {}", transfer.source, destination_list(transfer));
  }
  text += fmt::format("; bus {}..{}, memory until {}", a.start, a.bus_end, a.end);
  if (on_chain) text += "; critical chain";
  if (moved) text += "; placed differently in the other schedule";
  return text;
}

// Returns the first activity of `transfer` on `tile`, or null when the tile has no list or no such
// activity.
const ex::ExchangeActivity* activity_of(const ex::PhysicalExchangePhase& phase, std::uint16_t tile,
                                        std::uint32_t transfer) {
  if (tile >= phase.activities.size()) return nullptr;
  const auto& list = phase.activities[tile];
  const auto found = std::ranges::find(list, transfer, &ex::ExchangeActivity::transfer);
  return found == list.end() ? nullptr : &*found;
}

// Tiles in order of preference, each once, at most `rows`, idle tiles (in
// every schedule drawn) left out.
class TileChoice {
 public:
  // A tile counts as active when any of the given schedules has an activity on it; active_ ends
  // with the longest activity list's length, so a tile beyond every list is never taken.
  TileChoice(std::initializer_list<const PictureSchedule*> schedules, std::size_t rows) : rows_(rows) {
    for (const PictureSchedule* s : schedules) {
      const auto& activities = s->scheduled.phase.activities;
      if (active_.size() < activities.size()) active_.resize(activities.size(), false);
      for (std::size_t tile = 0; tile < activities.size(); ++tile) {
        if (!activities[tile].empty()) active_[tile] = true;
      }
    }
  }

  // Calls come in order of preference. A tile is skipped if it was already taken (its flag is
  // cleared), is idle or out of range, or arrives after rows_ tiles are taken, so the first calls
  // win.
  void take(std::uint16_t tile) {
    if (chosen_.size() < rows_ && tile < active_.size() && active_[tile]) {
      active_[tile] = false;  // taken
      chosen_.push_back(tile);
    }
  }
  [[nodiscard]] const std::vector<std::uint16_t>& in_order() const { return chosen_; }
  // Sorts chosen_ into tile order and moves it out, so it is the last call to make on the object.
  std::vector<std::uint16_t> ascending() {
    std::ranges::sort(chosen_);
    return std::move(chosen_);
  }

 private:
  std::vector<bool> active_;
  std::size_t rows_;
  std::vector<std::uint16_t> chosen_;
};

// default_tiles in order of preference.
std::vector<std::uint16_t> preferred_tiles(const PictureSchedule& schedule, std::size_t rows) {
  const auto& activities = schedule.scheduled.phase.activities;
  const auto& placements = schedule.scheduled.placements;
  TileChoice choice({&schedule}, rows);
  // The critical tiles of the chain's links come first, in chain order (latest link first), so the
  // tiles the chain waits on are kept even with few rows.
  for (const std::uint32_t t : schedule.chain) choice.take(placements[t]->critical_tile);

  std::vector<std::pair<std::uint64_t, std::uint16_t>> busy;  // (bus cycles, tile)
  for (std::size_t tile = 0; tile < activities.size(); ++tile) {
    std::uint64_t cycles = 0;
    // Only bus cycles count toward busyness, not the memory tail after bus_end.
    for (const auto& a : activities[tile]) cycles += a.bus_end - a.start;
    busy.emplace_back(cycles, static_cast<std::uint16_t>(tile));
  }
  // Busiest first, ties to the lower tile: tiles 1 and 3 with 120 cycles each take rows in that
  // order, ahead of a tile with 90. Idle tiles sort last with 0, and take skips them.
  std::ranges::sort(
      busy, [](const auto& a, const auto& b) { return a.first != b.first ? a.first > b.first : a.second < b.second; });
  for (const auto& [cycles, tile] : busy) choice.take(tile);
  // Returns a copy in preference order; default_tiles and difference_tiles set the final order.
  return choice.in_order();
}

// The horizontal scale shared by every panel of a picture.
struct Axis {
  std::uint64_t extent = 1;
  double scale = 1;

  // Cycle 0 falls at kLeft and cycle `extent` at kLeft + kPlotWidth.
  [[nodiscard]] double x(std::uint64_t cycle) const { return kLeft + static_cast<double>(cycle) * scale; }
  [[nodiscard]] double width(std::uint64_t from, std::uint64_t to, double minimum) const {
    // Bars pass a minimum so a few cycles on a long phase stay visible; tails pass 0.
    return std::max(static_cast<double>(to - from) * scale, minimum);
  }
};

// The extent is the largest of 1, every schedule's horizon and endpoint lower bound, and the
// memory end of any activity on a shown tile. All panels thus share one scale and nothing drawn
// runs off the plot: e.g. extent 2400 gives 0.5 pixels per cycle. The floor of 1 keeps the scale
// finite.
Axis axis_for(std::initializer_list<const PictureSchedule*> schedules, std::span<const std::uint16_t> tiles) {
  std::uint64_t extent = 1;
  for (const PictureSchedule* schedule : schedules) {
    const auto& phase = schedule->scheduled.phase;
    extent = std::max<std::uint64_t>({extent, phase.horizon, phase.endpoint_lower_bound});
    for (const std::uint16_t tile : tiles) {
      if (tile >= phase.activities.size()) continue;
      for (const auto& a : phase.activities[tile]) extent = std::max<std::uint64_t>(extent, a.end);
    }
  }
  return Axis{extent, kPlotWidth / static_cast<double>(extent)};
}

// Vertical positions within one panel.
struct Rows {
  double top;  // of the first row, below the first axis band

  // Rows are grouped kRowsPerAxis at a time, an axis band between groups.
  [[nodiscard]] double row_top(std::size_t row) const {
    // Each row before `row` adds kRowHeight, and each full group of kRowsPerAxis rows before it
    // adds one band, so row kRowsPerAxis is the first to sit below an inner band.
    return top + kRowHeight * static_cast<double>(row) + kAxisBand * static_cast<double>(row / kRowsPerAxis);
  }
  [[nodiscard]] double lane_top(std::size_t row, bool send_lane) const {
    // The send lane is the upper one; the receive lane sits one lane and one gap lower.
    return row_top(row) + kLaneGap + (send_lane ? 0 : kLaneHeight + kLaneGap);
  }
  [[nodiscard]] double lane_middle(std::size_t row, bool send_lane) const {
    return lane_top(row, send_lane) + kLaneHeight / 2;
  }
};

double panel_height(std::size_t rows, bool heading) {
  // Besides the bands above and below the rows, there is one between each pair of groups, counted
  // as (rows - 1) / kRowsPerAxis, so an exact multiple of kRowsPerAxis adds none after its last
  // group. This total must agree with what panel returns, since the caller sizes the picture from
  // it.
  const std::size_t bands = rows == 0 ? 0 : (rows - 1) / kRowsPerAxis;
  return (heading ? kPanelHeading : 0) + kAxisBand * static_cast<double>(2 + bands) +
         kRowHeight * static_cast<double>(rows) + kPanelFooter;
}

std::string schedule_summary(const PictureSchedule& schedule) {
  const auto& phase = schedule.scheduled.phase;
  // Clamped at 0, since the unsigned difference would wrap if the horizon were below the bound.
  const std::uint32_t gap = phase.horizon > phase.endpoint_lower_bound ? phase.horizon - phase.endpoint_lower_bound : 0;
  return fmt::format("horizon {} cycles, endpoint lower bound {} (gap {}), strategy {}", phase.horizon,
                     phase.endpoint_lower_bound, gap, schedule.scheduled.strategy);
}

// Collects the whole document in out_; snapshot_ and tiles_ view the caller's data, which must
// outlive the Picture. Calls go begin, then one panel per schedule, then finish.
class Picture {
 public:
  Picture(std::string_view snapshot, std::uint32_t phase, std::uint16_t tile_count,
          std::span<const std::uint16_t> tiles, Axis axis)
      : snapshot_(snapshot), phase_(phase), tile_count_(tile_count), tiles_(tiles), axis_(axis) {}

  void begin(double height, std::string_view title, std::string_view subtitle, bool with_moved) {
    const double width = kLeft + kPlotWidth + kRight;
    // Width and height are also the viewBox, so one unit is one pixel; the name, title and
    // subtitle go through xml_escape.
    fmt::format_to(to(),
                   "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                   "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"{0}\" height=\"{1}\" viewBox=\"0 0 {0} {1}\">\n"
                   "<title>{2}</title>\n<style>{3}</style>\n"
                   "<rect width=\"100%\" height=\"100%\" fill=\"#fff\"/>\n"
                   "<text class=\"title\" x=\"12\" y=\"22\">{4}</text>\n"
                   "<text class=\"subtitle\" x=\"12\" y=\"40\">{5}</text>\n",
                   width, height, xml_escape(name()), kStyle, xml_escape(title), xml_escape(subtitle));
    // The legend row lies at y 50 to 60, between the subtitle and kHeader, where the first panel
    // begins.
    legend(with_moved);
  }

  // Draws `panel` from `top` down; returns where the next panel may start.
  double panel(const Panel& panel, double top, std::string_view heading, const std::vector<bool>* moved) {
    const PictureSchedule& schedule = *panel.schedule;
    const ex::PhysicalExchangePhase& phase = schedule.scheduled.phase;
    out_ += "<g class=\"panel\">\n";
    if (!heading.empty()) {
      fmt::format_to(to(), "<text class=\"heading\" x=\"12\" y=\"{}\">{}</text>\n", top + 13, xml_escape(heading));
      top += kPanelHeading;
    }
    // The first axis band, which holds tick labels, lies between the heading and the first row.
    const Rows rows{top + kAxisBand};
    const double plot_top = rows.top;
    // With no tiles the plot has no height, and only axes, ticks and marker lines are drawn.
    const double plot_bottom = tiles_.empty() ? plot_top : rows.row_top(tiles_.size() - 1) + kRowHeight;

    // Chain entries index placements; on_chain marks them for the tooltips, and bottleneck marks
    // each link's critical tile for a red row label.
    std::vector<bool> on_chain(schedule.scheduled.placements.size(), false);
    for (const std::uint32_t t : schedule.chain) on_chain[t] = true;
    std::vector<bool> bottleneck(tile_count_, false);  // a tile on which a chain link waits
    for (const std::uint32_t t : schedule.chain) {
      const std::uint16_t tile = schedule.scheduled.placements[t]->critical_tile;
      if (tile < bottleneck.size()) bottleneck[tile] = true;
    }

    // Stripes, labels, grid and the axis above, between groups of rows and below.
    for (std::size_t row = 0; row < tiles_.size(); ++row) {
      const double row_top = rows.row_top(row);
      if (row % 2 == 1) {
        fmt::format_to(to(), "<rect class=\"stripe\" x=\"{}\" y=\"{}\" width=\"{}\" height=\"{}\"/>\n", kLeft, row_top,
                       kPlotWidth, kRowHeight);
      }
      fmt::format_to(to(),
                     "<text{} x=\"{}\" y=\"{:.1f}\" text-anchor=\"end\">tile {}</text>"
                     "<text class=\"lane-letter\" x=\"{}\" y=\"{:.1f}\">S</text>"
                     "<text class=\"lane-letter\" x=\"{}\" y=\"{:.1f}\">R</text>\n",
                     tiles_[row] < bottleneck.size() && bottleneck[tiles_[row]] ? " class=\"bottleneck\"" : "",
                     kLeft - 14, row_top + kRowHeight / 2 + 4, tiles_[row], kLeft - 10, rows.lane_top(row, true) + 7,
                     kLeft - 10, rows.lane_top(row, false) + 7);
    }
    const std::uint64_t step = tick_step(axis_.extent);
    // Grid lines fall at every step from 0 up to the extent; the last one comes before the extent
    // when the step does not divide it.
    for (std::uint64_t cycle = 0; cycle <= axis_.extent; cycle += step) {
      fmt::format_to(to(), "<line class=\"grid\" x1=\"{0:.2f}\" y1=\"{1}\" x2=\"{0:.2f}\" y2=\"{2}\"/>\n",
                     axis_.x(cycle), plot_top, plot_bottom);
    }
    // Tick labels repeat above the rows, above each group after the first, and below the rows,
    // matching the bands that row_top and panel_height leave.
    tick_labels(plot_top - 5);
    for (std::size_t row = kRowsPerAxis; row < tiles_.size(); row += kRowsPerAxis) {
      tick_labels(rows.row_top(row) - 5);
    }
    tick_labels(plot_bottom + 13);
    fmt::format_to(to(),
                   "<line class=\"axis\" x1=\"{0}\" y1=\"{2}\" x2=\"{1}\" y2=\"{2}\"/>"
                   "<line class=\"axis\" x1=\"{0}\" y1=\"{3}\" x2=\"{1}\" y2=\"{3}\"/>"
                   "<text x=\"{4}\" y=\"{5}\" text-anchor=\"end\">cycles</text>\n",
                   kLeft, kLeft + kPlotWidth, plot_top, plot_bottom, kLeft - 14, plot_bottom + 13);

    // The chain is worked out before the bars, which need runs_through for the critical class, but
    // its SVG is appended after them so it draws on top.
    const ChainPath chain = chain_path(schedule, rows);
    // moved is null in a single-schedule picture, so no bar is outlined.
    const auto is_moved = [&](std::uint32_t t) { return moved != nullptr && t < moved->size() && (*moved)[t]; };
    for (std::size_t row = 0; row < tiles_.size(); ++row) {
      const std::uint16_t tile = tiles_[row];
      fmt::format_to(to(), "<g class=\"tile\" data-tile=\"{}\">\n", tile);
      for (const bool send_lane : {true, false}) {
        fmt::format_to(to(), "<g class=\"lane {}\">\n", send_lane ? "send" : "receive");
        std::vector<const ex::ExchangeActivity*> lane;
        if (tile < phase.activities.size()) {
          for (const auto& a : phase.activities[tile]) {
            if (sends(a.kind) == send_lane) lane.push_back(&a);
          }
        }
        // Later bars over earlier tails: a tail never hides where a bar starts.
        std::ranges::stable_sort(lane, {}, &ex::ExchangeActivity::start);
        const double y = rows.lane_top(row, send_lane);
        for (const ex::ExchangeActivity* a : lane) {
          const bool critical = chain.runs_through(tile, a->transfer);
          const bool moved_here = is_moved(a->transfer);
          fmt::format_to(to(), "<g class=\"bar {}{}{}\" data-transfer=\"{}\"><title>{}</title>", css_class(a->kind),
                         critical ? " critical" : "", moved_here ? " moved" : "", a->transfer,
                         xml_escape(tooltip(schedule.problem, tile, *a,
                                            a->transfer < on_chain.size() && on_chain[a->transfer], moved_here)));
          // A pixel short where there is room, so that back-to-back bars stay apart.
          double width = axis_.width(a->start, a->bus_end, kMinimumBarWidth);
          // Only bars wider than three pixels are shortened, so the thinnest keep their minimum
          // width.
          if (width > 3) width -= 1;
          fmt::format_to(to(), "<rect x=\"{:.2f}\" y=\"{}\" width=\"{:.2f}\" height=\"{}\"/>", axis_.x(a->start), y,
                         width, kLaneHeight);
          // The faded tail covers bus_end..end, the memory part; an activity ending with its bus
          // use has none.
          if (a->end > a->bus_end) {
            fmt::format_to(to(), "<rect class=\"tail\" x=\"{:.2f}\" y=\"{}\" width=\"{:.2f}\" height=\"{}\"/>",
                           axis_.x(a->bus_end), y, axis_.width(a->bus_end, a->end, 0), kLaneHeight);
          }
          out_ += "</g>\n";
        }
        out_ += "</g>\n";
      }
      out_ += "</g>\n";
    }
    out_ += chain.svg;

    // The bound and the horizon over the bars, labelled on two lines below
    // the axis, each label on the side of its line where there is room.
    const auto anchor = [&](std::uint64_t cycle) { return 2 * cycle < axis_.extent ? "start" : "end"; };
    fmt::format_to(to(),
                   "<line class=\"bound\" x1=\"{0:.2f}\" y1=\"{1}\" x2=\"{0:.2f}\" y2=\"{2}\"/>"
                   "<text x=\"{0:.2f}\" y=\"{3}\" text-anchor=\"{4}\">endpoint lower bound {5}</text>\n"
                   "<line class=\"horizon\" x1=\"{6:.2f}\" y1=\"{1}\" x2=\"{6:.2f}\" y2=\"{2}\"/>"
                   "<text x=\"{6:.2f}\" y=\"{7}\" text-anchor=\"{8}\">horizon {9}</text>\n",
                   axis_.x(phase.endpoint_lower_bound), plot_top - 3, plot_bottom + 3, plot_bottom + 40,
                   anchor(phase.endpoint_lower_bound), phase.endpoint_lower_bound, axis_.x(phase.horizon),
                   plot_bottom + 27, anchor(phase.horizon), phase.horizon);
    out_ += "</g>\n";
    // Counted from the original top, this is the heading, two bands plus the inner ones, the rows
    // and the footer, exactly as panel_height gives it.
    return plot_bottom + kAxisBand + kPanelFooter;
  }

  std::string finish() {
    out_ += "</svg>\n";
    return std::move(out_);
  }

  [[nodiscard]] std::string name() const { return fmt::format("phase {} of {}", phase_, snapshot_); }

 private:
  // The critical chain as drawn: thick strokes over the bars it runs
  // through, thin lines between them.
  struct ChainPath {
    std::string svg;
    // Sorted at the end of chain_path so that runs_through can binary-search it.
    std::vector<std::pair<std::uint16_t, std::uint32_t>> through;  // (tile, transfer), sorted

    [[nodiscard]] bool runs_through(std::uint16_t tile, std::uint32_t transfer) const {
      return std::ranges::binary_search(through, std::pair{tile, transfer});
    }
  };

  // Each link of the chain waited on its critical tile, on the side its
  // predecessor last used there; the predecessor is drawn on its own
  // critical tile and on that one, joined across the rows, and the wait
  // between the two transfers runs along the shared lane. A link on a tile
  // that is not shown breaks the path.
  ChainPath chain_path(const PictureSchedule& schedule, const Rows& rows) const {
    const ex::PhysicalExchangePhase& phase = schedule.scheduled.phase;
    const auto& placements = schedule.scheduled.placements;
    // Maps a tile to its shown row; every shown tile must be below tile_count_, since it indexes
    // this table.
    std::vector<std::optional<std::size_t>> row_of(tile_count_);
    for (std::size_t row = 0; row < tiles_.size(); ++row) row_of[tiles_[row]] = row;

    struct Stop {  // a chain transfer's bar on one shown row
      const ex::ExchangeActivity* activity;
      double y;
    };
    // There is no stop when the tile is not shown or holds no activity of the transfer; otherwise
    // the stop's y is the middle of the lane the activity's kind goes to.
    const auto stop = [&](std::uint32_t transfer, std::uint16_t tile) -> std::optional<Stop> {
      if (tile >= row_of.size() || !row_of[tile]) return std::nullopt;
      const ex::ExchangeActivity* a = activity_of(phase, tile, transfer);
      if (a == nullptr) return std::nullopt;
      return Stop{a, rows.lane_middle(*row_of[tile], sends(a->kind))};
    };

    ChainPath path;
    std::string link;  // the thin path's data
    std::string bars;
    const auto bar = [&](const Stop& s) {
      const double x = axis_.x(s.activity->start);
      fmt::format_to(std::back_inserter(bars),
                     "<line class=\"chain-bar\" x1=\"{:.2f}\" y1=\"{:.1f}\" x2=\"{:.2f}\" y2=\"{:.1f}\"/>\n", x, s.y,
                     x + axis_.width(s.activity->start, s.activity->bus_end, kChainMinimumWidth), s.y);
    };
    bool drawing = false;  // the thin path has a current point
    // The chain is stored latest first, so walking it backwards draws from the earliest link on. A
    // link enters on its own critical tile and leaves on the tile the next later link waited on,
    // where the thin line then reaches that link's start. The last link leaves where it entered.
    for (auto it = schedule.chain.rbegin(); it != schedule.chain.rend(); ++it) {
      const std::uint32_t t = *it;
      const std::uint16_t entry_tile = placements[t]->critical_tile;
      const std::uint16_t exit_tile =
          std::next(it) != schedule.chain.rend() ? placements[*std::next(it)]->critical_tile : entry_tile;
      const auto entry = stop(t, entry_tile);
      const auto exit = stop(t, exit_tile);
      // A missing stop clears drawing, so the next point starts a new subpath with M and the line
      // is broken where the chain leaves the shown rows.
      if (entry) {
        path.through.emplace_back(entry_tile, t);
        bar(*entry);
        // Along the wait from the predecessor, or a new start.
        fmt::format_to(std::back_inserter(link), "{}{:.2f} {:.1f}", drawing ? " L" : " M",
                       axis_.x(entry->activity->start), entry->y);
        drawing = true;
      } else {
        drawing = false;
      }
      if (exit) {
        // A link whose two tiles coincide gets one thick bar and one through entry.
        if (exit_tile != entry_tile) {
          path.through.emplace_back(exit_tile, t);
          bar(*exit);
        }
        // Moves to the bar's start on the exit tile and runs along its bus part; the next link's
        // entry continues from there.
        fmt::format_to(std::back_inserter(link), "{}{:.2f} {:.1f} H{:.2f}", drawing ? " L" : " M",
                       axis_.x(exit->activity->start), exit->y, axis_.x(exit->activity->bus_end));
        drawing = true;
      } else {
        drawing = false;
      }
    }
    std::ranges::sort(path.through);
    path.svg = "<g class=\"chain\">\n";
    if (!link.empty()) {
      // substr(1) drops the space that each segment starts with.
      fmt::format_to(std::back_inserter(path.svg), "<path class=\"chain-link\" d=\"{}\"/>\n", link.substr(1));
    }
    path.svg += bars;
    path.svg += "</g>\n";
    return path;
  }

  void tick_labels(double y) {
    const std::uint64_t step = tick_step(axis_.extent);
    for (std::uint64_t cycle = 0; cycle <= axis_.extent; cycle += step) {
      fmt::format_to(to(), "<text class=\"tick\" x=\"{:.2f}\" y=\"{}\" text-anchor=\"middle\">{}</text>",
                     axis_.x(cycle), y, cycle);
    }
    out_ += "\n";
  }

  void legend(bool with_moved) {
    double lx = 12;
    const auto item = [&](std::string_view mark, std::string_view label) {
      fmt::format_to(to(), "{}<text x=\"{}\" y=\"59\">{}</text>\n", mark, lx + 24, label);
      // Text width is estimated at 6.2 pixels a character: "horizon" advances the next item by 24
      // + 43.4 + 16 = 83.4 pixels.
      lx += 24 + 6.2 * static_cast<double>(label.size()) + 16;
    };
    const auto box = [&](std::string_view cls) {
      return fmt::format("<rect class=\"{}\" x=\"{}\" y=\"50\" width=\"14\" height=\"10\"/>", cls, lx);
    };
    const auto line = [&](std::string_view cls) {
      return fmt::format("<line class=\"{}\" x1=\"{}\" y1=\"55\" x2=\"{}\" y2=\"55\"/>", cls, lx, lx + 14);
    };
    item(box("send"), "Send (S lane)");
    item(box("receive"), "Receive (R lane)");
    item(box("partner-busy"), "PartnerBusy: partner's borrowed send cycles");
    // Both classes apply, so the box shows the faded send colour that a tail gets.
    item(box("send tail"), "memory tail");
    item(line("chain-bar") +
             fmt::format("<line class=\"chain-link\" x1=\"{}\" y1=\"55\" x2=\"{}\" y2=\"55\"/>", lx + 14, lx + 18),
         "critical chain, its waits thin");
    if (with_moved) {
      item(
          fmt::format("<g class=\"moved\"><rect class=\"send\" x=\"{}\" y=\"50\" width=\"14\" height=\"10\"/></g>", lx),
          "moved");
    }
    item(line("bound"), "endpoint lower bound");
    item(line("horizon"), "horizon");
  }

  std::back_insert_iterator<std::string> to() { return std::back_inserter(out_); }

  std::string_view snapshot_;
  std::uint32_t phase_;
  std::uint16_t tile_count_;
  std::span<const std::uint16_t> tiles_;
  Axis axis_;
  std::string out_;
};

// Counts the tiles among `tiles` that hold an activity of any chain transfer; the subtitle gives
// it for all tiles and for the shown ones.
std::size_t chain_tiles(const PictureSchedule& schedule, std::span<const std::uint16_t> tiles) {
  std::size_t count = 0;
  for (const std::uint16_t tile : tiles) {
    const auto& activities = schedule.scheduled.phase.activities;
    if (tile < activities.size() && std::ranges::any_of(activities[tile], [&](const ex::ExchangeActivity& a) {
          return std::ranges::find(schedule.chain, a.transfer) != schedule.chain.end();
        })) {
      ++count;
    }
  }
  return count;
}

std::vector<std::uint16_t> all_tiles(std::uint16_t tile_count) {
  std::vector<std::uint16_t> tiles(tile_count);
  for (std::uint16_t tile = 0; tile < tile_count; ++tile) tiles[tile] = tile;
  return tiles;
}

}  // namespace

// Escapes the five XML special characters. Each undecodable byte (a sequence length of 0), each
// control character that XML 1.0 does not allow, and DEL become U+FFFD. Only a sequence's first
// byte is tested, and for a multi-byte sequence that byte is at least 0x80, so only ASCII can
// match the control tests.
std::string xml_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const std::size_t length = tarn_runtime::utf8_sequence_length(text);
    const auto c = static_cast<unsigned char>(text.front());
    if (length == 0 || (c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7f) {
      out += "\uFFFD";
      // An undecodable byte is skipped alone, so decoding resumes at the next byte.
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

// Rows are drawn in ascending tile order, whatever preference picked them.
std::vector<std::uint16_t> default_tiles(const PictureSchedule& schedule, std::size_t rows) {
  auto tiles = preferred_tiles(schedule, rows);
  std::ranges::sort(tiles);
  return tiles;
}

// Builds each transfer's uses as lists of (tile, kind, start, bus_end, end, width), in tile order
// then activity order, and marks a transfer moved when its lists differ; a transfer indexed in
// only one schedule is moved. E.g. transfer 5 sending on tile 2 from cycle 100 in A and from 104
// in B is moved.
std::vector<bool> moved_transfers(const PictureSchedule& a, const PictureSchedule& b) {
  using Use = std::tuple<std::size_t, ex::ExchangeActivityKind, std::uint32_t, std::uint32_t, std::uint32_t,
                         ex::ExchangeItemWidth>;
  const auto uses = [](const PictureSchedule& s) {
    std::vector<std::vector<Use>> per_transfer(s.scheduled.placements.size());
    const auto& activities = s.scheduled.phase.activities;
    for (std::size_t tile = 0; tile < activities.size(); ++tile) {
      for (const auto& x : activities[tile]) {
        // Sized by placements, and grown if an activity names a higher transfer.
        if (x.transfer >= per_transfer.size()) per_transfer.resize(x.transfer + 1);
        per_transfer[x.transfer].emplace_back(tile, x.kind, x.start, x.bus_end, x.end, x.width);
      }
    }
    return per_transfer;
  };
  const auto in_a = uses(a);
  const auto in_b = uses(b);
  std::vector<bool> moved(std::max(in_a.size(), in_b.size()), true);
  for (std::size_t t = 0; t < std::min(in_a.size(), in_b.size()); ++t) moved[t] = in_a[t] != in_b[t];
  return moved;
}

std::vector<std::uint16_t> difference_tiles(const PictureSchedule& a, const PictureSchedule& b, std::size_t rows) {
  // Preference order: the critical tiles of A's chain, then B's, then tiles by how many activities
  // of moved transfers they hold in both schedules, then A's and B's own busiest choices taken
  // alternately. A tile idle in both schedules is never chosen.
  TileChoice choice({&a, &b}, rows);
  for (const PictureSchedule* s : {&a, &b}) {
    for (const std::uint32_t t : s->chain) choice.take(s->scheduled.placements[t]->critical_tile);
  }
  const std::vector<bool> moved = moved_transfers(a, b);
  std::vector<std::pair<std::size_t, std::uint16_t>> moves;  // (activities of moved transfers, tile)
  const std::size_t tiles = std::max(a.scheduled.phase.activities.size(), b.scheduled.phase.activities.size());
  for (std::size_t tile = 0; tile < tiles; ++tile) {
    std::size_t count = 0;
    for (const PictureSchedule* s : {&a, &b}) {
      if (tile >= s->scheduled.phase.activities.size()) continue;
      for (const auto& x : s->scheduled.phase.activities[tile]) count += x.transfer < moved.size() && moved[x.transfer];
    }
    // Tiles without moved activities are left to the later stages.
    if (count > 0) moves.emplace_back(count, static_cast<std::uint16_t>(tile));
  }
  std::ranges::sort(
      moves, [](const auto& x, const auto& y) { return x.first != y.first ? x.first > y.first : x.second < y.second; });
  for (const auto& [count, tile] : moves) choice.take(tile);
  // Each list is capped at rows, which is enough, since at most rows tiles can be taken in all.
  const auto from_a = preferred_tiles(a, rows);
  const auto from_b = preferred_tiles(b, rows);
  for (std::size_t i = 0; i < std::max(from_a.size(), from_b.size()); ++i) {
    if (i < from_a.size()) choice.take(from_a[i]);
    if (i < from_b.size()) choice.take(from_b[i]);
  }
  return choice.ascending();
}

std::string render_timeline_svg(std::string_view snapshot, std::uint16_t tile_count, const Panel& panel,
                                std::span<const std::uint16_t> tiles) {
  const PictureSchedule& schedule = *panel.schedule;
  // The axis is fitted to the shown tiles, the horizon and the bound.
  Picture picture(snapshot, schedule.scheduled.phase.phase, tile_count, tiles, axis_for({&schedule}, tiles));
  const std::size_t chain_size = schedule.chain.size();
  const std::string title = fmt::format("{}: {}", picture.name(), schedule_summary(schedule));
  const std::string subtitle = fmt::format(
      "{}, {} transfers, {} of {} tiles shown; critical chain: {} transfer{} on {} tiles ({} shown; red labels: "
      "tiles its links wait on); rowFingerprint={:016x}",
      panel.label, schedule.problem.transfers.size(), tiles.size(), tile_count, chain_size, chain_size == 1 ? "" : "s",
      chain_tiles(schedule, all_tiles(tile_count)), chain_tiles(schedule, tiles), schedule.row_fingerprint);
  // The height comes from panel_height with no heading, as panel draws none for an empty heading.
  picture.begin(kHeader + panel_height(tiles.size(), false), title, subtitle, false);
  picture.panel(panel, kHeader, "", nullptr);
  return picture.finish();
}

std::string render_difference_svg(std::string_view snapshot, std::uint16_t tile_count, const Panel& a, const Panel& b,
                                  std::span<const std::uint16_t> tiles) {
  // One axis for both schedules, so the same cycle sits at the same x in both panels.
  Picture picture(snapshot, a.schedule->scheduled.phase.phase, tile_count, tiles,
                  axis_for({a.schedule, b.schedule}, tiles));
  const std::vector<bool> moved = moved_transfers(*a.schedule, *b.schedule);
  const auto moved_count = std::ranges::count(moved, true);
  const auto& ha = a.schedule->scheduled.phase.horizon;
  const auto& hb = b.schedule->scheduled.phase.horizon;
  const std::string title = fmt::format("{}: A {} above, B {} below", picture.name(), a.label, b.label);
  const std::string subtitle = fmt::format(
      "horizon {} → {} ({:+} cycles); {} of {} transfers placed differently (outlined); {} of {} tiles "
      "shown",
      ha, hb, static_cast<std::int64_t>(hb) - static_cast<std::int64_t>(ha), moved_count, moved.size(), tiles.size(),
      tile_count);
  const double panel = panel_height(tiles.size(), true);
  // Two headed panels; panel returns exactly panel_height past its top, so B starts where A ends
  // and the total height matches.
  picture.begin(kHeader + 2 * panel, title, subtitle, true);
  double top = kHeader;
  for (const auto& [p, letter] : {std::pair{&a, "A"}, std::pair{&b, "B"}}) {
    const std::string heading =
        fmt::format("{}: {}: {}; critical chain {} transfers; rowFingerprint={:016x}", letter, p->label,
                    schedule_summary(*p->schedule), p->schedule->chain.size(), p->schedule->row_fingerprint);
    // Both panels receive the same moved flags, so a moved transfer is outlined in each.
    top = picture.panel(*p, top, heading, &moved);
  }
  return picture.finish();
}

}  // namespace tarn_phase_svg
