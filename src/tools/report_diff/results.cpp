/*
 * Converts benchmark results between the in-memory model and JSON text, and builds that model from
 * a saved output of tarn-tests. Writing uses hand-built fmt templates: json_string escapes every
 * text value, and phase_json and snapshot_json nest inside results_json. Reading parses with
 * simdjson's DOM and walks the tree through one JsonReader, which keeps only the first error with
 * a dotted field path, so read_context, read_snapshot and read_phase can read field after field
 * without checking each result. read_results chooses between the JSON and saved-output paths, and
 * add_repetition merges one repetition's record into another, appending timings only after every
 * deterministic field matches.
 */
#include "tools/report_diff/results.h"

#include <fmt/format.h>
#include <simdjson.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <memory>

namespace tarn_report_diff {
namespace {

using tarn_runtime::ErrorChain;

// ---- writing ----

std::string json_string(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        // The cast to unsigned char keeps bytes of 0x80 and above out of this branch, so UTF-8
        // sequences pass through unchanged.
        if (static_cast<unsigned char>(c) < 0x20) {
          out += fmt::format("\\u{:04x}", static_cast<unsigned char>(c));
        } else {
          out += c;
        }
    }
  }
  return out + '"';
}

std::string milliseconds(const std::vector<double>& values) {
  // The precision applies to each element through fmt::join, e.g. {1.5, 2} gives "[1.500, 2.000]"
  // and an empty vector gives "[]".
  return fmt::format("[{:.3f}]", fmt::join(values, ", "));
}

std::string strings(const std::vector<std::string>& values) {
  std::vector<std::string> parts;
  for (const auto& v : values) parts.push_back(json_string(v));
  return fmt::format("[{}]", fmt::join(parts, ", "));
}

// Always 16 lowercase hex digits with leading zeros, e.g. 255 gives 00000000000000ff, which is
// exactly the shape read_phase demands back.
std::string fingerprint_text(std::uint64_t fingerprint) { return fmt::format("{:016x}", fingerprint); }

std::string phase_json(const PhaseRecord& p) {
  // The leading spaces and line breaks only lay out the file, and doubled braces are literal
  // braces in fmt. Every key written here must match one read_phase looks up, because reading
  // fails on any missing key. Strings go through json_string, while integers and bools are printed
  // raw, fmt writing bools as true or false.
  return fmt::format(
      "        {{\"phase\": {}, \"transfers\": {}, \"destinations\": {}, \"initialHorizonCycles\": {}, "
      "\"horizonCycles\": {}, \"endpointLowerBoundCycles\": {}, \"lowerBoundGapCycles\": {}, "
      "\"neighborhoodImprovements\": {}, \"rowWords\": {}, \"maximumRowWords\": {}, \"rowFingerprint\": \"{}\", "
      "\"reused\": {}, \"invariants\": {}, \"estimatedMaximumRowBytes\": {},\n"
      "         \"scheduleCodegenMinMs\": {},\n"
      "         \"scheduleCodegenMedianMs\": {},\n"
      "         \"scheduleCodegenP95Ms\": {},\n"
      "         \"scheduleCodegenMaxMs\": {},\n"
      "         \"validationMedianMs\": {},\n"
      "         \"footprintMs\": {}}}",
      p.phase, p.transfers, p.destinations, p.initial_horizon_cycles, p.horizon_cycles, p.endpoint_lower_bound_cycles,
      p.lower_bound_gap_cycles, p.neighborhood_improvements, p.row_words, p.maximum_row_words,
      fingerprint_text(p.row_fingerprint), p.reused, json_string(p.invariants), p.estimated_maximum_row_bytes,
      milliseconds(p.min_ms), milliseconds(p.median_ms), milliseconds(p.p95_ms), milliseconds(p.max_ms),
      milliseconds(p.validation_median_ms), milliseconds(p.footprint_ms));
}

std::string optional_number(const std::optional<std::uint64_t>& value) {
  // An empty optional is written as JSON null, which JsonReader's optional convert reads back as
  // empty.
  return value ? fmt::format("{}", *value) : std::string("null");
}

