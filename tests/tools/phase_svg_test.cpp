// tarn-phase-svg: the schedule it draws is the one tarn-tests reports, its
// picture is well-formed XML with one bar per activity of the shown tiles and
// the critical chain's bars marked, and its failures are reported as
// tarn-tests reports them.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "codegen/exchange/scheduling.h"
#include "codegen/exchange/input/snapshot_reader.h"
#include "process.h"
#include "tools/phase_svg/scheduled_phase.h"
#include "tools/phase_svg/timeline_svg.h"
#include "xml_check.h"

namespace {

namespace ex = tarn_codegen::exchange;
using tarn_phase_svg::critical_chain;
using tarn_codegen::exchange::schedule_exchange_problem_with_placements;
using tarn_test_support::parse_xml;
using tarn_test_support::run_process;
using tarn_test_support::temp_path;
using tarn_test_support::slurp;
using tarn_test_support::XmlElement;

// The path of the tarn-phase-svg binary comes from the build; every run below uses kSourceDir as
// its working directory, so example paths such as examples/halo-4x4.json are resolved relative to
// it.
const std::string kProgram = TARN_PHASE_SVG_BINARY;
const std::string kSourceDir = TARN_SOURCE_DIR;
// Every example phase is scheduled under each of these three priorities when the drawn schedule is
// checked against the reported one.
constexpr ex::Priority kPriorities[] = {ex::Priority::Combined, ex::Priority::Directional,
                                        ex::Priority::RemainingDirectional};

// Reads an example snapshot from the source tree. On failure it records a non-fatal test failure
// and returns an empty snapshot, so a caller that loops over its phases loops over none.
ex::ExchangeScheduleSnapshot example(const std::string& name) {
  auto snapshot = ex::read_snapshot_file(kSourceDir + "/examples/" + name);
  EXPECT_TRUE(snapshot) << name;
  return snapshot ? std::move(*snapshot) : ex::ExchangeScheduleSnapshot{};
}

// Walks every .json file in examples and checks each phase under each priority. The schedule with
// placements must match the call tarn-tests makes: both succeed or both fail with the same error,
// and a success gives the same phase result and one placement per transfer.
TEST(ScheduledPhase, EqualsTheEntryPointOnEveryExampleAndPriority) {
  for (const auto& entry : std::filesystem::directory_iterator(kSourceDir + "/examples")) {
    if (entry.path().extension() != ".json") continue;
    const auto snapshot = example(entry.path().filename().string());
    for (const auto& problem : snapshot.phases) {
      for (const ex::Priority priority : kPriorities) {
        SCOPED_TRACE(entry.path().filename().string() + " phase " + std::to_string(problem.phase) + " " +
                     std::string(ex::to_string(priority)));
        const auto reported = ex::schedule_exchange_problem_with_priority(snapshot.tile_count, problem, priority);
        const auto drawn = schedule_exchange_problem_with_placements(snapshot.tile_count, problem, priority);
        // Fatal on a mismatch, because the checks below dereference both results.
        ASSERT_EQ(reported.has_value(), drawn.has_value());
        if (!reported) {
          EXPECT_EQ(reported.error(), drawn.error());
          continue;
        }
        EXPECT_TRUE(drawn->phase == *reported);
        ASSERT_EQ(drawn->placements.size(), problem.transfers.size());
        // A phase with at least one transfer must have a non-empty critical chain; only a phase
        // without transfers may have an empty one.
        EXPECT_FALSE(critical_chain(drawn->placements).empty() && !problem.transfers.empty());
      }
    }
  }
}

// Both problems must be refused by both calls on a 3-tile phase, and with the same message.
TEST(ScheduledPhase, FailsAsTheEntryPointDoes) {
  // Builds a transfer from tile `source` at address 0x1000 to tiles 0 and 1 at address 0x4000,
  // with the given word count and width.
  const auto transfer = [](std::uint16_t source, std::uint32_t words, ex::ExchangeItemWidth width) {
    ex::ExchangeScheduleTransfer t;
    t.source = source;
    t.source_addresses = {0x1000};
    t.destinations = {{0, 0x4000}, {1, 0x4000}};
    t.words = words;
    t.width = width;
    return t;
  };
  // A zero word count, and a Paired64 source whose partner is outside a 3-tile phase.
  for (const ex::ExchangeScheduleProblem& problem :
       {ex::ExchangeScheduleProblem{5, {transfer(2, 0, ex::ExchangeItemWidth::Word32)}},
        ex::ExchangeScheduleProblem{0, {transfer(2, 8, ex::ExchangeItemWidth::Paired64)}}}) {
    const auto reported = ex::schedule_exchange_problem_with_priority(3, problem, ex::Priority::Combined);
    const auto drawn = schedule_exchange_problem_with_placements(3, problem, ex::Priority::Combined);
    ASSERT_FALSE(reported);
    ASSERT_FALSE(drawn);
    EXPECT_EQ(drawn.error(), reported.error());
  }
}

// One bar as read from a tile's lane. `element` points into the XML tree held by the Picture it
// came from.
struct Bar {
  std::uint16_t tile = 0;
  bool send_lane = false;
  std::uint32_t transfer = 0;
  const XmlElement* element = nullptr;
};

// What read_picture collects from one SVG in a single walk over its elements.
struct Picture {
  XmlElement root;
  std::vector<std::string> rows;  // tile labels, top to bottom, of every panel
  std::vector<Bar> bars;
  std::set<std::pair<std::uint16_t, std::uint32_t>> marked;  // (tile, transfer) of the bars marked critical
  std::vector<const XmlElement*> chain_bars;                 // the chain's thick strokes
  std::size_t chain_links = 0;                               // its thin paths
  std::size_t panels = 0;
  std::string text;  // all text of the picture, for the figures it states
};

// Reads a picture; fails the test when it is not well-formed or a row lacks
// its send or receive lane, or a lane holds a bar of the other side.
std::optional<Picture> read_picture(const std::string& svg) {
  // A parse failure reports the parser's error as a test failure and gives nullopt.
  auto root = parse_xml(svg);
  EXPECT_TRUE(root) << root.error();
  if (!root) return std::nullopt;
  // The fields are filled in declaration order: the root, then empty rows, bars, marked and
  // chain_bars, then zero chain_links and panels, then empty text.
  Picture picture{std::move(*root), {}, {}, {}, {}, 0, 0, {}};
  EXPECT_EQ(picture.root.name, "svg");
  // The text of every element is joined with newlines, so a figure the picture states, such as a
  // row fingerprint, can be found with a plain search.
  picture.root.visit([&](const XmlElement& e) {
    picture.text += e.text + "\n";
    // Rows are taken from the "tile " labels in document order. In a picture with two panels, each
    // tile therefore appears once per panel.
    if (e.name == "text" && e.text.starts_with("tile ")) picture.rows.push_back(e.text);
    if (e.has_class("panel")) ++picture.panels;
    if (e.name == "g" && e.has_class("chain")) {  // not the legend's sample
      for (const XmlElement& part : e.children) {
        if (part.has_class("chain-bar")) picture.chain_bars.push_back(&part);
        if (part.has_class("chain-link")) ++picture.chain_links;
      }
    }
    // Only tile groups go on to the lane checks below.
    if (e.name != "g" || !e.has_class("tile")) return;
    const auto tile = static_cast<std::uint16_t>(std::stoul(*e.attribute("data-tile")));
    // An ASSERT inside the lambda returns only from the lambda. This tile's bars are then skipped,
    // and the walk goes on to the other elements.
    ASSERT_EQ(e.children.size(), 2u) << "tile " << tile;
    EXPECT_TRUE(e.children[0].has_class("send") && e.children[1].has_class("receive")) << "tile " << tile;
    for (const XmlElement& lane : e.children) {
      const bool send_lane = lane.has_class("send");
      EXPECT_TRUE(lane.has_class("lane"));
      for (const XmlElement& bar : lane.children) {
        EXPECT_TRUE(bar.has_class("bar"));
        // A bar belongs in the send lane exactly when it is a send bar or a partner-busy bar; any
        // other bar belongs in the receive lane.
        EXPECT_EQ(send_lane, bar.has_class("send") || bar.has_class("partner-busy")) << "tile " << tile;
        EXPECT_TRUE(!bar.children.empty() && bar.children.front().name == "title") << "a bar without its tooltip";
        const auto transfer = static_cast<std::uint32_t>(std::stoul(*bar.attribute("data-transfer")));
        picture.bars.push_back(Bar{tile, send_lane, transfer, &bar});
        // Because `marked` is a set, a transfer marked more than once on the same tile counts
        // once.
        if (bar.has_class("critical")) picture.marked.emplace(tile, transfer);
      }
    }
  });
  return picture;
}

// Runs the program and reads its picture.
std::optional<Picture> draw(const std::vector<std::string>& args) {
  // Every call writes to the same output name, so each picture replaces the one before.
  const std::string output = temp_path("phase-svg.svg");
  std::vector<std::string> all = args;
  all.insert(all.end(), {"-o", output});
  const auto result = run_process(kProgram, all, {}, kSourceDir);
  EXPECT_EQ(result.status, 0) << result.err;
  // A successful run prints nothing on standard output or standard error; the picture goes only to
  // the -o file.
  EXPECT_EQ(result.out + result.err, "");
  return read_picture(slurp(output));
}

// The number of bars and the critical marks that the picture of a chosen set of tiles must show.
struct Expected {
  std::size_t bars = 0;
  std::set<std::pair<std::uint16_t, std::uint32_t>> marked;  // (tile, transfer) the chain runs through
};

// What the picture of `tiles` must hold, from tarn-tests' own scheduling call:
// every activity a bar, and each chain transfer marked on the tile where it
// waited and on the tile where the next link waits.
Expected expected_bars(const std::string& name, std::uint32_t phase_id, const std::vector<std::uint16_t>& tiles) {
  const auto snapshot = example(name);
  // Picks the phase by its id, not by its position in the snapshot.
  const auto& problem = *std::ranges::find(snapshot.phases, phase_id, &ex::ExchangeScheduleProblem::phase);
  const auto reported =
      ex::schedule_exchange_problem_with_priority(snapshot.tile_count, problem, ex::Priority::Combined);
  const auto drawn = schedule_exchange_problem_with_placements(snapshot.tile_count, problem, ex::Priority::Combined);
  Expected expected;
  // chain holds transfer indices in chain order; each one indexes drawn->placements.
  const auto chain = critical_chain(drawn->placements);
  const std::set<std::uint16_t> shown(tiles.begin(), tiles.end());
  for (std::size_t i = 0; i < chain.size(); ++i) {
    // Link i is marked on its own critical tile and on the critical tile of link i-1. For i == 0
    // both are the same link, and the set keeps one entry. Example: for chain {7, 2}, i=0 marks
    // (tile of 7, 7), and i=1 marks (tile of 2, 2) and (tile of 7, 2).
    for (const std::size_t link : {i, i == 0 ? i : i - 1}) {
      const std::uint16_t tile = drawn->placements[chain[link]]->critical_tile;
      if (shown.contains(tile)) expected.marked.emplace(tile, chain[i]);
    }
  }
  // Each activity of a shown tile in the reported schedule is one bar, so the counts add up over
  // the shown tiles.
  for (const std::uint16_t tile : tiles) expected.bars += reported->activities[tile].size();
  return expected;
}

TEST(PhaseSvg, LanesPerTileAndTheChainAsOnePath) {
  // halo-4x4 phase 1: full duplex, tile 0 sends and receives at once; phase
  // 7: two transfers on eight tiles. Every active tile is shown.
  for (const auto& [phase, tiles] : std::vector<std::pair<std::string, std::vector<std::uint16_t>>>{
           {"1", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}}, {"7", {0, 2, 3, 4, 5, 6, 7, 9}}}) {
    SCOPED_TRACE("phase " + phase);
    const auto picture = draw({"examples/halo-4x4.json", "--phase", phase});
    ASSERT_TRUE(picture);
    const auto expected = expected_bars("halo-4x4.json", static_cast<std::uint32_t>(std::stoul(phase)), tiles);
    std::vector<std::string> labels;
    for (const std::uint16_t tile : tiles) labels.push_back("tile " + std::to_string(tile));
    EXPECT_EQ(picture->rows, labels);
    EXPECT_EQ(picture->bars.size(), expected.bars);
    EXPECT_EQ(picture->marked, expected.marked);
    // Makes sure the comparison of marks above is not passing only because both sets are empty.
    EXPECT_FALSE(expected.marked.empty());
    // The whole chain is drawn as one thin path, with one thick stroke per marked tile and
    // transfer.
    EXPECT_EQ(picture->chain_links, 1u);
    EXPECT_EQ(picture->chain_bars.size(), expected.marked.size());
    for (const XmlElement* stroke : picture->chain_bars) {
      // Every chain stroke must be at least 3 units wide, so even a very short activity stays
      // visible.
      EXPECT_GE(std::stod(*stroke->attribute("x2")) - std::stod(*stroke->attribute("x1")), 3.0);
    }
  }
}

