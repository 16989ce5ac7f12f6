// The replay of scheduled phases: every scheduler output delivers its
// transfers; random mutations of the programs are rejected exactly when a
// plain cycle-by-cycle model of the fabric says they change the delivered
// data; and a few odd-looking phases that deliver correctly pass.
#include "codegen/exchange/check/replay.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "codegen/exchange/core/prepared_phase.h"
#include "codegen/exchange/reuse/cache.h"
#include "codegen/exchange/scheduling.h"
#include "codegen/exchange/input/snapshot_reader.h"
#include "exchange/diagnostic.h"
#include "exchange/timing.h"
#include "exchange/topology.h"
#include "exchange/words.h"
#include "tools/snapshot_gen/generator.h"

namespace {

using namespace tarn_codegen::exchange;
namespace gen = tarn_snapshot_gen;
using tarn_exchange::classify_word;
using tarn_exchange::WordKind;

// A scheduler output with the exact problem it scheduled; for width-selected runs that is the
// cache's changed copy, so the model and the replay use the widths and order actually scheduled.
struct Scheduled {
  std::uint16_t tile_count;
  ExchangeScheduleProblem problem;  // as scheduled
  PhysicalExchangePhase phase;
};

// A one-phase generated snapshot; value() throws if generation fails, failing the calling test,
// e.g. generated(Halo, 16, 24, 3) gives one phase of 24 transfers over 16 tiles.
ExchangeScheduleSnapshot generated(gen::Family family, std::uint16_t tiles, std::uint32_t transfers,
                                   std::uint64_t seed) {
  gen::GeneratorOptions options;
  options.family = family;
  options.tile_count = tiles;
  options.transfers_per_phase = transfers;
  options.phases = 1;
  options.seed = seed;
  return gen::generate_snapshot(options).value();
}

// Phases the scheduler or the cache rejects are dropped without a trace, so callers count or
// assert on the results to make sure enough were checked.
std::vector<Scheduled> schedule_all(const ExchangeScheduleSnapshot& snapshot, Priority priority, bool widths) {
  std::vector<Scheduled> result;
  for (const auto& problem : snapshot.phases) {
    if (widths) {
      reuse::ExchangeScheduleCache cache;
      auto scheduled = cache.schedule_problem(snapshot.tile_count, problem);
      if (!scheduled) continue;  // width selection takes ordinary captures only
      result.push_back({snapshot.tile_count, std::move(scheduled->first), std::move(scheduled->second)});
    } else {
      auto phase = schedule_exchange_problem_with_priority(snapshot.tile_count, problem, priority);
      if (!phase) continue;  // the scheduler rejects a few valid problems; not this test's concern
      result.push_back({snapshot.tile_count, problem, std::move(*phase)});
    }
  }
  return result;
}

std::string describe(const std::expected<ReplaySummary, ReplayFailure>& replay) {
  return replay ? std::string("verified") : replay.error().render();
}

// Replays every result of three priorities plus width selection for each generator family, then
// the whole-run fuzz corpus with and without width selection.
TEST(Replay, EveryScheduledPhaseDeliversItsTransfers) {
  std::size_t phases = 0;
  for (const gen::Family family : gen::kFamilies) {
    const auto snapshot = generated(family, 40, 90, 11);
    for (const Priority priority : {Priority::Combined, Priority::Directional, Priority::RemainingDirectional}) {
      for (const auto& s : schedule_all(snapshot, priority, false)) {
        const auto replay = replay_exchange_phase(s.tile_count, s.problem, s.phase);
        EXPECT_TRUE(replay) << gen::to_string(family) << " " << to_string(priority) << ": " << describe(replay);
        ++phases;
      }
    }
    for (const auto& s : schedule_all(snapshot, Priority::Combined, true)) {
      const auto replay = replay_exchange_phase(s.tile_count, s.problem, s.phase);
      EXPECT_TRUE(replay) << gen::to_string(family) << " with width selection: " << describe(replay);
      ++phases;
    }
  }
  // The fuzz corpus of whole runs: small snapshots of every shape the fuzzer found.
  const std::filesystem::path corpus = std::filesystem::path(TARN_SOURCE_DIR) / "fuzz/corpus/whole_run";
  for (const auto& entry : std::filesystem::directory_iterator(corpus)) {
    std::ifstream file(entry.path(), std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    auto snapshot = parse_snapshot(text.str());
    // Unparseable, invalid or over-64-tile corpus entries are skipped, which keeps the replay of
    // the corpus small.
    if (!snapshot || !snapshot->validate() || snapshot->tile_count > 64) continue;
    for (const bool widths : {false, true}) {
      for (const auto& s : schedule_all(*snapshot, Priority::Combined, widths)) {
        const auto replay = replay_exchange_phase(s.tile_count, s.problem, s.phase);
        EXPECT_TRUE(replay) << entry.path().filename() << ": " << describe(replay);
        ++phases;
      }
    }
  }
  // Guards against the silent skips above: fewer than 101 replayed phases fails the test even when
  // each replay passed.
  EXPECT_GT(phases, 100u);
}

// ---------------------------------------------------------------------------
// A plain model of the fabric, item by item and cycle by cycle, with the
// semantics replay.h states: what every tile writes where, and whether the
// programs leave that open. Deliberately naive; only for small phases.

struct Delivered {
  bool undefined = false;  // open meaning, two words in a cycle, a format cycle without item, ...
  std::set<std::tuple<std::uint16_t, std::uint64_t, std::uint16_t, std::uint64_t>> writes;  // (tile, address, sender, source)
  friend bool operator==(const Delivered&, const Delivered&) = default;
};

struct ModelItem {
  std::int64_t cycle;
  std::uint16_t tile;
  std::uint64_t address;
  std::uint8_t unit;
  std::uint8_t control;
  std::uint32_t chain;
};

struct ModelControl {
  std::int64_t cycle;
  bool xpic;
  std::uint32_t value;
};

// Derives, without replay.h, the (tile, address, sender, source) writes the programs perform, or
// returns undefined at the first construct it gives no meaning. It decodes each program into
// items, claims partner lanes for 64-bit items, builds register histories from control words,
// routes 32-bit items by the receiver's XPIC selection and direction bits and 64-bit items by the
// transfer's paired-multicast rows, then places writes at the pointer register and checks each
// send chain's repeat pattern.
Delivered model(const Scheduled& s) {
  Delivered out;
  const auto topology = phase_topology(s.tile_count).value();
  const auto phys = [&](std::uint16_t t) { return topology.tiles()[t]; };
  std::vector<ModelItem> items;
  std::vector<std::vector<ModelControl>> controls(s.tile_count);
  std::uint32_t chains = 0;
  for (std::uint16_t t = 0; t < s.tile_count; ++t) {
    // A program that fails to decode makes the whole phase undefined, not just that tile.
    const auto decoded = tarn_exchange::diagnose_plan_program(s.phase.programs[t], false, 0);
    if (!decoded) return {true, {}};
    // Byte address of the next item; unset until an Explicit or PicPair send sets it.
    std::optional<std::uint64_t> cursor;
    std::uint8_t control = 0;
    bool returned = false;
    for (const auto& in : decoded->instructions) {
      const auto& op = in.operation.value;
      // Return ends the program; words after it are never looked at, which is why trailing words
      // after a Return still deliver correctly.
      if (std::holds_alternative<tarn_exchange::PlanOperation::Return>(op)) {
        returned = true;
        break;
      }
      if (std::holds_alternative<tarn_exchange::PlanOperation::Sync>(op) ||
          std::holds_alternative<tarn_exchange::PlanOperation::Unknown>(op)) {
        return {true, {}};
      }
      if (const auto* c = std::get_if<tarn_exchange::IncomingControl>(&op)) {
        // An incoming control takes effect at the instruction's end cycle.
        controls[t].push_back({in.end, c->stream == tarn_exchange::IncomingControlStream::Xpic, c->value});
      }
      const auto* send = std::get_if<tarn_exchange::PlanOperation::Send>(&op);
      if (send == nullptr) continue;
      for (const auto& c : send->controls) {
        // Controls carried by a send take effect one cycle after the send starts.
        controls[t].push_back({std::int64_t{in.start} + 1, c.stream == tarn_exchange::IncomingControlStream::Xpic,
                               c.value});
      }
      using tarn_exchange::SendEncoding;
      // A send without its own control byte keeps the previous one, so width and direction carry
      // over between sends.
      const std::uint8_t own = send->send_control.value_or(control);
      // A PicPair whose control is 0 yields no items and leaves the running control unchanged.
      if (send->encoding == SendEncoding::PicPair && own == 0) continue;
      if (send->encoding == SendEncoding::Explicit || send->encoding == SendEncoding::PicPair) {
        if (send->encoding == SendEncoding::Explicit || !cursor) ++chains;
        // Explicit and PicPair sends set the cursor from the operand in item units: operand 0x200
        // gives 0x1000 with control bit 4 set and 0x800 without. Each Explicit send starts a new
        // chain; a PicPair only when no cursor existed yet.
        cursor = std::uint64_t{send->raw_operand} * ((own & 4) != 0 ? 8 : 4);
      } else {
        // Other encodings continue at the cursor; the phase is undefined without a cursor, for an
        // Offset send with a nonzero operand, or when the width bit differs from the previous
        // control.
        if (!cursor || (send->encoding == SendEncoding::Offset && send->raw_operand != 0) || ((own ^ control) & 4)) {
          return {true, {}};
        }
      }
      control = own;
      const std::uint8_t unit = (control & 4) != 0 ? 8 : 4;
      for (std::uint32_t j = 0; j < send->words; ++j) {
        // One item per word, one per cycle from the instruction's start: three 4-byte words at
        // 0x100 starting at cycle 7 give 0x100, 0x104 and 0x108 at cycles 7, 8 and 9.
        items.push_back({std::int64_t{in.start} + j, t, *cursor, unit, control, chains});
        *cursor += unit;
      }
    }
    // A program that never reaches Return leaves its end open, so the phase is undefined.
    if (!returned) return {true, {}};
  }
  // Lanes: a tile's own items, and the partner lane of every paired item.
  std::set<std::pair<std::uint16_t, std::int64_t>> lane;
  std::set<std::pair<std::uint16_t, std::int64_t>> lent;
  for (const ModelItem& item : items) lane.insert({item.tile, item.cycle});
  for (const ModelItem& item : items) {
    if ((item.control & 4) == 0) continue;
    const auto partner = topology.paired_logical(item.tile);
    // A 64-bit item also occupies its partner tile's lane in the same cycle; no partner, or a
    // partner with its own item then, is undefined.
    if (!partner || lane.contains({*partner, item.cycle})) return {true, {}};
    lent.insert({*partner, item.cycle});
  }
  // The value a tile's XPIC, PIC format or PIC pointer register holds at a cycle.
  enum Register { Xpic, Format, Pointer };
  // Per tile, three histories of (cycle, value) in push order; value_at binary-searches a list for
  // the last entry at or before a cycle.
  std::vector<std::array<std::vector<std::pair<std::int64_t, std::uint32_t>>, 3>> registers(s.tile_count);
  for (std::uint16_t t = 0; t < s.tile_count; ++t) {
    for (const ModelControl& c : controls[t]) {
      // XPIC-stream values select a sender; PIC values with bit 0x40000 set are formats, the
      // others pointers.
      const Register which = c.xpic ? Xpic : (c.value & 0x40000) != 0 ? Format : Pointer;
      registers[t][which].push_back({c.cycle, c.value});
    }
  }
  const auto value_at = [&](std::uint16_t r, Register which, std::int64_t cycle) -> std::optional<std::uint32_t> {
    const auto& list = registers[r][which];
    const auto after = std::ranges::upper_bound(list, cycle, {}, &std::pair<std::int64_t, std::uint32_t>::first);
    // Nothing written to that register yet, so the receiver selects nothing at that cycle.
    if (after == list.begin()) return std::nullopt;
    return std::prev(after)->second;
  };
  struct Write {
    std::int64_t cycle;
    std::uint8_t unit;
    std::uint16_t sender;
    std::uint64_t source;
    std::uint32_t chain;
  };
  std::vector<std::vector<Write>> writes(s.tile_count);
  for (std::uint16_t r = 0; r < s.tile_count; ++r) {
    for (const ModelItem& item : items) {
      for (const bool partner_lane : {false, true}) {
        std::uint16_t on = item.tile;
        if (partner_lane) {
          if ((item.control & 4) == 0) continue;
          on = topology.paired_logical(item.tile).value();
        }
        // The receiver samples its XPIC selection at mux: the send cycle plus time_to_mux plus
        // one, e.g. cycle 16 for a send at 10 with a mux time of 5.
        const std::int64_t mux = item.cycle + tarn_exchange::time_to_mux(phys(on), phys(r)) + 1;
        const auto value = value_at(r, Xpic, mux);
        // Skipped unless the selection names the lane's physical tile in its low 13 bits with bit
        // 0x2000 clear.
        if (!value || (*value & 0x2000) != 0 || (*value & 0x1fff) != phys(on)) continue;
        // A selection that picks up a partner lane, or a 64-bit item, here is undefined; 64-bit
        // items are delivered through the paired rows below.
        if (partner_lane) return {true, {}};
        if ((item.control & tarn_exchange::direction(phys(item.tile), phys(r))) == 0) continue;
        if (item.unit == 8) return {true, {}};
        // The write lands 2*(physical receiver >> 6) + 52 cycles after mux, e.g. cycle 16 + 2 + 52
        // = 70 for physical receiver 70.
        writes[r].push_back({mux + 2 * (phys(r) >> 6) + 52, 4, item.tile, item.address, item.chain});
      }
    }
  }
  // Paired items reach each destination when the paired rows of their
  // transfer say; a format cycle writes the item arriving then.
  std::vector<std::vector<std::pair<Write, std::uint32_t>>> arrivals(s.tile_count);
  for (const auto& transfer : s.problem.transfers) {
    std::vector<std::uint16_t> receivers;
    for (const auto& d : transfer.destinations) receivers.push_back(d.tile);
    auto plan = topology.paired_multicast(transfer.source, receivers, transfer.words / 2);
    // Only transfers with an even word count and a paired-multicast plan are routed as pairs;
    // other 64-bit items reach no receiver.
    if (transfer.words % 2 != 0 || !plan) continue;
    const auto prepared = plan->prepare().value();
    for (const ModelItem& item : items) {
      const std::uint64_t first = transfer.source_addresses.front();
      // Items of the transfer's source whose address falls in its first-iteration source range, 4
      // bytes per word.
      if (item.tile != transfer.source || item.unit != 8 || item.address < first ||
          item.address >= first + 4ull * transfer.words) {
        continue;
      }
      for (std::size_t i = 0; i < receivers.size(); ++i) {
        const auto& row = prepared.receivers[i];
        if ((item.control & tarn_exchange::direction(phys(item.tile), phys(receivers[i]))) == 0) continue;
        std::uint32_t format = 0;
        for (const auto& e : row.events) {
          if (e.kind == tarn_exchange::ReceiveEventKind::PairedFormat && e.cycle == *row.format_start) {
            format = e.word & 0x3ffff;
          }
        }
        // Arrival cycle is the item's cycle shifted by the row's pointer cycle relative to the
        // plan's send start, tagged with the format word the row loads at its format start.
        arrivals[receivers[i]].push_back(
            {{item.cycle + *row.pointer - prepared.send_start, 8, item.tile, item.address, item.chain}, format});
      }
    }
  }
  for (std::uint16_t r = 0; r < s.tile_count; ++r) {
    std::map<std::int64_t, std::vector<const std::pair<Write, std::uint32_t>*>> by_cycle;
    for (const auto& a : arrivals[r]) by_cycle[a.first.cycle].push_back(&a);
    for (const auto& [cycle, value] : registers[r][Format]) {
      // Any format value above 2 is undefined.
      if ((value & 0x3ffff) > 2) return {true, {}};
    }
    const auto& formats = registers[r][Format];
    // A history ending on a nonzero format leaves paired receiving open to the end of the phase.
    if (!formats.empty() && (formats.back().second & 0x3ffff) != 0) return {true, {}};  // never ends
    for (std::size_t i = 0; i + 1 < formats.size(); ++i) {
      const std::uint32_t format = formats[i].second & 0x3ffff;
      if (format == 0) continue;
      // A nonzero format covers the cycles from its write + 2 to the next write + 2: format 1 at
      // 100 then 0 at 104 needs exactly one arrival with format 1 in each of cycles 102 to 105.
      for (std::int64_t w = formats[i].first + 2; w < formats[i + 1].first + 2; ++w) {
        const auto found = by_cycle.find(w);
        if (found == by_cycle.end() || found->second.size() != 1 || found->second.front()->second != format) {
          return {true, {}};
        }
        writes[r].push_back(found->second.front()->first);
      }
    }
  }
  // Writes land at the pointer, one per cycle.
  std::map<std::uint32_t, std::set<std::vector<std::int64_t>>> chain_patterns;
  for (std::uint16_t r = 0; r < s.tile_count; ++r) {
    auto& list = writes[r];
    // Sorted by cycle so pointer updates apply in time order; two writes in one cycle are
    // undefined.
    std::ranges::sort(list, {}, &Write::cycle);
    std::optional<std::uint64_t> pointer;
    std::size_t next = 0;
    const auto& pointers = registers[r][Pointer];
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (i > 0 && list[i].cycle == list[i - 1].cycle) return {true, {}};
      for (; next < pointers.size() && pointers[next].first <= list[i].cycle; ++next) {
        const std::uint64_t base = s.phase.incoming_bases[r];
        const std::uint64_t value = pointers[next].second & 0x3ffff;
        if (base != 0 && value != 0) return {true, {}};
        // A pointer needs either a base or a register value, never both: base 0 and value 0x800
        // give 0x2000.
        pointer = base + 4 * value;
      }
      if (!pointer) return {true, {}};
      for (std::uint64_t word = 0; word < list[i].unit; word += 4) {
        // A 64-bit item writes two words, source and destination both advancing by 4.
        out.writes.insert({r, *pointer + word, list[i].sender, list[i].source + word});
      }
      // A send moves its words as one repeat-iteration pattern that every
      // word it wrote allows.
      for (std::uint64_t word = 0; word < list[i].unit; word += 4) {
        std::set<std::vector<std::int64_t>> allowed;
        for (const auto& transfer : s.problem.transfers) {
          const std::uint64_t first = transfer.source_addresses.front();
          for (const auto& d : transfer.destinations) {
            const std::uint64_t at = *pointer + word;
            if (d.tile == r && transfer.source == list[i].sender && at >= d.address &&
                at < d.address + 4ull * transfer.words && list[i].source + word - first == at - d.address) {
              std::vector<std::int64_t> deltas;
              for (const auto a : transfer.source_addresses) deltas.push_back(std::int64_t{a} - first);
              // The allowed pattern is the transfer's source addresses relative to the first, e.g.
              // {0x1000, 0x2000} gives {0, 0x1000}.
              allowed.insert(deltas);
            }
          }
        }
        if (allowed.empty()) continue;
        const auto [entry, added] = chain_patterns.try_emplace(list[i].chain, allowed);
        if (!added) {
          // A chain keeps only the patterns every word it wrote allows; if two words of a chain
          // fit {0} and {0, 0x1000} only, nothing is left and the phase is undefined.
          std::erase_if(entry->second, [&](const auto& p) { return !allowed.contains(p); });
          if (entry->second.empty()) return {true, {}};
        }
      }
      *pointer += list[i].unit;
    }
  }
  // Defined only if every step above passed; out holds each write made at the pointer registers.
  return out;
}

// What the transfers ask for, in the model's terms.
Delivered asked(const Scheduled& s) {
  Delivered out;
  for (const auto& transfer : s.problem.transfers) {
    for (const auto& d : transfer.destinations) {
      for (std::uint64_t offset = 0; offset < 4ull * transfer.words; offset += 4) {
        out.writes.insert({d.tile, d.address + offset, transfer.source, transfer.source_addresses.front() + offset});
      }
    }
  }
  return out;
}

// ---------------------------------------------------------------------------
// Mutations of a correct phase.

enum class Mutation {
  // Enumerators are cast to and from indices of kMutationNames, so both lists must stay in the
  // same order and length.
  DelayRewrite,
  Insert,
  Delete,
  ReturnRemoved,
  ReturnAltered,
  SendBit,
  ControlBit,
  MovedSend,
  SourceAddress,
  DestinationAddress,
  SwappedPrograms,
  Activity,
};
constexpr std::array<const char*, 12> kMutationNames{"delay rewrite",      "inserted word",    "deleted word",
                                                      "Return removed",     "Return altered",   "send bit",
                                                      "control bit",        "moved send",       "source address",
                                                      "destination address", "swapped programs", "activity"};

bool is_send(std::uint32_t w) {
  const WordKind k = classify_word(w);
  return k == WordKind::ExplicitSend || k == WordKind::OffsetSend || k == WordKind::PicSend || k == WordKind::PicPair;
}
bool is_control(std::uint32_t w) {
  const WordKind k = classify_word(w);
  return k == WordKind::PicControl || k == WordKind::XpicControl;
}

// Instruction starts of a program (a SENDPICP takes two words).
std::vector<std::size_t> instruction_starts(const std::vector<std::uint32_t>& words) {
  std::vector<std::size_t> starts;
  // A PicPair takes two words, so the loop steps over its second word instead of decoding it as an
  // instruction.
  for (std::size_t i = 0; i < words.size(); i += classify_word(words[i]) == WordKind::PicPair ? 2 : 1) {
    starts.push_back(i);
  }
  return starts;
}

// Applies `kind` to a random place of `s`; false when `s` has no such place.
bool mutate(Scheduled& s, Mutation kind, std::mt19937_64& random) {
  // Uniform over [0, n-1]; every call passes a nonzero n.
  const auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random); };
  std::vector<std::uint16_t> active;
  for (std::uint16_t t = 0; t < s.tile_count; ++t) {
    // Tiles with more than one word; a program of a lone Return is idle and never picked.
    if (s.phase.programs[t].size() > 1) active.push_back(t);
  }
  if (active.empty()) return false;
  auto& program = s.phase.programs[active[pick(active.size())]];
  const auto starts = instruction_starts(program);
  const auto where = [&](auto&& wanted) {
    std::vector<std::size_t> found;
    for (const std::size_t i : starts) {
      if (wanted(program[i])) found.push_back(i);
    }
    return found;
  };
  const auto flip = [&](std::size_t i) { program[i] ^= 1u << pick(32); };
  switch (kind) {
    case Mutation::DelayRewrite:
      // Every non-Return word becomes a Delay of its own cycle count (at least 1), keeping the
      // timing but dropping every send and control.
      for (auto& w : program) {
        if (w != tarn_exchange::kReturnWord) w = tarn_exchange::delay_word(std::max<std::uint32_t>(1, tarn_exchange::word_cycles(w)));
      }
      return true;
    case Mutation::Insert: {
      // The inserted word is a Delay of 1 to 40 cycles, a copy of a word of the program, or a
      // random word.
      const std::uint32_t options[] = {tarn_exchange::delay_word(1 + static_cast<std::uint32_t>(pick(40))),
                                       program[pick(program.size())], static_cast<std::uint32_t>(random())};
      program.insert(program.begin() + static_cast<std::ptrdiff_t>(pick(program.size() + 1)), options[pick(3)]);
      return true;
    }
    case Mutation::Delete:
      program.erase(program.begin() + static_cast<std::ptrdiff_t>(pick(program.size())));
      return true;
    case Mutation::ReturnRemoved:
    case Mutation::ReturnAltered: {
      // Only the last Return is removed or has one bit flipped; a program without a Return offers
      // no place.
      const auto returns = where([](std::uint32_t w) { return w == tarn_exchange::kReturnWord; });
      if (returns.empty()) return false;
      if (kind == Mutation::ReturnRemoved) {
        program.erase(program.begin() + static_cast<std::ptrdiff_t>(returns.back()));
      } else {
        flip(returns.back());
      }
      return true;
    }
    case Mutation::SendBit: {
      const auto sends = where(is_send);
      if (sends.empty()) return false;
      const std::size_t i = sends[pick(sends.size())];
      // For a PicPair the flipped bit lands in its second word half the time.
      flip(classify_word(program[i]) == WordKind::PicPair && pick(2) == 1 ? i + 1 : i);
      return true;
    }
    case Mutation::ControlBit: {
      const auto found = where(is_control);
      if (found.empty()) return false;
      flip(found[pick(found.size())]);
      return true;
    }
    case Mutation::MovedSend: {
      // A send swapped with a neighbouring Delay: the program keeps its
      // length, the send moves by the Delay's cycles.
      std::vector<std::size_t> found;
      for (std::size_t k = 0; k + 1 < starts.size(); ++k) {
        const std::uint32_t a = program[starts[k]];
        const std::uint32_t b = program[starts[k + 1]];
        // A send next to a Delay, in either order; PicPair is excluded since its two words would
        // be split by the swap.
        if ((is_send(a) && classify_word(a) != WordKind::PicPair && classify_word(b) == WordKind::Delay) ||
            (classify_word(a) == WordKind::Delay && is_send(b) && classify_word(b) != WordKind::PicPair)) {
          found.push_back(starts[k]);
        }
      }
      if (found.empty()) return false;
      const std::size_t i = found[pick(found.size())];
      std::swap(program[i], program[i + 1]);
      return true;
    }
    case Mutation::SourceAddress: {
      const auto found = where([](std::uint32_t w) { return classify_word(w) == WordKind::ExplicitSend; });
      if (found.empty()) return false;
      const std::size_t i = found[pick(found.size())];
      // Adds 1 to 16 to the 18-bit operand in bits 3 to 20, wrapping within 18 bits.
      const std::uint32_t operand = ((program[i] >> 3) + 1 + static_cast<std::uint32_t>(pick(16))) & 0x3ffff;
      program[i] = (program[i] & ~(0x3ffffu << 3)) | (operand << 3);
      return true;
    }
    case Mutation::DestinationAddress: {
      std::vector<std::size_t> found;
      for (const std::size_t i : starts) {
        const WordKind k = classify_word(program[i]);
        if ((k == WordKind::PicControl && (program[i] & 0x40000) == 0) ||
            (k == WordKind::PicPair && (program[i] & 0x8000000) == 0 && i + 1 < program.size())) {
          // Pointer-setting PicControl words, and the second word of a PicPair with bit 0x8000000
          // clear; their low 18 bits get 1 to 16 added with wrap.
          found.push_back(k == WordKind::PicPair ? i + 1 : i);
        }
      }
      if (found.empty()) return false;
      const std::size_t i = found[pick(found.size())];
      const std::uint32_t value = ((program[i] & 0x3ffff) + 1 + static_cast<std::uint32_t>(pick(16))) & 0x3ffff;
      program[i] = (program[i] & ~0x3ffffu) | value;
      return true;
    }
    case Mutation::SwappedPrograms: {
      const std::uint16_t a = active[pick(active.size())];
      const std::uint16_t b = static_cast<std::uint16_t>(pick(s.tile_count));
      // The second tile may be idle; equal programs would change nothing, so that counts as no
      // place.
      if (a == b || s.phase.programs[a] == s.phase.programs[b]) return false;
      std::swap(s.phase.programs[a], s.phase.programs[b]);
      return true;
    }
    case Mutation::Activity: {
      std::vector<ExchangeActivity*> all;
      for (auto& list : s.phase.activities) {
        for (auto& a : list) all.push_back(&a);
      }
      if (all.empty()) return false;
      ExchangeActivity& a = *all[pick(all.size())];
      // Only bookkeeping fields of one activity change; the test expects no such mutation to
      // change the model's delivered data.
      a.start += 1;
      a.address ^= 4;
      a.transfer += 1;
      return true;
    }
  }
  return false;
}