std::string snapshot_json(const SnapshotRecord& s) {
  // Phases are rendered first and joined with ",\n" so the array holds one phase per line; a
  // missing verify record is written as null, which read_snapshot skips.
  std::vector<std::string> phases;
  for (const PhaseRecord& p : s.phases) phases.push_back(phase_json(p));
  const std::string verify =
      s.verify ? fmt::format("{{\"passed\": {}, \"exitStatus\": {}, \"diagnostics\": {}}}", s.verify->passed,
                             s.verify->exit_status, json_string(s.verify->diagnostics))
               : std::string("null");
  // The unscheduled phase numbers are joined bare inside the brackets, so an empty list becomes
  // [].
  return fmt::format(
      "    {{\"path\": {}, \"bytes\": {}, \"sha256\": {}, \"header\": {}, \"tiles\": {}, \"warmup\": {}, "
      "\"iterations\": {}, \"repeatAware\": {},\n"
      "     \"outcome\": {}, \"error\": {}, \"repetitions\": {}, \"verify\": {},\n"
      "     \"estimatedMaximumTableBytes\": {}, \"unsharedMaximumTableBytes\": {}, \"totalMs\": {},\n"
      "     \"unscheduled\": [{}],\n"
      "     \"phases\": [\n{}\n     ]}}",
      json_string(s.path), s.bytes, json_string(s.sha256), json_string(s.header), s.tiles, s.warmup, s.iterations, s.repeat_aware,
      json_string(outcome_name(s.outcome)), json_string(s.error), s.repetitions, verify,
      optional_number(s.estimated_maximum_table_bytes), optional_number(s.unshared_maximum_table_bytes),
      milliseconds(s.total_ms), fmt::join(s.unscheduled, ", "), fmt::join(phases, ",\n"));
}

// ---- reading ----

// Walks a parsed document; the first failure is kept with the path of the
// field it happened at, and later reads do nothing.
class JsonReader {
 public:
  // Empty means no failure yet. Once set, fail keeps it, and field, each and object return early,
  // so only the first problem is reported.
  std::string error;

  [[nodiscard]] bool ok() const { return error.empty(); }

  void fail(const std::string& where, const std::string& what) {
    // Root-level fields pass an empty path, so their message stands alone; otherwise it is
    // prefixed, e.g. "snapshots[2].phases[0].rowWords: not an unsigned integer".
    if (ok()) error = where.empty() ? what : fmt::format("{}: {}", where, what);
  }

  // Returns the key's value, or nothing when a failure is already recorded or the key is absent,
  // recording "no field <key>" at the parent's path.
  std::optional<simdjson::dom::element> field(simdjson::dom::object object, const std::string& where,
                                              std::string_view key) {
    if (!ok()) return std::nullopt;
    simdjson::dom::element value;
    if (object[key].get(value) != simdjson::SUCCESS) {
      fail(where, fmt::format("no field {}", key));
      return std::nullopt;
    }
    return value;
  }

  // The convert overload is picked by the type of into, and its errors name the joined path of
  // parent and key.
  template <class T>
  void get(simdjson::dom::object object, const std::string& where, std::string_view key, T& into) {
    const auto value = field(object, where, key);
    if (!value) return;
    convert(*value, join(where, key), into);
  }

  // Root-level keys pass an empty where, so "version" stays "version", while where "tool" and key
  // "commit" give "tool.commit".
  static std::string join(const std::string& where, std::string_view key) {
    return where.empty() ? std::string(key) : fmt::format("{}.{}", where, key);
  }