// --tiles keeps the order it is given in: 17, 3, 100 stays as is and is not sorted.
TEST(PhaseSvg, ChosenTilesInTheirOrder) {
  const auto picture = draw({"examples/mix-128x5.json", "--phase", "2", "--tiles", "17,3,100"});
  ASSERT_TRUE(picture);
  EXPECT_EQ(picture->rows, (std::vector<std::string>{"tile 17", "tile 3", "tile 100"}));
  const auto expected = expected_bars("mix-128x5.json", 2, {17, 3, 100});
  EXPECT_EQ(picture->bars.size(), expected.bars);
  EXPECT_EQ(picture->marked, expected.marked);
}

// Without a choice of tiles, a busy phase shows at most 64 rows; --busiest 5 narrows this to 5.
TEST(PhaseSvg, RowsOfALargePhaseAreLimited) {
  // mix-128x5 phase 0 keeps more than 64 tiles busy.
  for (const auto& [args, rows] :
       std::vector<std::pair<std::vector<std::string>, std::size_t>>{{{}, 64}, {{"--busiest", "5"}, 5}}) {
    std::vector<std::string> all{"examples/mix-128x5.json", "--phase", "0"};
    all.insert(all.end(), args.begin(), args.end());
    const auto picture = draw(all);
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->rows.size(), rows);
  }
}

