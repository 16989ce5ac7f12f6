/*
 * Filters, formats and writes structured log events, one finished line per event. install_logger
 * parses a comma-separated directive list into a LogFilter, pairs it with an EventWriter for a
 * stdio stream, and publishes both once through an atomic pointer that later calls read with
 * acquire loads. target_enabled asks that filter whether a level and module path pass. emit_event
 * does not filter: it stamps the time and renders the event as text or JSON, and a spdlog logger
 * with a single LineSink then writes and flushes the line. Write failures and formatting
 * exceptions are reported once on standard error and never stop the program.
 */
#include "runtime/logging.h"

#include "runtime/utf8.h"

#include <fmt/format.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>

namespace tarn_runtime {
namespace {

// One past Error's value, so a threshold of kOff refuses Error and every level below it;
// parse_level maps "off" here, and it is the filter's starting fallback.
constexpr std::uint8_t kOff = static_cast<std::uint8_t>(Level::Error) + 1;

// ---------------------------------------------------------------------------
// Filter directives

std::string_view trim(std::string_view s) {
  constexpr std::string_view blanks = " \t\r\n\v\f";
  const auto first = s.find_first_not_of(blanks);
  // An empty or all-blank string gives an empty view, which LogFilter skips as an empty directive;
  // "  info\t" gives "info".
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(blanks) - first + 1);
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  // ASCII-only folding: "WARN" equals "warn", other bytes must match exactly, and strings of
  // different lengths never match.
  return std::ranges::equal(a, b, [](char x, char y) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

// Maps a level name in any ASCII case to a threshold; "warning", "err" and "critical" are aliases,
// and an unknown name yields nullopt, which makes LogFilter drop the whole list.
std::optional<std::uint8_t> parse_level(std::string_view text) {
  struct Name {
    std::string_view name;
    std::uint8_t level;
  };
  static constexpr Name names[] = {
      {"trace", static_cast<std::uint8_t>(Level::Trace)}, {"debug", static_cast<std::uint8_t>(Level::Debug)},
      {"info", static_cast<std::uint8_t>(Level::Info)},   {"warn", static_cast<std::uint8_t>(Level::Warn)},
      {"warning", static_cast<std::uint8_t>(Level::Warn)}, {"error", static_cast<std::uint8_t>(Level::Error)},
      {"err", static_cast<std::uint8_t>(Level::Error)},   {"critical", static_cast<std::uint8_t>(Level::Error)},
      {"off", kOff},
  };
  for (const Name& n : names) {
    if (equals_ignoring_case(text, n.name)) return n.level;
  }
  return std::nullopt;
}

bool is_identifier_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// A module path: identifiers of letters, digits and '_' joined by "::".
bool valid_target(std::string_view target) {
  std::size_t i = 0;
  while (true) {
    const std::size_t start = i;
    while (i < target.size() && is_identifier_char(target[i])) ++i;
    // An empty segment fails, so "", "::a", "a::" and "a::::b" are refused; "a:b" fails at the
    // single colon.
    if (i == start) return false;
    if (i == target.size()) return true;
    if (target.substr(i, 2) != "::") return false;
    i += 2;
  }
}

// `target` is `path` or lies below it.
bool covers(std::string_view path, std::string_view target) {
  // Matches whole segments only: "tarn::io" covers "tarn::io" and "tarn::io::disk" but not
  // "tarn::iox", whose rest does not start with "::".
  return target.starts_with(path) && (target.size() == path.size() || target.substr(path.size()).starts_with("::"));
}

// ---------------------------------------------------------------------------
// Line rendering

void put(fmt::memory_buffer& out, std::string_view s) { out.append(s.data(), s.data() + s.size()); }

// Appends `text` so that it stays on one line and is valid UTF-8: control
// characters are escaped as in JSON, and every byte that is not part of a
// well-formed UTF-8 sequence becomes U+FFFD. Inside quotes, '"' and '\' are
// escaped too.
void append_escaped(fmt::memory_buffer& out, std::string_view text, bool quoted) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f) {
      switch (c) {
        case '\n': put(out, "\\n"); break;
        case '\r': put(out, "\\r"); break;
        case '\t': put(out, "\\t"); break;
        case '\b': put(out, "\\b"); break;
        case '\f': put(out, "\\f"); break;
        default: fmt::format_to(std::back_inserter(out), "\\u{:04x}", c);
      }
      ++i;
    } else if (c < 0x80) {
      if (quoted && (c == '"' || c == '\\')) out.push_back('\\');
      out.push_back(static_cast<char>(c));
      ++i;
    } else if (const std::size_t length = tarn_runtime::utf8_sequence_length(text.substr(i)); length != 0) {
      put(out, text.substr(i, length));
      i += length;
    } else {
      put(out, "\xef\xbf\xbd");
      ++i;
    }
  }
}