// Small phases of every shape the fabric sees: ordinary, multicast with
// loopback, paired, repeated, hazardous.
std::vector<Scheduled> mutation_bases() {
  std::vector<Scheduled> bases;
  const auto add = [&](const ExchangeScheduleSnapshot& snapshot, bool widths) {
    for (auto& s : schedule_all(snapshot, Priority::Combined, widths)) bases.push_back(std::move(s));
  };
  add(generated(gen::Family::Halo, 16, 24, 3), false);
  add(generated(gen::Family::Broadcast, 16, 10, 3), false);
  add(generated(gen::Family::Paired, 16, 16, 5), true);
  add(generated(gen::Family::Repeat, 16, 12, 7), false);
  add(generated(gen::Family::Hazard, 12, 24, 9), false);
  add(generated(gen::Family::Mix, 24, 24, 13), true);
  return bases;
}

TEST(Replay, RejectsExactlyTheMutationsThatChangeDeliveredData) {
  // Each base must be defined in the model, agree with the transfers and pass replay before its
  // mutants mean anything.
  const auto bases = mutation_bases();
  ASSERT_GE(bases.size(), 6u);
  std::mt19937_64 random(21);
  // TARN_REPLAY_MUTATION_ROUNDS raises the rounds per base and kind for a
  // longer campaign.
  const char* rounds_text = std::getenv("TARN_REPLAY_MUTATION_ROUNDS");
  // Defaults to 25; a non-numeric or non-positive value still runs one round.
  const int rounds = rounds_text != nullptr ? std::max(1, std::atoi(rounds_text)) : 25;
  struct Count {
    // Per kind: mutations changing the model's data, those the replay caught, caught ones refused
    // as Unverifiable, and data-keeping ones it accepted.
    std::size_t changing = 0, caught = 0, refused = 0, keeping = 0, accepted = 0;
  };
  std::array<Count, kMutationNames.size()> counts{};
  for (const Scheduled& base : bases) {
    const Delivered original = model(base);
    ASSERT_FALSE(original.undefined);
    ASSERT_EQ(original, asked(base)) << "the model and the transfers disagree on an unchanged phase";
    ASSERT_TRUE(replay_exchange_phase(base.tile_count, base.problem, base.phase));
    for (std::size_t kind = 0; kind < kMutationNames.size(); ++kind) {
      for (int round = 0; round < rounds; ++round) {
        Scheduled mutant = base;
        // Mutations with no place in the picked program are skipped and counted nowhere.
        if (!mutate(mutant, static_cast<Mutation>(kind), random)) continue;
        const Delivered delivered = model(mutant);
        // The model is the oracle: an undefined mutant also differs from the defined original, so
        // replay must reject it too.
        const bool changes = delivered != original;
        const auto replay = replay_exchange_phase(mutant.tile_count, mutant.problem, mutant.phase);
        Count& c = counts[kind];
        if (changes) {
          ++c.changing;
          c.caught += replay ? 0 : 1;
          c.refused += !replay && replay.error().kind == ReplayFailure::Kind::Unverifiable ? 1 : 0;
          EXPECT_FALSE(replay) << kMutationNames[kind] << " changes the delivered data but verifies";
        } else {
          ++c.keeping;
          c.accepted += replay ? 1 : 0;
          EXPECT_TRUE(replay) << kMutationNames[kind] << " keeps the delivered data but fails: " << describe(replay);
        }
      }
    }
  }
  std::size_t changing = 0;
  for (std::size_t kind = 0; kind < kMutationNames.size(); ++kind) {
    const Count& c = counts[kind];
    changing += c.changing;
    std::printf("%-20s changing %4zu caught %4zu (refused as open %4zu) | keeping %4zu accepted %4zu\n",
                kMutationNames[kind], c.changing, c.caught, c.refused, c.keeping, c.accepted);
  }
  // A floor on the whole campaign so the seeds keep exercising the replay.
  EXPECT_GT(changing, 500u);
  // Every kind the replay exists for does change data most of the time.
  for (const Mutation kind : {Mutation::DelayRewrite, Mutation::SendBit, Mutation::ControlBit, Mutation::MovedSend,
                              Mutation::SourceAddress, Mutation::DestinationAddress, Mutation::SwappedPrograms}) {
    EXPECT_GT(counts[static_cast<std::size_t>(kind)].changing, 0u) << kMutationNames[static_cast<std::size_t>(kind)];
  }
  // Activities describe the schedule but are not executed, so changing them never changes the
  // delivered data.
  EXPECT_EQ(counts[static_cast<std::size_t>(Mutation::Activity)].changing, 0u);
}

}  // namespace