// The rowFingerprint of phase `phase` in a saved tarn-tests output.
std::string reported_fingerprint(const std::string& expected_output, std::uint32_t phase) {
  // Reads a saved tarn-tests report. Searching for the key starts at that phase's line, so the
  // fingerprint of an earlier phase is never taken.
  const std::string text = slurp(kSourceDir + "/tests/tools/expected/" + expected_output);
  const std::size_t line = text.find("phase=" + std::to_string(phase) + " transfers=");
  const std::size_t at = text.find("rowFingerprint=", line);
  // Takes the 15 characters of "rowFingerprint=" plus the 16 that follow. It gives "" when either
  // the phase line or the key is missing, which the caller checks for.
  return line == std::string::npos || at == std::string::npos ? "" : text.substr(at, 31);
}

// For each saved report, drawing the same phase with the same options must state the same
// fingerprint that tarn-tests printed.
TEST(PhaseSvg, DrawsTheScheduleThatTarnTestsMeasured) {
  for (const auto& [args, output] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{"--select-widths"}, "select-widths-paired-32.out"},
           {{"--select-widths", "--replay-cache", "--relocate-by", "16"}, "replay-cache-relocate-16-paired-32.out"},
           {{"--priority", "directional"}, "schedule-mix-128x5-directional.out"}}) {
    SCOPED_TRACE(output);
    const std::string fingerprint = reported_fingerprint(output, 0);
    ASSERT_FALSE(fingerprint.empty());
    // Reports whose names contain "paired" were made from the paired-32 example; the others were
    // made from mix-128x5.
    std::vector<std::string> all{output.find("paired") != std::string::npos ? "examples/paired-32.json"
                                                                            : "examples/mix-128x5.json",
                                 "--phase", "0"};
    all.insert(all.end(), args.begin(), args.end());
    const auto picture = draw(all);
    ASSERT_TRUE(picture);
    EXPECT_NE(picture->text.find(fingerprint), std::string::npos) << picture->text;
  }
}