void append_quoted(fmt::memory_buffer& out, std::string_view text) {
  out.push_back('"');
  append_escaped(out, text, true);
  out.push_back('"');
}

// RFC 3339 in UTC with microseconds: 2026-12-11T09:13:44.123456Z.
void append_timestamp(fmt::memory_buffer& out, std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  // floor rounds toward the past, so the time of day stays within one day even before the epoch;
  // digits below a microsecond are truncated, not rounded.
  const auto us = floor<microseconds>(time);
  const auto day = floor<days>(us);
  const year_month_day date{day};
  const hh_mm_ss<microseconds> clock{us - day};
  fmt::format_to(std::back_inserter(out), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", static_cast<int>(date.year()),
                 static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), clock.hours().count(),
                 clock.minutes().count(), clock.seconds().count(), clock.subseconds().count());
}

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  return "?";
}

// One event as emitted; it lives for the emitting statement.
struct Event {
  std::chrono::system_clock::time_point time;
  Level level;
  std::string_view target;
  std::string_view message;
  // Names, message and this list borrow the emitting call's arguments and temporary array, so an
  // Event must be formatted before emit_event returns.
  std::initializer_list<Field> fields;
};

// timestamp LEVEL target: message name=value ...
class TextFormatter {
 public:
  static void format(const Event& event, fmt::memory_buffer& out) {
    append_timestamp(out, event.time);
    // The level name is right-aligned in five columns, so INFO and WARN get an extra leading space
    // and line up with ERROR and DEBUG.
    fmt::format_to(std::back_inserter(out), " {:>5} ", level_name(event.level));
    append_escaped(out, event.target, false);
    put(out, ": ");
    append_escaped(out, event.message, false);
    for (const Field& field : event.fields) {
      out.push_back(' ');
      append_escaped(out, field.name, false);
      out.push_back('=');
      std::visit([&](const auto& value) { append_value(out, value); }, field.value);
    }
    out.push_back('\n');
  }

 private:
  static void append_value(fmt::memory_buffer& out, std::string_view text) {
    // Quoted only where a bare value would be ambiguous or invisible.
    const bool plain = !text.empty() && std::ranges::none_of(text, [](char ch) {
      const auto c = static_cast<unsigned char>(ch);
      return c <= 0x20 || c == 0x7f || c == '"' || c == '\\' || c == '=';
    });
    if (plain) {
      append_escaped(out, text, false);
    } else {
      append_quoted(out, text);
    }
  }
  static void append_value(fmt::memory_buffer& out, const std::string& text) {
    append_value(out, std::string_view(text));
  }
  static void append_value(fmt::memory_buffer& out, bool value) { put(out, value ? "true" : "false"); }
  template <class Number>
  static void append_value(fmt::memory_buffer& out, Number value) {
    fmt::format_to(std::back_inserter(out), "{}", value);
  }
};

// {"timestamp":"...","level":"DEBUG","target":"...","message":"...","fields":{"name":value,...}}
class JsonFormatter {
 public:
  // Timestamp and level come from fixed formats and are written unescaped, while target, message,
  // names and string values are quoted and escaped. Fields keep their order, and a repeated name
  // is written twice.
  static void format(const Event& event, fmt::memory_buffer& out) {
    put(out, "{\"timestamp\":\"");
    append_timestamp(out, event.time);
    put(out, "\",\"level\":\"");
    put(out, level_name(event.level));
    put(out, "\",\"target\":");
    append_quoted(out, event.target);
    put(out, ",\"message\":");
    append_quoted(out, event.message);
    put(out, ",\"fields\":{");
    bool first = true;
    for (const Field& field : event.fields) {
      if (!first) out.push_back(',');
      first = false;
      append_quoted(out, field.name);
      out.push_back(':');
      std::visit([&](const auto& value) { append_value(out, value); }, field.value);
    }
    put(out, "}}\n");
  }