  // simdjson's unsigned read refuses negatives and fractions, so only whole numbers from 0 up
  // succeed.
  void convert(simdjson::dom::element value, const std::string& where, std::uint64_t& into) {
    if (value.get_uint64().get(into) != simdjson::SUCCESS) fail(where, "not an unsigned integer");
  }
  // Reads through the 64-bit overload so that a value above UINT32_MAX is reported as too large.
  void convert(simdjson::dom::element value, const std::string& where, std::uint32_t& into) {
    std::uint64_t wide = 0;
    convert(value, where, wide);
    if (wide > UINT32_MAX) fail(where, "too large");
    into = static_cast<std::uint32_t>(wide);
  }
  // Reads a signed 64-bit value and range-checks it against the 32-bit limits, so -1, as
  // exit_status uses, is accepted but 3000000000 is not.
  void convert(simdjson::dom::element value, const std::string& where, int& into) {
    std::int64_t wide = 0;
    if (value.get_int64().get(wide) != simdjson::SUCCESS || wide < INT32_MIN || wide > INT32_MAX) {
      fail(where, "not an integer");
    }
    into = static_cast<int>(wide);
  }
  // Negative values are refused as well as non-numbers; the doubles read here are times, load
  // averages and wall seconds.
  void convert(simdjson::dom::element value, const std::string& where, double& into) {
    if (value.get_double().get(into) != simdjson::SUCCESS || into < 0) fail(where, "not a non-negative number");
  }
  void convert(simdjson::dom::element value, const std::string& where, bool& into) {
    if (value.get_bool().get(into) != simdjson::SUCCESS) fail(where, "not true or false");
  }
  // The text is copied out of the view because the view points into the parser's buffer, and the
  // parser lives only inside parse_results.
  void convert(simdjson::dom::element value, const std::string& where, std::string& into) {
    std::string_view text;
    if (value.get_string().get(text) != simdjson::SUCCESS) {
      fail(where, "not a string");
      return;
    }
    into = std::string(text);
  }
  // JSON null clears the optional; anything else must be an unsigned integer. The key itself is
  // still required, since get looks it up first.
  void convert(simdjson::dom::element value, const std::string& where, std::optional<std::uint64_t>& into) {
    if (value.is_null()) {
      into.reset();
      return;
    }
    into.emplace();
    convert(value, where, *into);
  }
  template <class T>
  void convert(simdjson::dom::element value, const std::string& where, std::vector<T>& into) {
    each(value, where, [&](simdjson::dom::element item, const std::string& at) {
      // Items are appended after whatever into already holds, which is why read_context clears
      // shards before reading them.
      into.emplace_back();
      convert(item, at, into.back());
    });
  }
  // Reads into a vector first so the length can be checked; into is written only when the list has
  // exactly N items, e.g. a load-average list of 2 fails as "not a list of 3".
  template <class T, std::size_t N>
  void convert(simdjson::dom::element value, const std::string& where, std::array<T, N>& into) {
    std::vector<T> items;
    convert(value, where, items);
    if (ok() && items.size() != N) fail(where, fmt::format("not a list of {}", N));
    if (ok()) std::ranges::copy(items, into.begin());
  }

  // Calls visit once per array element with an indexed path such as "snapshots[0]", stopping at
  // the first failure, including one raised by visit itself.
  void each(simdjson::dom::element value, const std::string& where,
            const std::function<void(simdjson::dom::element, const std::string&)>& visit) {
    if (!ok()) return;
    simdjson::dom::array items;
    if (value.get_array().get(items) != simdjson::SUCCESS) {
      fail(where, "not a list");
      return;
    }
    std::size_t index = 0;
    for (const simdjson::dom::element item : items) {
      if (!ok()) return;
      visit(item, fmt::format("{}[{}]", where, index++));
    }
  }

  // Checks an element already in hand; the overload below first looks the key up in a parent and
  // reports a type error at the joined path.
  std::optional<simdjson::dom::object> object(simdjson::dom::element value, const std::string& where) {
    if (!ok()) return std::nullopt;
    simdjson::dom::object result;
    if (value.get_object().get(result) != simdjson::SUCCESS) {
      fail(where, "not an object");
      return std::nullopt;
    }
    return result;
  }

  std::optional<simdjson::dom::object> object(simdjson::dom::object parent, const std::string& where,
                                              std::string_view key) {
    const auto value = field(parent, where, key);
    if (!value) return std::nullopt;
    return object(*value, join(where, key));
  }
};