TEST(PhaseSvg, DifferenceOfTwoSchedulesMarksTheMovedTransfers) {
  const auto snapshot = example("mix-128x5.json");
  const auto& problem = snapshot.phases[2];
  // Schedules phase 2 of mix-128x5 under a single priority; `moved` below holds one flag per
  // transfer of this phase.
  const auto schedule = [&](ex::Priority priority) {
    return *tarn_phase_svg::schedule_for_picture(snapshot.tile_count, problem, {priority});
  };
  const auto a = schedule(ex::Priority::Combined);
  const auto b = schedule(ex::Priority::Directional);
  const std::vector<bool> moved = tarn_phase_svg::moved_transfers(a, b);
  // Requires both moved and unmoved transfers, so the outline check below can tell the two apart.
  ASSERT_NE(std::ranges::count(moved, true), 0);
  ASSERT_NE(std::ranges::count(moved, false), 0);
  // The same schedule twice moves nothing.
  EXPECT_EQ(std::ranges::count(tarn_phase_svg::moved_transfers(a, a), true), 0);

  // A difference picture with the 12 busiest tiles gives two panels. Both panels must list the
  // same 12 tiles in the same order.
  const auto picture = draw({"examples/mix-128x5.json", "--phase", std::to_string(problem.phase), "--versus-priority",
                             "directional", "--busiest", "12"});
  ASSERT_TRUE(picture);
  EXPECT_EQ(picture->panels, 2u);
  ASSERT_EQ(picture->rows.size(), 24u);
  EXPECT_TRUE(std::equal(picture->rows.begin(), picture->rows.begin() + 12, picture->rows.begin() + 12));
  std::size_t outlined = 0;
  for (const Bar& bar : picture->bars) {
    // In both panels, a bar is outlined exactly when its transfer was placed differently by the
    // two priorities.
    EXPECT_EQ(bar.element->has_class("moved"), moved[bar.transfer]) << "transfer " << bar.transfer;
    outlined += bar.element->has_class("moved");
  }
  EXPECT_GT(outlined, 0u);
  // The picture also states how many transfers moved, out of all transfers of the phase.
  EXPECT_NE(picture->text.find(fmt::format("{} of {} transfers placed differently", std::ranges::count(moved, true),
                                           moved.size())),
            std::string::npos);
}

