// Fuzz target: the snapshot reader on arbitrary bytes.
//
// Every input must give a snapshot or an error whose message ends with the
// position it names, inside the text. The three ways into the reader (a
// copy, in place with zero padding, in place with other padding) must agree,
// and a snapshot read must read back unchanged from its own JSON.
#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "codegen/exchange/input/snapshot_reader.h"

namespace {

namespace ex = tarn_codegen::exchange;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "snapshot reader fuzz: %s\n", what);
  std::abort();
}

std::string to_json(const ex::ExchangeScheduleSnapshot& snapshot) {
  std::string out = fmt::format(R"({{"schema_version":{},"tile_count":{},"phases":[)", snapshot.schema_version,
                                snapshot.tile_count);
  for (std::size_t p = 0; p < snapshot.phases.size(); ++p) {
    const auto& problem = snapshot.phases[p];
    fmt::format_to(std::back_inserter(out), R"({}{{"phase":{},"transfers":[)", p ? "," : "", problem.phase);
    for (std::size_t t = 0; t < problem.transfers.size(); ++t) {
      const auto& transfer = problem.transfers[t];
      fmt::format_to(std::back_inserter(out), R"({}{{"source":{},"source_addresses":[{}],"destinations":[)",
                     t ? "," : "", transfer.source, fmt::join(transfer.source_addresses, ","));
      for (std::size_t d = 0; d < transfer.destinations.size(); ++d) {
        fmt::format_to(std::back_inserter(out), R"({}{{"tile":{},"address":{}}})", d ? "," : "",
                       transfer.destinations[d].tile, transfer.destinations[d].address);
      }
      fmt::format_to(std::back_inserter(out), R"(],"words":{},"width":"{}"}})", transfer.words,
                     ex::to_string(transfer.width));
    }
    out += "]}";
  }
  out += "]}";
  return out;
}

void check_error(std::string_view text, const ex::SnapshotReadError& error) {
  if (error.line == 0 || error.column == 0) fail("position is not 1-based");
  const std::string suffix = fmt::format(" at line {} column {}", error.line, error.column);
  if (error.message.size() <= suffix.size() || !std::string_view(error.message).ends_with(suffix)) {
    fail("message does not end with its position");
  }
  // The position names a place in the text, or just past its end.
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < text.size() && line < error.line; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  if (line != error.line) fail("line past the text");
  if (line_start + error.column - 1 > text.size()) fail("column past the text");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto copied = ex::parse_snapshot(text);

  std::vector<char> buffer(size + ex::kSnapshotPadding, '\0');
  if (size != 0) std::memcpy(buffer.data(), data, size);
  const auto in_place = ex::parse_padded_snapshot(std::string_view(buffer.data(), size));
  if (in_place != copied) fail("in-place reading differs from reading a copy");
  std::memset(buffer.data() + size, '}', ex::kSnapshotPadding);
  const auto odd_padding = ex::parse_padded_snapshot(std::string_view(buffer.data(), size));
  if (odd_padding != copied) fail("reading with non-zero padding differs from reading a copy");

  if (!copied) {
    check_error(text, copied.error());
    return 0;
  }
  const std::string json = to_json(*copied);
  const auto again = ex::parse_snapshot(json);
  if (!again) fail(("a snapshot does not read back from its own JSON: " + again.error().message).c_str());
  if (*again != *copied) fail("a snapshot reads back different from its own JSON");
  return 0;
}