namespace {

// copies identical transfers, each 6 words from tile 0 at 0x1000 to tile 1 at 0x2000, in phase 3.
ExchangeScheduleProblem one_transfer(std::uint32_t copies) {
  ExchangeScheduleProblem problem;
  problem.phase = 3;
  for (std::uint32_t i = 0; i < copies; ++i) problem.transfers.push_back({0, {0x1000}, {{1, 0x2000}}, 6});
  return problem;
}

TEST(Replay, AcceptsOddPhasesThatDeliverCorrectly) {
  constexpr std::uint16_t kTiles = 4;
  const ExchangeScheduleProblem problem = one_transfer(1);
  const PhysicalExchangePhase scheduled =
      schedule_exchange_problem_with_priority(kTiles, problem, Priority::Combined).value();
  const auto before_return = [](std::vector<std::uint32_t>& program, std::initializer_list<std::uint32_t> words) {
    // Inserts before the last word, taking the scheduler's programs to end with Return.
    program.insert(program.end() - 1, words);
  };
  const std::vector<std::pair<const char*, std::function<void(PhysicalExchangePhase&)>>> cases{
      {"a sender that waits on after its last send",
       [&](PhysicalExchangePhase& p) { before_return(p.programs[0], {tarn_exchange::delay_word(50)}); }},
      {"words after the Return", [](PhysicalExchangePhase& p) { p.programs[1].insert(p.programs[1].end(), {0xdeadbeef, 0}); }},
      {"an idle tile sending three words nobody listens to",
       [](PhysicalExchangePhase& p) {
         p.programs[2] = {0x78000000u | (2u << 21) | (0x40u << 3) | 1u, tarn_exchange::kReturnWord};
       }},
      {"a tile listening to a tile outside the phase",
       [](PhysicalExchangePhase& p) {
         p.programs[3] = {0x64000000u | 1000u, 0x64000000u | (9u << 14) | 0x640u, tarn_exchange::kReturnWord};
       }},
      {"controls after the receive that change nothing it takes",
       [&](PhysicalExchangePhase& p) { before_return(p.programs[1], {0x64000640u, 0x60000000u | (0x3000u / 4)}); }},
  };
  // Each case changes its own copy of the scheduled phase, so cases cannot affect each other.
  for (const auto& [name, change] : cases) {
    PhysicalExchangePhase phase = scheduled;
    change(phase);
    const auto replay = replay_exchange_phase(kTiles, problem, phase);
    EXPECT_TRUE(replay) << name << ": " << describe(replay);
  }

  // The same words delivered twice to the same place.
  const auto twice = schedule_exchange_problem_with_priority(kTiles, one_transfer(2), Priority::Combined).value();
  // Scheduled with two identical transfers but replayed against the one-transfer problem: writing
  // the same words twice still passes.
  EXPECT_TRUE(replay_exchange_phase(kTiles, problem, twice)) << "a transfer delivered twice";

  // Ordinary transfers moved as 64-bit items put every word in its place.
  ExchangeScheduleProblem wide;
  // 64 words to two tiles, which the cache schedules as Paired64, as asserted below.
  wide.transfers.push_back({0, {0x1000}, {{2, 0x2000}, {3, 0x3000}}, 64});
  reuse::ExchangeScheduleCache cache;
  const auto selected = cache.schedule_problem(kTiles, wide).value();
  ASSERT_EQ(selected.first.transfers[0].width, ExchangeItemWidth::Paired64);
  // Replayed against the ordinary problem, not the cache's changed copy, so 64-bit items must
  // still land every 32-bit word.
  const auto replay = replay_exchange_phase(kTiles, wide, selected.second);
  EXPECT_TRUE(replay) << "ordinary transfers sent paired: " << describe(replay);
}

TEST(Replay, NamesTheTileCycleInstructionAndTransferOfAFailure) {
  const ExchangeScheduleProblem problem = one_transfer(1);
  PhysicalExchangePhase phase = schedule_exchange_problem_with_priority(4, problem, Priority::Combined).value();
  // The receiver takes nothing, so the failure is reported at the sender's send instruction on
  // tile 0.
  phase.programs[1] = {tarn_exchange::kReturnWord};  // the receiver takes nothing
  const auto replay = replay_exchange_phase(4, problem, phase);
  ASSERT_FALSE(replay);
  EXPECT_EQ(replay.error().kind, ReplayFailure::Kind::Wrong);
  EXPECT_EQ(replay.error().tile, 0);
  EXPECT_EQ(replay.error().transfer, 0u);
  ASSERT_TRUE(replay.error().instruction);
  const auto decoded = tarn_exchange::diagnose_plan_program(phase.programs[0], false, 0).value();
  const auto send = std::ranges::find_if(decoded.instructions, [](const auto& in) {
    return std::holds_alternative<tarn_exchange::PlanOperation::Send>(in.operation.value);
  });
  ASSERT_NE(send, decoded.instructions.end());
  // The rendered form names the tile, the send's start cycle, its word index and the transfer
  // before the message.
  EXPECT_EQ(replay.error().render(),
            "tile 0 cycle " + std::to_string(send->start) + " word+" + std::to_string(send->word_index) +
                " transfer 0: word 0 of transfer 0 from 0x1000 never reaches tile 1 at 0x2000 (sent at this cycle)");

  phase.programs[2] = {0x41800000u, tarn_exchange::kReturnWord};
  // The replay reports this word as a Sync with operand 0 and refuses the phase as unverifiable,
  // at tile 2 cycle 0.
  EXPECT_EQ(replay_exchange_phase(4, problem, phase).error().render(),
            "tile 2 cycle 0 word+0: cannot be verified: Sync word with operand 0 inside a program");
}

}  // namespace

