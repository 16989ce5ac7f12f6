// tarn-phase-svg: the schedule it draws is the one tarn-tests reports, its
// picture is well-formed XML with one bar per activity of the shown tiles and
// the critical chain's bars marked, and its failures are reported as
// tarn-tests reports them.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "codegen/exchange/scheduling.h"
#include "codegen/exchange/snapshot_reader.h"
#include "process.h"
#include "tools/phase_svg/scheduled_phase.h"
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

const std::string kProgram = TARN_PHASE_SVG_BINARY;
const std::string kSourceDir = TARN_SOURCE_DIR;
constexpr ex::Priority kPriorities[] = {ex::Priority::Combined, ex::Priority::Directional,
                                        ex::Priority::RemainingDirectional};

ex::ExchangeScheduleSnapshot example(const std::string& name) {
  auto snapshot = ex::read_snapshot_file(kSourceDir + "/examples/" + name);
  EXPECT_TRUE(snapshot) << name;
  return snapshot ? std::move(*snapshot) : ex::ExchangeScheduleSnapshot{};
}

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
        ASSERT_EQ(reported.has_value(), drawn.has_value());
        if (!reported) {
          EXPECT_EQ(reported.error(), drawn.error());
          continue;
        }
        EXPECT_TRUE(drawn->phase == *reported);
        ASSERT_EQ(drawn->placements.size(), problem.transfers.size());
        EXPECT_FALSE(critical_chain(drawn->placements).empty() && !problem.transfers.empty());
      }
    }
  }
}

TEST(ScheduledPhase, FailsAsTheEntryPointDoes) {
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

struct Picture {
  XmlElement root;
  std::vector<std::string> rows;  // tile labels, top to bottom
  std::vector<const XmlElement*> bars;
  std::set<std::uint32_t> marked_transfers;  // transfers of the bars marked critical
  std::size_t marked_bars = 0;
};

// Runs the program and reads its picture; fails the test when it is not well-formed.
std::optional<Picture> draw(const std::vector<std::string>& args) {
  const std::string output = temp_path("phase-svg.svg");
  std::vector<std::string> all = args;
  all.insert(all.end(), {"-o", output});
  const auto result = run_process(kProgram, all, {}, kSourceDir);
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out + result.err, "");
  auto root = parse_xml(slurp(output));
  EXPECT_TRUE(root) << root.error();
  if (!root) return std::nullopt;
  Picture picture{std::move(*root), {}, {}, {}, 0};
  EXPECT_EQ(picture.root.name, "svg");
  picture.root.visit([&](const XmlElement& e) {
    if (e.name == "text" && e.text.starts_with("tile ")) picture.rows.push_back(e.text);
    if (e.name != "g" || !e.has_class("bar")) return;
    picture.bars.push_back(&e);
    EXPECT_TRUE(!e.children.empty() && e.children.front().name == "title") << "a bar without its tooltip";
    if (e.has_class("critical")) {
      ++picture.marked_bars;
      picture.marked_transfers.insert(static_cast<std::uint32_t>(std::stoul(*e.attribute("data-transfer"))));
    }
  });
  return picture;
}

struct Expected {
  std::size_t bars = 0;
  std::size_t critical_bars = 0;
  std::set<std::uint32_t> chain;
};

// The bars the picture of `tiles` must have, from tarn-tests' own scheduling call.
Expected expected_bars(const std::string& name, std::uint32_t phase_id, const std::vector<std::uint16_t>& tiles) {
  const auto snapshot = example(name);
  const auto& problem = *std::ranges::find(snapshot.phases, phase_id, &ex::ExchangeScheduleProblem::phase);
  const auto reported =
      ex::schedule_exchange_problem_with_priority(snapshot.tile_count, problem, ex::Priority::Combined);
  const auto drawn = schedule_exchange_problem_with_placements(snapshot.tile_count, problem, ex::Priority::Combined);
  Expected expected;
  const auto chain = critical_chain(drawn->placements);
  expected.chain.insert(chain.begin(), chain.end());
  for (const std::uint16_t tile : tiles) {
    for (const auto& a : reported->activities[tile]) {
      ++expected.bars;
      expected.critical_bars += expected.chain.contains(a.transfer) ? 1 : 0;
    }
  }
  return expected;
}