// Keys are read in the order phase_json writes them, and each get does nothing once an earlier
// field failed, so the first bad field is the one reported.
void read_phase(JsonReader& r, simdjson::dom::object o, const std::string& at, PhaseRecord& p) {
  r.get(o, at, "phase", p.phase);
  r.get(o, at, "transfers", p.transfers);
  r.get(o, at, "destinations", p.destinations);
  r.get(o, at, "initialHorizonCycles", p.initial_horizon_cycles);
  r.get(o, at, "horizonCycles", p.horizon_cycles);
  r.get(o, at, "endpointLowerBoundCycles", p.endpoint_lower_bound_cycles);
  r.get(o, at, "lowerBoundGapCycles", p.lower_bound_gap_cycles);
  r.get(o, at, "neighborhoodImprovements", p.neighborhood_improvements);
  r.get(o, at, "rowWords", p.row_words);
  r.get(o, at, "maximumRowWords", p.maximum_row_words);
  std::string fingerprint;
  r.get(o, at, "rowFingerprint", fingerprint);
  // All three checks are needed because from_chars accepts shorter input and stops at the first
  // non-digit: "ff" parses but is not 16 digits, and "00000000000000fg" stops before the end.
  if (r.ok()) {
    const auto [end, error] =
        std::from_chars(fingerprint.data(), fingerprint.data() + fingerprint.size(), p.row_fingerprint, 16);
    if (fingerprint.size() != 16 || error != std::errc{} || end != fingerprint.data() + fingerprint.size()) {
      r.fail(at + ".rowFingerprint", "not 16 hexadecimal digits");
    }
  }
  r.get(o, at, "reused", p.reused);
  r.get(o, at, "invariants", p.invariants);
  r.get(o, at, "estimatedMaximumRowBytes", p.estimated_maximum_row_bytes);
  r.get(o, at, "scheduleCodegenMinMs", p.min_ms);
  r.get(o, at, "scheduleCodegenMedianMs", p.median_ms);
  r.get(o, at, "scheduleCodegenP95Ms", p.p95_ms);
  r.get(o, at, "scheduleCodegenMaxMs", p.max_ms);
  r.get(o, at, "validationMedianMs", p.validation_median_ms);
  r.get(o, at, "footprintMs", p.footprint_ms);
}

// repetitions is the run's setting from read_context, used here as an upper bound.
void read_snapshot(JsonReader& r, simdjson::dom::object o, const std::string& at, std::size_t repetitions,
                   SnapshotRecord& s) {
  r.get(o, at, "path", s.path);
  r.get(o, at, "bytes", s.bytes);
  r.get(o, at, "sha256", s.sha256);
  r.get(o, at, "header", s.header);
  r.get(o, at, "tiles", s.tiles);
  r.get(o, at, "warmup", s.warmup);
  r.get(o, at, "iterations", s.iterations);
  r.get(o, at, "repeatAware", s.repeat_aware);
  std::string outcome;
  r.get(o, at, "outcome", outcome);
  if (r.ok()) {
    bool found = false;
    // Matches the text against outcome_name of each enumerator, so only the names snapshot_json
    // writes are accepted.
    for (const Outcome x : {Outcome::Complete, Outcome::Failed, Outcome::Inconsistent}) {
      if (outcome_name(x) == outcome) {
        s.outcome = x;
        found = true;
      }
    }
    if (!found) r.fail(at + ".outcome", fmt::format("\"{}\" is not complete, failed or inconsistent", outcome));
  }
  r.get(o, at, "error", s.error);
  r.get(o, at, "repetitions", s.repetitions);
  // A snapshot may finish fewer repetitions than the run asked for, but never more.
  if (r.ok() && s.repetitions > repetitions) {
    r.fail(at + ".repetitions", "more than the run's repetitions");
  }
  // The key is required but may be null, meaning no verification; a non-null value must be an
  // object holding passed, exitStatus and diagnostics.
  if (const auto verify = r.field(o, at, "verify"); verify && !verify->is_null()) {
    if (const auto v = r.object(*verify, at + ".verify")) {
      s.verify.emplace();
      r.get(*v, at + ".verify", "passed", s.verify->passed);
      r.get(*v, at + ".verify", "exitStatus", s.verify->exit_status);
      r.get(*v, at + ".verify", "diagnostics", s.verify->diagnostics);
    }
  }
  r.get(o, at, "estimatedMaximumTableBytes", s.estimated_maximum_table_bytes);
  r.get(o, at, "unsharedMaximumTableBytes", s.unshared_maximum_table_bytes);
  r.get(o, at, "totalMs", s.total_ms);
  r.get(o, at, "unscheduled", s.unscheduled);
  if (const auto phases = r.field(o, at, "phases")) {
    r.each(*phases, at + ".phases", [&](simdjson::dom::element item, const std::string& where) {
      const auto phase = r.object(item, where);
      if (!phase) return;
      // emplace_back hands read_phase a default record to fill in place.
      read_phase(r, *phase, where, s.phases.emplace_back());
      const PhaseRecord& p = s.phases.back();
      // This relies on s.repetitions having been read above. Every timing list must hold one entry
      // per finished repetition, e.g. 3 repetitions with a two-entry medianMs list fails, and the
      // ok check reports only the first mismatch.
      for (const auto* list : {&p.min_ms, &p.median_ms, &p.p95_ms, &p.max_ms, &p.validation_median_ms, &p.footprint_ms}) {
        if (r.ok() && list->size() != s.repetitions) {
          r.fail(where, fmt::format("a timing list of {} entries for {} repetitions", list->size(), s.repetitions));
        }
      }
    });
  }
}