 private:
  static void append_value(fmt::memory_buffer& out, std::string_view text) { append_quoted(out, text); }
  static void append_value(fmt::memory_buffer& out, const std::string& text) { append_quoted(out, text); }
  static void append_value(fmt::memory_buffer& out, bool value) { put(out, value ? "true" : "false"); }
  // Infinity is written as the quoted string "inf" and NaN as "nan", so the line stays valid JSON
  // although the value becomes a string.
  static void append_value(fmt::memory_buffer& out, double value) {
    // JSON has no NaN or infinity; those travel as text.
    if (std::isfinite(value)) {
      fmt::format_to(std::back_inserter(out), "{}", value);
    } else {
      fmt::format_to(std::back_inserter(out), "\"{}\"", value);
    }
  }
  template <class Integer>
  static void append_value(fmt::memory_buffer& out, Integer value) {
    fmt::format_to(std::back_inserter(out), "{}", value);
  }
};

// ---------------------------------------------------------------------------
// Output

// Writes each finished line to a stdio stream with one fwrite and one fflush
// under the sink's lock, so that events from several threads stay whole lines
// and events and the program's own lines on the same stream keep their order.
// The line arrives as the record's payload, already formatted.
class LineSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // The stream is borrowed: the sink writes and flushes it but never closes it.
  explicit LineSink(std::FILE* out) : out_(out) {}

  // The first failure is reported on standard error; later ones would only
  // repeat it, and logging must not stop the program.
  void report_failure(std::string_view what) noexcept {
    // exchange returns the previous value, so of any number of failing threads only the first
    // prints.
    if (failure_reported_.exchange(true)) return;
    std::fprintf(stderr, "warning: cannot write log event: %.*s\n", static_cast<int>(what.size()), what.data());
  }

 private:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    // errno is cleared so that a stale value from an earlier call is not reported; if neither call
    // sets it, the text is "write error".
    errno = 0;
    const bool written = std::fwrite(msg.payload.data(), 1, msg.payload.size(), out_) == msg.payload.size();
    // fflush runs even after a short write, so whatever reached the buffer is still pushed out.
    const bool flushed = std::fflush(out_) == 0;
    if (!written || !flushed) report_failure(errno != 0 ? std::strerror(errno) : "write error");
  }
  void flush_() override { std::fflush(out_); }

  std::FILE* out_;
  std::atomic<bool> failure_reported_{false};
};

// Formats each event into a line of its own and hands the line to a logger
// of one LineSink; the filter has decided before, so the logger passes all.
class EventWriter {
 public:
  EventWriter(std::FILE* out, LogFormat format)
      : sink_(std::make_shared<LineSink>(out)), logger_("tarn", sink_), format_(format) {
    logger_.set_level(spdlog::level::trace);
    // spdlog's own errors go to report_failure; the lambda holds a shared_ptr copy, so the sink
    // lives as long as the handler.
    logger_.set_error_handler([sink = sink_](const std::string& what) { sink->report_failure(what); });
  }

  // Exceptions from allocation or formatting are caught and reported once; the event is dropped
  // and nothing propagates to the caller.
  void write(const Event& event) noexcept {
    try {
      fmt::memory_buffer line;
      if (format_ == LogFormat::Json) {
        JsonFormatter::format(event, line);
      } else {
        TextFormatter::format(event, line);
      }
      // Logged at info whatever the event's level: the level is already in the line, and LineSink
      // writes only the payload.
      logger_.log(spdlog::level::info, spdlog::string_view_t(line.data(), line.size()));
    } catch (const std::exception& error) {
      sink_->report_failure(error.what());
    } catch (...) {
      sink_->report_failure("unknown error");
    }
  }

 private:
  std::shared_ptr<LineSink> sink_;
  spdlog::logger logger_;
  LogFormat format_;
};

struct Installed {
  Installed(std::string_view directives, std::FILE* out, LogFormat format) : filter(directives), writer(out, format) {}

  LogFilter filter;
  EventWriter writer;
};

// Set once by installation (release), read by every enabled event (acquire).
std::atomic<Installed*> installed{nullptr};

}  // namespace

// ---------------------------------------------------------------------------