TEST(PhaseSvg, EveryActivityOfASmallPhaseIsABarAndTheChainIsMarked) {
  // halo-4x4 phase 7: two transfers, eight active tiles; every one is shown.
  const auto picture = draw({"examples/halo-4x4.json", "--phase", "7"});
  ASSERT_TRUE(picture);
  const auto expected = expected_bars("halo-4x4.json", 7, {0, 2, 3, 4, 5, 6, 7, 9});
  EXPECT_EQ(picture->rows,
            (std::vector<std::string>{"tile 0", "tile 2", "tile 3", "tile 4", "tile 5", "tile 6", "tile 7", "tile 9"}));
  EXPECT_EQ(picture->bars.size(), expected.bars);
  EXPECT_EQ(picture->marked_bars, expected.critical_bars);
  EXPECT_EQ(picture->marked_transfers, expected.chain);
  EXPECT_GT(expected.critical_bars, 0u);
  EXPECT_LT(expected.critical_bars, expected.bars);
}

TEST(PhaseSvg, ChosenTilesInTheirOrder) {
  const auto picture = draw({"examples/mix-128x5.json", "--phase", "2", "--tiles", "17,3,100"});
  ASSERT_TRUE(picture);
  EXPECT_EQ(picture->rows, (std::vector<std::string>{"tile 17", "tile 3", "tile 100"}));
  const auto expected = expected_bars("mix-128x5.json", 2, {17, 3, 100});
  EXPECT_EQ(picture->bars.size(), expected.bars);
  EXPECT_EQ(picture->marked_bars, expected.critical_bars);
}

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

TEST(PhaseSvg, TextIsEscaped) {
  // The snapshot's name is in the title.
  const std::string name = "a&b<c>'\"d\x01.json";
  const std::string path = temp_path(name);
  std::filesystem::copy_file(kSourceDir + "/examples/halo-4x4.json", path,
                             std::filesystem::copy_options::overwrite_existing);
  const auto picture = draw({path, "--phase", "7"});
  ASSERT_TRUE(picture);
  const XmlElement* title = nullptr;
  for (const auto& child : picture->root.children) {
    if (child.name == "title") title = &child;
  }
  ASSERT_NE(title, nullptr);
  EXPECT_EQ(title->text, "phase 7 of " + temp_path("a&b<c>'\"d\uFFFD.json"));
}

TEST(XmlCheck, RejectsWhatIsNotWellFormed) {
  for (const std::string text : {"<a>&</a>", "<a>&bogus;</a>", "<a><b></a>", "<a x='1' x='2'/>", "<a>x<y</a>",
                                 "<a x=\"<\"/>", "<a x=1/>", "<a/><b/>", "<a>\x01</a>", "<a>\xff</a>", "<a>"}) {
    EXPECT_FALSE(parse_xml(text)) << text;
  }
  EXPECT_TRUE(parse_xml("<?xml version=\"1.0\"?>\n<a x='&lt;&#65;'><b/>t&amp;</a>\n"));
}

struct FailureCase {
  std::vector<std::string> args;
  int status;
  std::string err;  // all of standard error, or for status 2 a part of it
};

TEST(PhaseSvg, Failures) {
  const std::string odd = temp_path("phase-svg-odd.json");
  // Tile 2's pair partner would be tile 3, outside a 3-tile snapshot.
  std::ofstream(odd) << R"({"schema_version": 3, "tile_count": 3, "phases": [{"phase": 4, "transfers": [)"
                        R"({"source": 2, "source_addresses": [4096], "destinations": [{"tile": 0, "address": 16384}],)"
                        R"( "words": 8, "width": "Paired64"}]}]})";
  const std::string svg = temp_path("phase-svg-failure.svg");
  for (const FailureCase& c : std::vector<FailureCase>{
           {{"examples/halo-4x4.json", "--phase", "9", "-o", svg}, 1, "Error: snapshot does not contain phase 9\n"},
           {{"examples/halo-4x4.json", "--phase", "7", "--tiles", "3,16", "-o", svg},
            1,
            "Error: --tiles: tile 16 is out of range: the snapshot has 16 tiles\n"},
           {{"examples/halo-4x4.json", "--phase", "7", "--tiles", "3,3", "-o", svg},
            1,
            "Error: --tiles names tile 3 twice\n"},
           {{odd, "--phase", "4", "-o", svg}, 1, "Error: logical tile 2 is out of range\n"},
           {{"examples/halo-4x4.json", "--phase", "7", "-o", "/nonexistent/x.svg"},
            1,
            "Error: create /nonexistent/x.svg\n\nCaused by:\n    No such file or directory (os error 2)\n"},
           {{"examples/halo-4x4.json", "--phase", "7", "--tiles", "1", "--busiest", "3", "-o", svg}, 2, "excludes"},
           {{"examples/halo-4x4.json", "--phase", "7", "--busiest", "0", "-o", svg}, 2, "--busiest"},
           {{"examples/halo-4x4.json", "-o", svg}, 2, "--phase is required"},
       }) {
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