namespace {

// Tile 0 sends to tile 1, which passes the same words on to tile 2 from
// where they landed (and, with two iterations, first from elsewhere).
ExchangeScheduleProblem relay(SourceAddressList second_sources) {
  ExchangeScheduleProblem problem;
  problem.transfers.push_back({0, {0x1000}, {{1, 0x2000}}, 8});
  problem.transfers.push_back({1, std::move(second_sources), {{2, 0x3000}}, 8});
  return problem;
}

TEST(Replay, ChecksTheOrderOfTransfersOnSharedWords) {
  // Transfer 1 reads 0x2000 on tile 1, exactly where transfer 0 lands.
  const ExchangeScheduleProblem problem = relay({0x2000});
  const auto in_order = schedule_exchange_problem_with_priority(3, problem, Priority::Combined).value();
  EXPECT_TRUE(replay_exchange_phase(3, problem, in_order));

  // Scheduled as if the relay read first: every word lands where it should,
  // but tile 1 sends them before they arrived.
  ExchangeScheduleProblem reversed;
  reversed.transfers = {problem.transfers[1], problem.transfers[0]};
  const auto early = schedule_exchange_problem_with_priority(3, reversed, Priority::Combined).value();
  // Scheduled from the reversed order but replayed against the original order, so the replay
  // blames transfer 1 for reading too early.
  const auto replay = replay_exchange_phase(3, problem, early);
  ASSERT_FALSE(replay);
  EXPECT_EQ(replay.error().transfer, 1u);
  EXPECT_NE(replay.error().message.find("reads 0x2000 before transfer 0's write of it lands"), std::string::npos)
      << replay.error().render();

  // Two tiles write the same words of tile 2: the later transfer must write last.
  ExchangeScheduleProblem both;
  both.transfers.push_back({0, {0x1000}, {{2, 0x3000}}, 8});
  both.transfers.push_back({1, {0x1000}, {{2, 0x3000}}, 8});
  ExchangeScheduleProblem swapped;
  swapped.transfers = {both.transfers[1], both.transfers[0]};
  // Both transfers write tile 2 at 0x3000; in problem order transfer 1 lands last and the replay
  // accepts it.
  EXPECT_TRUE(replay_exchange_phase(
      3, both, schedule_exchange_problem_with_priority(3, both, Priority::Combined).value()));
  // Scheduling the swapped order lets transfer 0 land after transfer 1, which the replay rejects.
  const auto overwritten = replay_exchange_phase(
      3, both, schedule_exchange_problem_with_priority(3, swapped, Priority::Combined).value());
  ASSERT_FALSE(overwritten);
  EXPECT_NE(overwritten.error().message.find("writes transfer 0's word at 0x3000 after transfer 1 wrote it"),
            std::string::npos)
      << overwritten.error().render();

  // The relay's second iteration reads what tile 0 sends: scheduled with its
  // first iteration only, nothing keeps it from reading too early.
  const ExchangeScheduleProblem repeated = relay({0x1000, 0x2000});
  const auto first_only = schedule_exchange_problem_with_priority(3, relay({0x1000}), Priority::Combined).value();
  // Scheduled with one iteration only, the relay's read of 0x2000 has no ordering against tile 0's
  // write, and the replay against both iterations fails.
  EXPECT_FALSE(replay_exchange_phase(3, repeated, first_only));
  // Scheduled with both iterations, the same problem replays correctly.
  const auto aware = schedule_exchange_problem_with_priority(3, repeated, Priority::Combined).value();
  EXPECT_TRUE(replay_exchange_phase(3, repeated, aware)) << describe(replay_exchange_phase(3, repeated, aware));
}

}  // namespace