LogFilter::LogFilter(std::string_view list) : fallback_(kOff) {
  bool any = false;
  bool ok = true;
  std::size_t start = 0;
  while (ok) {
    const std::size_t comma = list.find(',', start);
    // With no comma left, substr takes the rest; "info, tarn::io=debug" splits into "info" and
    // "tarn::io=debug", giving fallback Info and one directive.
    const std::string_view directive = trim(list.substr(start, comma == std::string_view::npos ? comma : comma - start));
    if (!directive.empty()) {
      any = true;
      const std::size_t equals = directive.find('=');
      if (equals == std::string_view::npos) {
        const auto level = parse_level(directive);
        ok = level.has_value();
        if (ok) fallback_ = *level;
      } else {
        const std::string_view target = trim(directive.substr(0, equals));
        const auto level = parse_level(trim(directive.substr(equals + 1)));
        ok = valid_target(target) && level.has_value();
        if (ok) {
          // A repeated target keeps one entry with the later level: "a=info,a=trace" leaves
          // a=trace.
          const auto same = std::ranges::find(directives_, target, &Directive::target);
          if (same != directives_.end()) {
            same->level = *level;
          } else {
            directives_.push_back({std::string(target), *level});
          }
        }
      }
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  // One bad directive discards the whole list, and a blank list has none; both give Info for every
  // target. So "tarn=verbose" logs Info everywhere, while a valid "tarn=debug" alone keeps
  // fallback kOff and logs only tarn and below.
  if (!ok || !any) {
    directives_.clear();
    fallback_ = static_cast<std::uint8_t>(Level::Info);
  }
  // Paths that cover one target are prefixes of each other, so the longest
  // match is the first one met in this order.
  std::ranges::stable_sort(directives_, std::ranges::greater{}, [](const Directive& d) { return d.target.size(); });
}

bool LogFilter::enabled(Level level, std::string_view target) const noexcept {
  const auto value = static_cast<std::uint8_t>(level);
  // Only the first covering directive decides, which after the sort is the longest: with
  // tarn::io=warn and tarn=debug, target tarn::io::disk is judged by warn alone.
  for (const Directive& d : directives_) {
    if (covers(d.target, target)) return value >= d.level;
  }
  return value >= fallback_;
}

std::uint8_t LogFilter::most_verbose_level() const noexcept {
  // The smallest threshold over the fallback and all directives is the most verbose level any
  // target can pass; fallback kOff with tarn=debug gives Debug's value.
  std::uint8_t level = fallback_;
  for (const Directive& d : directives_) level = std::min(level, d.level);
  return level;
}

namespace logging_detail {

// Holds the installed filter's most_verbose_level, kOff while none is installed; it is stored
// relaxed, and target_enabled reaches the filter itself through the acquire load of installed.
std::atomic<std::uint8_t> most_verbose_level{kOff};

bool target_enabled(Level level, std::string_view target) noexcept {
  const Installed* logger = installed.load(std::memory_order_acquire);
  return logger != nullptr && logger->filter.enabled(level, target);
}

}  // namespace logging_detail

void emit_event(Level level, std::string_view target, std::string_view message,
                std::initializer_list<Field> fields) noexcept {
  // Anything that reaches here while a logger is installed is written, stamped with the time of
  // this call.
  Installed* logger = installed.load(std::memory_order_acquire);
  if (logger == nullptr) return;
  logger->writer.write(Event{std::chrono::system_clock::now(), level, target, message, fields});
}

bool install_logger(std::string_view directives, LogFormat format, std::FILE* out) noexcept {
  try {
    // Built in full before publication, so readers never see a half-built filter or writer; bad
    // directives do not fail here but fall back to Info.
    auto candidate = std::make_unique<Installed>(directives, out, format);
    Installed* expected = nullptr;
    // Only the first installation wins; a losing candidate is freed by the unique_ptr. acq_rel
    // publishes the built object to the acquire loads in emit_event and target_enabled.
    if (!installed.compare_exchange_strong(expected, candidate.get(), std::memory_order_acq_rel)) return false;
    // Ownership passes to the global only after winning, and only reset_logger_for_testing deletes
    // it.
    logging_detail::most_verbose_level.store(candidate.release()->filter.most_verbose_level(),
                                             std::memory_order_relaxed);
    return true;
  } catch (...) {
    return false;
  }
}

void init_tracing() noexcept {
  const char* directives = std::getenv("SPDLOG_LEVEL");
  const char* format = std::getenv("TARN_LOG_FORMAT");
  // Only the exact lowercase "json" selects JSON; an unset or different value gives text.
  const bool json = format != nullptr && std::string_view(format) == "json";
  // An unset SPDLOG_LEVEL becomes an empty list, hence Info for everything; the result is ignored,
  // so a repeated call keeps the first logger.
  install_logger(directives != nullptr ? directives : "", json ? LogFormat::Json : LogFormat::Text, stdout);
}

void reset_logger_for_testing() noexcept {
  logging_detail::most_verbose_level.store(kOff, std::memory_order_relaxed);
  delete installed.exchange(nullptr, std::memory_order_acq_rel);
}

}  // namespace tarn_runtime