void read_context(JsonReader& r, simdjson::dom::object root, RunContext& c) {
  // Every section object is required; a missing one fails with its name, and the fields inside are
  // reported under it, e.g. host.cores.
  if (const auto tool = r.object(root, "", "tool")) {
    r.get(*tool, "tool", "version", c.tool_version);
    r.get(*tool, "tool", "commit", c.tool_commit);
    r.get(*tool, "tool", "dirty", c.tool_dirty);
  }
  if (const auto program = r.object(root, "", "tarnTests")) {
    r.get(*program, "tarnTests", "path", c.tarn_tests_path);
    r.get(*program, "tarnTests", "sha256", c.tarn_tests_sha256);
  }
  if (const auto host = r.object(root, "", "host")) {
    r.get(*host, "host", "name", c.host);
    r.get(*host, "host", "cpuModel", c.cpu_model);
    r.get(*host, "host", "cores", c.cores);
    r.get(*host, "host", "loadAverageBefore", c.load_before);
    r.get(*host, "host", "loadAverageAfter", c.load_after);
  }
  r.get(root, "", "started", c.started);
  r.get(root, "", "wallSeconds", c.wall_seconds);
  if (const auto settings = r.object(root, "", "settings")) {
    r.get(*settings, "settings", "options", c.options);
    if (const auto environment = r.object(*settings, "settings", "environment")) {
      // Each environment value must be a string, and the key becomes part of the error path, e.g.
      // settings.environment.NAME.
      for (const auto [key, value] : *environment) {
        std::string text;
        r.convert(value, fmt::format("settings.environment.{}", std::string_view(key)), text);
        c.environment.emplace_back(std::string(key), text);
      }
    }
    r.get(*settings, "settings", "repetitions", c.repetitions);
    r.get(*settings, "settings", "jobs", c.jobs);
    r.get(*settings, "settings", "concurrentTimings", c.concurrent_timings);
    r.get(*settings, "settings", "verify", c.verify);
    // Zero repetitions or zero jobs are refused; repetitions also bounds each snapshot's
    // repetitions in read_snapshot.
    if (r.ok() && (c.repetitions == 0 || c.jobs == 0)) r.fail("settings", "repetitions and jobs must be at least 1");
  }
  if (const auto shard = r.object(root, "", "shard")) {
    // shards defaults to {1} and the vector convert appends, so without this a held list [2] would
    // read as [1, 2].
    c.shards.clear();
    r.get(*shard, "shard", "count", c.shard_count);
    r.get(*shard, "shard", "held", c.shards);
    // At least one shard must be held, and each must lie in 1..count, e.g. count 4 with held [0]
    // or [5] fails.
    if (r.ok() && (c.shard_count == 0 || c.shards.empty() ||
                   std::ranges::any_of(c.shards, [&](std::uint64_t k) { return k == 0 || k > c.shard_count; }))) {
      r.fail("shard", "shards held must be numbers from 1 to the count");
    }
  }
  if (const auto corpus = r.object(root, "", "corpus")) {
    r.get(*corpus, "corpus", "snapshots", c.corpus_snapshots);
    r.get(*corpus, "corpus", "sha256", c.corpus_sha256);
  }
}

}  // namespace

// These texts are both written and matched when reading, so changing one changes the file format.
std::string_view outcome_name(Outcome outcome) {
  switch (outcome) {
    case Outcome::Complete:
      return "complete";
    case Outcome::Failed:
      return "failed";
    case Outcome::Inconsistent:
      return "inconsistent";
  }
  return "";
}

