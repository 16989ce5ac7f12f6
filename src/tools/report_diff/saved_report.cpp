/*
 * Parses a saved tarn-tests output into a SavedReport. parse_saved_report cuts the text into
 * lines, drops a trailing carriage return, and hands each line with its 1-based number to
 * ReportReader::read_line. read_line sorts the line by its first key and fills the report in
 * place. The first line that fails stops parsing with "path:line: message". split_fields and the
 * typed field getters turn a line into checked values, and each returns a message rather than
 * throwing. After the last line, the reader's first_seen map gives the phases that have a
 * footprint line but no report line.
 */
#include "tools/report_diff/saved_report.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <map>
#include <memory>

namespace tarn_report_diff {
namespace {

using tarn_runtime::ErrorChain;

// Both members view into the line being read, so a Field is valid only while the parsed text is
// alive.
struct Field {
  std::string_view key;
  std::string_view value;
};

// A line's key=value pieces, or the message saying why it has none.
std::expected<std::vector<Field>, std::string> split_fields(std::string_view line) {
  std::vector<Field> fields;
  std::size_t at = 0;
  // Pieces are cut at single blanks. A run of blanks yields empty pieces, which are skipped: "a=1
  // b=2" gives "a=1", "", "b=2". A trailing blank moves `at` past the end, which ends the loop.
  while (at < line.size()) {
    std::size_t end = line.find(' ', at);
    if (end == std::string_view::npos) end = line.size();
    const std::string_view piece = line.substr(at, end - at);
    at = end + 1;
    if (piece.empty()) continue;
    const std::size_t eq = piece.find('=');
    // An empty key ("=5") is rejected, but an empty value ("k=") is kept; word_field later treats
    // an empty value as missing.
    if (eq == std::string_view::npos || eq == 0) return std::unexpected(fmt::format("'{}' is not key=value", piece));
    const Field field{piece.substr(0, eq), piece.substr(eq + 1)};
    // A linear scan over the fields kept so far, so the same key twice fails the whole line even
    // if both values agree.
    if (std::ranges::any_of(fields, [&](const Field& f) { return f.key == field.key; })) {
      return std::unexpected(fmt::format("{} appears twice", field.key));
    }
    fields.push_back(field);
  }
  return fields;
}

// Returns the first match. split_fields has already rejected duplicate keys, so the first match is
// also the only one.
std::optional<std::string_view> find(const std::vector<Field>& fields, std::string_view key) {
  for (const Field& f : fields) {
    if (f.key == key) return f.value;
  }
  return std::nullopt;
}

template <class Unsigned>
std::expected<Unsigned, std::string> unsigned_field(const std::vector<Field>& fields, std::string_view key,
                                                    int base = 10) {
  const auto value = find(fields, key);
  if (!value) return std::unexpected(fmt::format("no {}", key));
  Unsigned number = 0;
  const char* end = value->data() + value->size();
  // from_chars takes no sign, but would take a base-16 "0x" as "0" followed by junk.
  const auto [stop, error] = std::from_chars(value->data(), end, number, base);
  // Overflow of `Unsigned` gives result_out_of_range and counts as an error, the same as leftover
  // characters: "12a" in base 10 stops at 'a'.
  if (value->empty() || error != std::errc{} || stop != end) {
    return std::unexpected(fmt::format("{}={} is not {}", key, *value,
                                       base == 16 ? "a hexadecimal number" : "an unsigned decimal integer"));
  }
  return number;
}

// A duration as tarn-tests prints it: digits, a point, digits.
std::expected<double, std::string> milliseconds_field(const std::vector<Field>& fields, std::string_view key) {
  const auto value = find(fields, key);
  if (!value) return std::unexpected(fmt::format("no {}", key));
  // Only digits with at most one inner point pass, such as "12" or "12.5". Inputs like ".5", "5.",
  // "1e3", "-1" and "inf" are refused before from_chars sees them.
  const bool plain = !value->empty() && value->front() != '.' && value->back() != '.' &&
                     std::ranges::count(*value, '.') <= 1 &&
                     std::ranges::all_of(*value, [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
  double number = 0;
  const char* end = value->data() + value->size();
  // The fixed format takes no exponent, and the pointer check refuses anything left unread.
  if (!plain || std::from_chars(value->data(), end, number, std::chars_format::fixed).ptr != end) {
    return std::unexpected(fmt::format("{}={} is not a duration in milliseconds", key, *value));
  }
  return number;
}

// Only the exact lowercase words are accepted, so "True" or "1" is an error.
std::expected<bool, std::string> boolean_field(const std::vector<Field>& fields, std::string_view key) {
  const auto value = find(fields, key);
  if (!value) return std::unexpected(fmt::format("no {}", key));
  if (*value != "true" && *value != "false") return std::unexpected(fmt::format("{}={} is not true or false", key, *value));
  return *value == "true";
}

// An empty value gives the same "no {key}" message as an absent key.
std::expected<std::string, std::string> word_field(const std::vector<Field>& fields, std::string_view key) {
  const auto value = find(fields, key);
  if (!value || value->empty()) return std::unexpected(fmt::format("no {}", key));
  return std::string(*value);
}

// The text log format starts with a timestamp, the JSON one with an object.
bool is_log_line(std::string_view line) {
  // Matches the text log layout YYYY-MM-DDT... on its shape alone: the length, the two dashes, the
  // 'T' and four leading digits.
  const bool timestamp = line.size() > 20 && line[4] == '-' && line[7] == '-' && line[10] == 'T' &&
                         std::ranges::all_of(line.substr(0, 4), [](char c) { return c >= '0' && c <= '9'; });
  // A JSON log line is recognised only when timestamp is its first key and there is no blank
  // before it.
  return timestamp || line.starts_with("{\"timestamp\"");
}

// Reads every field of a report line in the fixed order below. The message names the first field
// that is missing or bad in that order.
std::expected<PhaseResult, std::string> phase_result(const std::vector<Field>& fields, std::size_t line) {
  PhaseResult result;
  result.line = line;
  std::string error;
  // Once one field has failed, later calls still run their parsers but leave both the result and
  // the first error untouched.
  const auto take = [&error](auto parsed, auto& into) {
    if (!error.empty()) return;
    if (parsed) {
      into = *parsed;
    } else {
      error = parsed.error();
    }
  };
  take(unsigned_field<std::uint32_t>(fields, "phase"), result.phase);
  take(unsigned_field<std::uint64_t>(fields, "horizonCycles"), result.horizon_cycles);
  take(unsigned_field<std::uint64_t>(fields, "lowerBoundGapCycles"), result.lower_bound_gap_cycles);
  take(unsigned_field<std::uint64_t>(fields, "rowWords"), result.row_words);
  take(unsigned_field<std::uint64_t>(fields, "maximumRowWords"), result.maximum_row_words);
  // The fingerprint is written in hexadecimal without a "0x" prefix, which unsigned_field would
  // refuse.
  take(unsigned_field<std::uint64_t>(fields, "rowFingerprint", 16), result.row_fingerprint);
  take(milliseconds_field(fields, "scheduleCodegenMedianMs"), result.median_ms);
  take(unsigned_field<std::uint64_t>(fields, "transfers"), result.transfers);
  take(unsigned_field<std::uint64_t>(fields, "destinations"), result.destinations);
  take(unsigned_field<std::uint64_t>(fields, "initialHorizonCycles"), result.initial_horizon_cycles);
  take(unsigned_field<std::uint64_t>(fields, "endpointLowerBoundCycles"), result.endpoint_lower_bound_cycles);
  take(unsigned_field<std::uint64_t>(fields, "neighborhoodImprovements"), result.neighborhood_improvements);
  take(milliseconds_field(fields, "scheduleCodegenMinMs"), result.min_ms);
  take(milliseconds_field(fields, "scheduleCodegenP95Ms"), result.p95_ms);
  take(milliseconds_field(fields, "scheduleCodegenMaxMs"), result.max_ms);
  take(milliseconds_field(fields, "validationMedianMs"), result.validation_median_ms);
  take(boolean_field(fields, "reused"), result.reused);
  take(word_field(fields, "invariants"), result.invariants);
  if (!error.empty()) return std::unexpected(error);
  return result;
}

// Reads a saved output line by line.
struct ReportReader {
  SavedReport report;
  // Per (report line or footprint line, phase id): the line that had it first.
  std::map<std::pair<bool, std::uint32_t>, std::size_t> first_seen;
  // Line numbers start at 1, so 0 means no header has been seen yet.
  std::size_t header_line = 0;

  std::expected<void, std::string> read_line(std::string_view line, std::size_t number);
};

std::expected<void, std::string> ReportReader::read_line(std::string_view line, std::size_t number) {
  // The text before the first '='. A line without '=' yields the whole line, which matches no
  // known key and is skipped; blank lines are skipped the same way.
  const std::string_view first_key = line.substr(0, line.find('='));
  // Log lines are tested before the key, since their leading text could look like any key.
  if (is_log_line(line)) {
    ++report.log_lines;
    return {};
  }
  if (first_key == "snapshot") {
    if (header_line != 0)
      return std::unexpected(fmt::format("a second header line (the first is on line {})", header_line));
    // The snapshot path may hold blanks; the fixed fields follow it.
    const std::size_t tiles_at = line.rfind(" tiles=");
    if (tiles_at == std::string_view::npos) return std::unexpected(std::string("header line without tiles="));
    auto fields = split_fields(line.substr(tiles_at + 1));
    if (!fields) return std::unexpected(fields.error());
    auto tiles = unsigned_field<std::uint64_t>(*fields, "tiles");
    if (!tiles) return std::unexpected(tiles.error());
    header_line = number;
    report.header = std::string(line);
    // The path runs from just after "snapshot=" (9 characters) up to the blank before "tiles=".
    // For "snapshot=a b tiles=4", tiles_at is 12, so substr(9, 3) gives "a b".
    report.snapshot = std::string(line.substr(std::string_view("snapshot=").size(), tiles_at - 9));
    report.tiles = *tiles;
    // Absent only in hand-made files; the fields keep their defaults then.
    for (const auto& [key, into] : {std::pair<std::string_view, std::uint64_t*>{"phases", &report.selected_phases},
                                    {"warmup", &report.warmup},
                                    {"iterations", &report.iterations}}) {
      if (!find(*fields, key)) continue;
      auto value = unsigned_field<std::uint64_t>(*fields, key);
      if (!value) return std::unexpected(value.error());
      *into = *value;
    }
    // Only an explicit "false" clears the flag. A missing value keeps true, and any other value is
    // not checked.
    report.repeat_aware = find(*fields, "repeatAware") != std::optional<std::string_view>("false");
    return {};
  }
  // Every other line, such as program text after a tile dump, is skipped without a check.
  if (first_key != "phase" && first_key != "estimatedMaximumTableBytes" && first_key != "totalMs") return {};
  // A tile dump's activity lines are not key=value throughout.
  if (first_key == "phase" && line.substr(line.find(' ') + 1).starts_with("logicalTile=")) return {};

  auto fields = split_fields(line);
  if (!fields) return std::unexpected(fields.error());
  // Both table sizes must be on the line; a line with only one of them is an error.
  if (first_key == "estimatedMaximumTableBytes") {
    auto estimated = unsigned_field<std::uint64_t>(*fields, "estimatedMaximumTableBytes");
    auto unshared = unsigned_field<std::uint64_t>(*fields, "unsharedMaximumTableBytes");
    if (!estimated) return std::unexpected(estimated.error());
    if (!unshared) return std::unexpected(unshared.error());
    report.estimated_maximum_table_bytes = *estimated;
    report.unshared_maximum_table_bytes = *unshared;
    return {};
  }
  if (first_key == "totalMs") {
    // The value is only checked here. The total is kept as the text it was printed as, and find
    // cannot fail after the check has passed.
    if (auto total = milliseconds_field(*fields, "totalMs"); !total) return std::unexpected(total.error());
    report.total_ms = std::string(*find(*fields, "totalMs"));
    return {};
  }

  auto phase = unsigned_field<std::uint32_t>(*fields, "phase");
  if (!phase) return std::unexpected(phase.error());
  // A line is classified by its marker keys: exactly one of estimatedMaximumRowBytes and
  // horizonCycles must be present.
  const bool is_footprint = find(*fields, "estimatedMaximumRowBytes").has_value();
  const bool is_report = find(*fields, "horizonCycles").has_value();
  if (is_footprint == is_report) {
    return std::unexpected(std::string("a phase line that is neither a footprint line nor a report line"));
  }
  // The key pairs the line kind with the phase, so a phase may have one footprint line and one
  // report line. try_emplace keeps the first line's number for the duplicate message.
  const auto [seen, inserted] = first_seen.try_emplace({is_report, *phase}, number);
  if (!inserted) {
    return std::unexpected(fmt::format("phase {} has a second {} line (the first is on line {})", *phase,
                                       is_report ? "report" : "footprint", seen->second));
  }
  if (is_footprint) {
    FootprintResult footprint{.phase = *phase};
    auto bytes = unsigned_field<std::uint64_t>(*fields, "estimatedMaximumRowBytes");
    if (!bytes) return std::unexpected(bytes.error());
    auto ms = milliseconds_field(*fields, "footprintMs");
    if (!ms) return std::unexpected(ms.error());
    footprint.estimated_maximum_row_bytes = *bytes;
    footprint.ms = *ms;
    report.footprints.push_back(footprint);
    return {};
  }
  auto result = phase_result(*fields, number);
  if (!result) return std::unexpected(result.error());
  report.phases.push_back(std::move(*result));
  return {};
}

}  // namespace

// Empty text gives a report with every field at its default. A final newline adds no extra line,
// because `at` then equals the size and the loop ends.
std::expected<SavedReport, ErrorChain> parse_saved_report(std::string path, std::string_view text) {
  ReportReader reader;
  SavedReport& report = reader.report;
  report.path = std::move(path);
  std::size_t number = 0;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    at = end + 1;
    ++number;
    // Lines ending in CRLF read the same as lines ending in LF.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (auto read = reader.read_line(line, number); !read) {
      return std::unexpected(ErrorChain(fmt::format("{}:{}: {}", report.path, number, read.error())));
    }
  }
  // The map orders keys as (false, phase) before (true, phase), so unscheduled lists
  // footprint-only phases in ascending phase order.
  for (const auto& [key, line] : reader.first_seen) {
    const auto& [is_report, phase] = key;
    if (!is_report && !reader.first_seen.contains({true, phase})) report.unscheduled.push_back(phase);
  }
  // report is a reference into the reader, so the explicit move avoids a copy.
  return std::move(report);
}

std::expected<std::string, ErrorChain> read_file(const std::string& path) {
  // An errno of 0 is reported as EIO, so a failure that sets no errno still gets a message.
  const auto fail = [&](int error) {
    return std::unexpected(ErrorChain(tarn_runtime::os_error_text(error == 0 ? EIO : error)).context("read " + path));
  };
  // Cleared first so that the fopen error code comes from this call and not an earlier one.
  errno = 0;
  // fclose runs on every return path, including the error paths.
  const std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!file) return fail(errno);
  std::string text;
  char buffer[1 << 16];
  while (true) {
    // A read shorter than the buffer ends the loop, whether at end of file or on an error; ferror
    // tells the two apart. A file of exactly 65536 bytes takes a second read that returns 0.
    const std::size_t n = std::fread(buffer, 1, sizeof buffer, file.get());
    text.append(buffer, n);
    if (n < sizeof buffer) break;
  }
  if (std::ferror(file.get())) return fail(errno);
  return text;
}

std::expected<SavedReport, ErrorChain> read_saved_report(const std::string& path) {
  auto text = read_file(path);
  // A read error is passed through as is; parse errors come from parse_saved_report.
  if (!text) return std::unexpected(std::move(text.error()));
  return parse_saved_report(path, *text);
}

}  // namespace tarn_report_diff