TEST(PhaseSvg, AFailedWriteLeavesTheOldPictureIntact) {
  const std::string folder = temp_path("phase-svg-full");
  std::filesystem::create_directories(folder);
  const std::string path = folder + "/old.svg";
  std::ofstream(path) << "old picture";
  // A write past the file size limit fails like one into a full file system
  // (EFBIG rather than ENOSPC), and the picture is far larger than 4 KiB.
  const auto result = run_process("/bin/sh",
                                  {"-c", "trap '' XFSZ; ulimit -f 8; exec \"$0\" \"$@\"", kProgram,
                                   "examples/mix-128x5.json", "--phase", "0", "-o", path},
                                  {}, kSourceDir);
  // The shell ignores SIGXFSZ so the oversized write fails with an error instead of ending the
  // process. The program must then report the write error with status 1.
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "Error: write " + path + "\n\nCaused by:\n    File too large (os error 27)\n");
  // The old file keeps its contents, and nothing else is left in the folder after the failed
  // write.
  EXPECT_EQ(slurp(path), "old picture");
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) left.push_back(entry.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{"old.svg"});

  // And a write that succeeds replaces the picture.
  const auto replaced = run_process(kProgram, {"examples/halo-4x4.json", "--phase", "7", "-o", path}, {}, kSourceDir);
  // The same path, written this time within limits, now holds a well-formed picture.
  EXPECT_EQ(replaced.status, 0) << replaced.err;
  EXPECT_TRUE(read_picture(slurp(path)));
}

TEST(PhaseSvg, TextIsEscaped) {
  // The snapshot's name is in the title.
  const std::string name = "a&b<c>'\"d\x01.json";
  const std::string path = temp_path(name);
  std::filesystem::copy_file(kSourceDir + "/examples/halo-4x4.json", path,
                             std::filesystem::copy_options::overwrite_existing);
  const auto picture = draw({path, "--phase", "7"});
  ASSERT_TRUE(picture);
  const XmlElement* title = nullptr;
  // Only a title element directly under the root is looked at, not the tooltips inside the bars.
  for (const auto& child : picture->root.children) {
    if (child.name == "title") title = &child;
  }
  ASSERT_NE(title, nullptr);
  // The special characters come back intact after parsing, and the control character \x01 becomes
  // U+FFFD.
  EXPECT_EQ(title->text, "phase 7 of " + temp_path("a&b<c>'\"d\uFFFD.json"));
}