// Builds a one-repetition record: every timing list gets exactly one entry, and bytes, sha256 and
// verify stay at their defaults.
SnapshotRecord snapshot_record(const SavedReport& report) {
  SnapshotRecord s;
  s.path = report.snapshot;
  s.header = report.header;
  s.tiles = report.tiles;
  s.warmup = report.warmup;
  s.iterations = report.iterations;
  s.repeat_aware = report.repeat_aware;
  s.repetitions = 1;
  s.unscheduled = report.unscheduled;
  s.estimated_maximum_table_bytes = report.estimated_maximum_table_bytes;
  s.unshared_maximum_table_bytes = report.unshared_maximum_table_bytes;
  // The total is parsed as fixed-point text; without a totalMs line the list stays empty and the
  // outcome below is Failed.
  if (report.total_ms) {
    double total = 0;
    std::from_chars(report.total_ms->data(), report.total_ms->data() + report.total_ms->size(), total,
                    std::chars_format::fixed);
    s.total_ms.push_back(total);
  }
  for (const PhaseResult& r : report.phases) {
    PhaseRecord p;
    // Assigns only the PhaseFigures base of p from r; the timing lists and row bytes are set
    // separately.
    static_cast<PhaseFigures&>(p) = r;
    p.min_ms = {r.min_ms};
    p.median_ms = {r.median_ms};
    p.p95_ms = {r.p95_ms};
    p.max_ms = {r.max_ms};
    p.validation_median_ms = {r.validation_median_ms};
    // Footprints are matched by phase number, not position. A phase without one keeps row bytes 0
    // and a footprint time of 0, so its list still has the one entry repetitions requires.
    const auto footprint =
        std::ranges::find_if(report.footprints, [&](const FootprintResult& f) { return f.phase == r.phase; });
    if (footprint != report.footprints.end()) {
      p.estimated_maximum_row_bytes = footprint->estimated_maximum_row_bytes;
      p.footprint_ms = {footprint->ms};
    } else {
      p.footprint_ms = {0};
    }
    s.phases.push_back(std::move(p));
  }
  // An empty header means nothing was printed, and a missing total means the run stopped part way.
  // The message names the last unscheduled phase if any, otherwise how many phases reported out of
  // selected_phases, e.g. "after 3 of 8 phases". Otherwise the outcome stays Complete.
  if (report.header.empty()) {
    s.outcome = Outcome::Failed;
    s.error = "no header line: the run ended before it printed anything";
  } else if (!report.total_ms) {
    s.outcome = Outcome::Failed;
    s.error = report.unscheduled.empty()
                  ? fmt::format("no totalMs line: the run ended early, after {} of {} phases", report.phases.size(),
                                report.selected_phases)
                  : fmt::format("no totalMs line: the run ended early, in phase {}", report.unscheduled.back());
  }
  return s;
}

// An into with zero repetitions is empty and is replaced by from. Otherwise the header, the table
// bytes, the phase count and each phase's number and deterministic fields must match. The first
// difference is returned as text with into untouched, because appending happens only in the second
// loop.
std::expected<void, std::string> add_repetition(SnapshotRecord& into, const SnapshotRecord& from) {
  if (into.repetitions == 0) {
    const std::size_t repetitions = from.repetitions;
    into = from;
    into.repetitions = repetitions;
    return {};
  }
  if (from.header != into.header) return std::unexpected(fmt::format("header '{}' then '{}'", into.header, from.header));
  if (from.estimated_maximum_table_bytes != into.estimated_maximum_table_bytes ||
      from.unshared_maximum_table_bytes != into.unshared_maximum_table_bytes) {
    return std::unexpected(std::string("the table-bytes line differs"));
  }
  if (from.phases.size() != into.phases.size()) {
    return std::unexpected(fmt::format("{} phases then {}", into.phases.size(), from.phases.size()));
  }
  for (std::size_t i = 0; i < from.phases.size(); ++i) {
    PhaseRecord& a = into.phases[i];
    const PhaseRecord& b = from.phases[i];
    if (a.phase != b.phase) return std::unexpected(fmt::format("phase {} then phase {}", a.phase, b.phase));
    // All comparisons are built before the loop, and the first difference in listed order is
    // returned. Fingerprints are compared as hex text so the message shows them as the file does.
    const auto differs = [&](std::string_view name, auto x, auto y) -> std::optional<std::string> {
      if (x == y) return std::nullopt;
      return fmt::format("phase {} {} {} then {}", a.phase, name, x, y);
    };
    for (const auto& difference :
         {differs("transfers", a.transfers, b.transfers), differs("destinations", a.destinations, b.destinations),
          differs("initialHorizonCycles", a.initial_horizon_cycles, b.initial_horizon_cycles),
          differs("horizonCycles", a.horizon_cycles, b.horizon_cycles),
          differs("endpointLowerBoundCycles", a.endpoint_lower_bound_cycles, b.endpoint_lower_bound_cycles),
          differs("lowerBoundGapCycles", a.lower_bound_gap_cycles, b.lower_bound_gap_cycles),
          differs("neighborhoodImprovements", a.neighborhood_improvements, b.neighborhood_improvements),
          differs("rowWords", a.row_words, b.row_words),
          differs("maximumRowWords", a.maximum_row_words, b.maximum_row_words),
          differs("rowFingerprint", fingerprint_text(a.row_fingerprint), fingerprint_text(b.row_fingerprint)),
          differs("reused", a.reused, b.reused), differs("invariants", a.invariants, b.invariants),
          differs("estimatedMaximumRowBytes", a.estimated_maximum_row_bytes, b.estimated_maximum_row_bytes)}) {
      if (difference) return std::unexpected(*difference);
    }
  }
  // Runs only once every phase has matched, so a mismatch never leaves some phases' timings
  // appended and others not.
  for (std::size_t i = 0; i < from.phases.size(); ++i) {
    PhaseRecord& a = into.phases[i];
    const PhaseRecord& b = from.phases[i];
    const auto append = [](std::vector<double>& to, const std::vector<double>& more) {
      to.insert(to.end(), more.begin(), more.end());
    };
    append(a.min_ms, b.min_ms);
    append(a.median_ms, b.median_ms);
    append(a.p95_ms, b.p95_ms);
    append(a.max_ms, b.max_ms);
    append(a.validation_median_ms, b.validation_median_ms);
    append(a.footprint_ms, b.footprint_ms);
  }
  // Counts add up: merging 1 repetition into 2 gives 3 repetitions and three entries in each
  // timing list.
  into.total_ms.insert(into.total_ms.end(), from.total_ms.begin(), from.total_ms.end());
  into.repetitions += from.repetitions;
  return {};
}

