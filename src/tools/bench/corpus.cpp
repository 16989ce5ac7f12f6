/*
 * Turns command-line inputs into the ordered corpus a benchmark runs and picks one shard of it.
 * List files are read line by line, then each input is added as a file or as the sorted *.json
 * files below a directory, with duplicates refused. Each path is then digested, the corpus digest
 * is built from those digests in order, and the shard is taken by stride. The order of the corpus
 * matters: both the digest and the shard positions depend on it.
 */
#include "tools/bench/corpus.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <set>

#include "tools/bench/sha256.h"
#include "tools/report_diff/saved_report.h"

namespace tarn_bench {

using tarn_runtime::ErrorChain;

std::expected<Shard, std::string> parse_shard(std::string_view text) {
  // Accepts only a non-empty run of decimal digits that fits in 64 bits. A sign, trailing text or
  // an overflow gives nullopt.
  const auto number = [](std::string_view digits) -> std::optional<std::uint64_t> {
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (digits.empty() || error != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
    return value;
  };
  const std::size_t slash = text.find('/');
  const auto index = number(text.substr(0, slash));
  // Without a slash, substr(0, npos) is the whole text, and the missing count rejects it.
  // Examples: "2/5" gives {2, 5}; "0/3", "4/3", "3" and "3/" are refused.
  const auto count = slash == std::string_view::npos ? std::nullopt : number(text.substr(slash + 1));
  if (!index || !count || *index == 0 || *index > *count) {
    return std::unexpected(fmt::format("{} is not K/N with 1 <= K <= N", text));
  }
  return Shard{*index, *count};
}

// List files come first, in the order given, then the inputs. A path named twice, in either or
// across both, is an error.
std::expected<std::vector<std::string>, ErrorChain> expand_inputs(const std::vector<std::string>& inputs,
                                                                  const std::vector<std::string>& lists) {
  std::vector<std::string> paths;
  std::set<std::string> seen;
  const auto add = [&](std::string path) -> std::expected<void, ErrorChain> {
    if (!seen.insert(path).second) return std::unexpected(ErrorChain(fmt::format("snapshot {} is named twice", path)));
    paths.push_back(std::move(path));
    return {};
  };
  for (const std::string& list : lists) {
    auto text = tarn_report_diff::read_file(list);
    if (!text) return std::unexpected(std::move(text.error()));
    // Setting at to end + 1 ends the loop after the last line, including a last line with no
    // newline.
    for (std::size_t at = 0; at < text->size();) {
      std::size_t end = text->find('\n', at);
      if (end == std::string::npos) end = text->size();
      std::string line = text->substr(at, end - at);
      at = end + 1;
      // Trims blanks, tabs and carriage returns. An all-blank line becomes empty: erase(0, npos)
      // clears it, and npos + 1 wraps to 0.
      line.erase(0, line.find_first_not_of(" \t\r"));
      line.erase(line.find_last_not_of(" \t\r") + 1);
      if (line.empty() || line.front() == '#') continue;
      if (auto added = add(std::move(line)); !added) return std::unexpected(std::move(added.error()));
    }
  }
  for (const std::string& input : inputs) {
    std::error_code error;
    // Anything that is not a directory, including a path that does not exist, is added as a file.
    // A bad path fails later, when it is digested.
    if (!std::filesystem::is_directory(input, error)) {
      if (auto added = add(input); !added) return std::unexpected(std::move(added.error()));
      continue;
    }
    std::vector<std::string> found;
    // Iteration stops at the first error, and that error is reported for the whole directory.
    for (auto it = std::filesystem::recursive_directory_iterator(input, error);
         !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
      if (it->is_regular_file(error) && it->path().extension() == ".json") found.push_back(it->path().string());
    }
    if (error) {
      return std::unexpected(ErrorChain(tarn_runtime::os_error_text(error.value())).context("list " + input));
    }
    // Sorting makes the order independent of how the file system lists entries, so every machine
    // gets the same corpus.
    std::ranges::sort(found);
    for (auto& path : found) {
      if (auto added = add(std::move(path)); !added) return std::unexpected(std::move(added.error()));
    }
  }
  // An empty result, for example a directory with no *.json below it, is an error.
  if (paths.empty()) return std::unexpected(ErrorChain("no snapshots to run"));
  return paths;
}

std::expected<std::vector<CorpusEntry>, ErrorChain> digest_corpus(const std::vector<std::string>& paths) {
  std::vector<CorpusEntry> corpus;
  for (const std::string& path : paths) {
    auto digest = digest_file(path);
    if (!digest) return std::unexpected(std::move(digest.error()));
    corpus.push_back({path, digest->bytes, digest->sha256});
  }
  return corpus;
}

std::string corpus_sha256(const std::vector<CorpusEntry>& corpus) {
  Sha256 hash;
  // One "sha256 path" line per entry, in corpus order. Renaming, changing or reordering a snapshot
  // changes the digest.
  for (const CorpusEntry& entry : corpus) hash.update(fmt::format("{} {}\n", entry.sha256, entry.path));
  return hash.hex_digest();
}

std::vector<CorpusEntry> shard_of(const std::vector<CorpusEntry>& corpus, Shard shard) {
  std::vector<CorpusEntry> share;
  // Relies on index >= 1 from parse_shard. Example: 7 snapshots, shard 2/3 gives positions 1 and
  // 4.
  for (std::size_t i = shard.index - 1; i < corpus.size(); i += shard.count) share.push_back(corpus[i]);
  return share;
}

}  // namespace tarn_bench