TEST(XmlCheck, RejectsWhatIsNotWellFormed) {
  // Each text breaks one rule: a bare &, an unknown entity, mismatched tags, a repeated attribute,
  // a < in text, a < in an attribute, an unquoted value, two roots, a control character, a byte
  // that is not UTF-8, and an unclosed element.
  for (const std::string text : {"<a>&</a>", "<a>&bogus;</a>", "<a><b></a>", "<a x='1' x='2'/>", "<a>x<y</a>",
                                 "<a x=\"<\"/>", "<a x=1/>", "<a/><b/>", "<a>\x01</a>", "<a>\xff</a>", "<a>"}) {
    EXPECT_FALSE(parse_xml(text)) << text;
  }
  // An XML declaration, character references and entity references are all accepted.
  EXPECT_TRUE(parse_xml("<?xml version=\"1.0\"?>\n<a x='&lt;&#65;'><b/>t&amp;</a>\n"));
}

struct FailureCase {
  std::vector<std::string> args;
  int status;
  std::string err;  // all of standard error, or for status 2 a part of it
};

// Each case must fail with its status and print nothing on standard output.
TEST(PhaseSvg, Failures) {
  const std::string odd = temp_path("phase-svg-odd.json");
  // Tile 2's pair partner would be tile 3, outside a 3-tile snapshot.
  std::ofstream(odd) << R"({"schema_version": 3, "tile_count": 3, "phases": [{"phase": 4, "transfers": [)"
                        R"({"source": 2, "source_addresses": [4096], "destinations": [{"tile": 0, "address": 16384}],)"
                        R"( "words": 8, "width": "Paired64"}]}]})";
  const std::string svg = temp_path("phase-svg-failure.svg");
  // Status 1 is compared against all of standard error. Status 2 needs only the given part to
  // appear in it.
  for (const FailureCase& c : std::vector<FailureCase>{
           {{"examples/halo-4x4.json", "--phase", "9", "-o", svg}, 1, "Error: snapshot does not contain phase 9\n"},
           {{"examples/halo-4x4.json", "--phase", "7", "--tiles", "3,16", "-o", svg},
            1,
            "Error: --tiles: tile 16 is out of range: the snapshot has 16 tiles\n"},
           {{"examples/halo-4x4.json", "--phase", "7", "--tiles", "3,3", "-o", svg},
            1,
            "Error: --tiles names tile 3 twice\n"},
           {{odd, "--phase", "4", "-o", svg}, 1, "Error: logical tile 3 is out of range\n"},
           {{"examples/halo-4x4.json", "--phase", "7", "-o", "/nonexistent/x.svg"},
            1,
            "Error: create /nonexistent/x.svg\n\nCaused by:\n    No such file or directory (os error 2)\n"},
           {{"examples/halo-4x4.json", "--phase", "1", "--versus-snapshot", "examples/mix-128x5.json", "-o", svg},
            1,
            "Error: examples/halo-4x4.json has 16 tiles and examples/mix-128x5.json has 128: a difference picture "
            "needs one tile count\n"},
           {{"examples/halo-4x4.json", "--phase", "7", "--tiles", "1", "--busiest", "3", "-o", svg}, 2, "excludes"},
           {{"examples/halo-4x4.json", "--phase", "7", "--versus-priority", "directional", "--versus-select-widths",
             "-o", svg},
            2,
            "excludes"},
           {{"examples/halo-4x4.json", "--phase", "7", "--busiest", "0", "-o", svg}, 2, "--busiest"},
           {{"examples/halo-4x4.json", "-o", svg}, 2, "--phase is required"},
       }) {
    // Runs from the source directory so the relative example paths resolve.
    const auto result = run_process(kProgram, c.args, {}, kSourceDir);
    EXPECT_EQ(result.status, c.status) << result.err;
    EXPECT_EQ(result.out, "");
    if (c.status == 1) {
      EXPECT_EQ(result.err, c.err);
    } else {
      EXPECT_NE(result.err.find(c.err), std::string::npos) << result.err;
    }
  }
}

}  // namespace