// The key order and nesting here are what read_context and parse_results look up. The tool name is
// a fixed literal that reading ignores. Load averages are printed with two decimals and wall
// seconds with three, so values read back may differ from the model by rounding.
std::string results_json(const Results& results) {
  const RunContext& c = results.context;
  std::vector<std::string> environment;
  // Each pair becomes one escaped "key": "value" member, and the members are joined in stored
  // order inside the braces below.
  for (const auto& [key, value] : c.environment) environment.push_back(fmt::format("{}: {}", json_string(key), json_string(value)));
  std::vector<std::string> snapshots;
  for (const SnapshotRecord& s : results.snapshots) snapshots.push_back(snapshot_json(s));
  return fmt::format(
      "{{\n"
      "  \"format\": {},\n"
      "  \"version\": {},\n"
      "  \"tool\": {{\"name\": \"tarn-bench\", \"version\": {}, \"commit\": {}, \"dirty\": {}}},\n"
      "  \"tarnTests\": {{\"path\": {}, \"sha256\": {}}},\n"
      "  \"host\": {{\"name\": {}, \"cpuModel\": {}, \"cores\": {}, \"loadAverageBefore\": [{:.2f}], "
      "\"loadAverageAfter\": [{:.2f}]}},\n"
      "  \"started\": {},\n"
      "  \"wallSeconds\": {:.3f},\n"
      "  \"settings\": {{\"options\": {}, \"environment\": {{{}}}, \"repetitions\": {}, \"jobs\": {}, "
      "\"concurrentTimings\": {}, \"verify\": {}}},\n"
      "  \"shard\": {{\"count\": {}, \"held\": [{}]}},\n"
      "  \"corpus\": {{\"snapshots\": {}, \"sha256\": {}}},\n"
      "  \"snapshots\": [\n{}\n  ]\n"
      "}}\n",
      json_string(kResultsFormat), kResultsVersion, json_string(c.tool_version), json_string(c.tool_commit), c.tool_dirty,
      json_string(c.tarn_tests_path), json_string(c.tarn_tests_sha256), json_string(c.host), json_string(c.cpu_model), c.cores,
      fmt::join(c.load_before, ", "), fmt::join(c.load_after, ", "), json_string(c.started), c.wall_seconds,
      strings(c.options), fmt::join(environment, ", "), c.repetitions, c.jobs, c.concurrent_timings, c.verify,
      c.shard_count, fmt::join(c.shards, ", "), c.corpus_snapshots, json_string(c.corpus_sha256),
      fmt::join(snapshots, ",\n"));
}

// Every message is prefixed with the file path. Format and version are checked before anything
// else, so a file of another kind or a newer version gets its own message rather than a
// missing-field error. Snapshots are read after the context because read_snapshot needs
// context.repetitions.
std::expected<Results, ErrorChain> parse_results(std::string path, std::string_view text) {
  Results results;
  results.path = std::move(path);
  const auto fail = [&](const std::string& message) {
    return std::unexpected(ErrorChain(fmt::format("{}: {}", results.path, message)));
  };
  simdjson::dom::parser parser;
  simdjson::dom::element root_element;
  if (const auto error = parser.parse(text.data(), text.size()).get(root_element); error != simdjson::SUCCESS) {
    return fail(fmt::format("not valid JSON ({})", simdjson::error_message(error)));
  }
  JsonReader r;
  const auto root = r.object(root_element, "the file");
  std::string format;
  std::uint64_t version = 0;
  if (root) {
    // A missing format key gets a "not a results file" message instead of the generic "no field
    // format", since any JSON object can arrive here.
    if ((*root)["format"].error() != simdjson::SUCCESS) return fail("not a results file of tarn-bench (no \"format\" field)");
    r.get(*root, "", "format", format);
    if (r.ok() && format != kResultsFormat) return fail(fmt::format("format \"{}\" is not {}", format, kResultsFormat));
    r.get(*root, "", "version", version);
    // Any version up to kResultsVersion is accepted and read with the same field rules.
    if (r.ok() && version > kResultsVersion) {
      return fail(fmt::format("results of version {}, newer than this program reads ({})", version, kResultsVersion));
    }
    read_context(r, *root, results.context);
    if (const auto snapshots = r.field(*root, "", "snapshots")) {
      r.each(*snapshots, "snapshots", [&](simdjson::dom::element item, const std::string& where) {
        if (const auto snapshot = r.object(item, where)) {
          // Each item must be an object. Its record is emplaced and filled in place, and on any
          // error the whole Results is dropped below.
          read_snapshot(r, *snapshot, where, results.context.repetitions, results.snapshots.emplace_back());
        }
      });
    }
  }
  // This also covers a root that is not an object, reported as "the file: not an object".
  if (!r.ok()) return fail(r.error);
  return results;
}

// Input whose first non-blank character is '{' is read as JSON, and anything else goes to the
// saved-output parser. A saved output must have a header line; it becomes one snapshot with
// context.repetitions 1, and the other context fields keep their defaults.
std::expected<Results, ErrorChain> read_results(const std::string& path) {
  auto text = read_file(path);
  if (!text) return std::unexpected(std::move(text.error()));
  const std::size_t first = text->find_first_not_of(" \t\r\n");
  if (first != std::string::npos && (*text)[first] == '{') return parse_results(path, *text);
  auto report = parse_saved_report(path, *text);
  if (!report) return std::unexpected(std::move(report.error()));
  if (report->header.empty()) {
    return std::unexpected(
        ErrorChain(path + ": no header line (snapshot=...): neither a results file nor a saved output of tarn-tests"));
  }
  Results results;
  results.path = path;
  results.single_process = true;
  results.log_lines = report->log_lines;
  results.context.repetitions = 1;
  results.snapshots.push_back(snapshot_record(*report));
  return results;
}

std::expected<void, ErrorChain> write_file_atomically(const std::string& path, std::string_view text) {
  // The process id suffix keeps two processes writing the same path from sharing one temporary
  // file.
  const std::string temporary = fmt::format("{}.tmp-{}", path, getpid());
  const auto fail = [&](int error) {
    std::remove(temporary.c_str());
    // Every failure removes the temporary first; an errno of 0 is reported as EIO, so a failure
    // never carries a success text.
    return std::unexpected(ErrorChain(tarn_runtime::os_error_text(error == 0 ? EIO : error)).context("write " + path));
  };
  // errno is cleared because fopen, fwrite and fclose are not required to set it on every failure.
  errno = 0;
  std::FILE* file = std::fopen(temporary.c_str(), "wb");
  if (file == nullptr) return fail(errno);
  const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
  // Captured before fclose, which may overwrite errno.
  const int write_error = errno;
  // fclose runs even after a short write, so the handle is released. A short write reports
  // fwrite's errno; a full write whose close fails reports fclose's errno.
  if (std::fclose(file) != 0 || !written) return fail(written ? errno : write_error);
  // rename replaces the target in one step on POSIX, so readers see either the old file or the
  // whole new one.
  if (std::rename(temporary.c_str(), path.c_str()) != 0) return fail(errno);
  return {};
}

}  // namespace tarn_report_diff
