// The snapshots a benchmark runs: given one by one, as list files (one path
// a line, blank lines and '#' comments skipped) or as directories (every
// *.json below them, in path order), each named by its size and SHA-256.
//
// A shard K of N takes the snapshots at positions K-1, K-1+N, ... of the
// corpus, so every machine that expands the same arguments takes a disjoint
// share and the shares together are the corpus. The corpus digest covers
// every snapshot's path and content in order, so shards of different
// corpora can be told apart.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/error_chain.h"

namespace tarn_bench {

struct CorpusEntry {
  std::string path;
  std::uint64_t bytes = 0;
  std::string sha256;
};

struct Shard {
  std::uint64_t index = 1;  // from 1
  std::uint64_t count = 1;
};

// "K/N" with 1 <= K <= N.
[[nodiscard]] std::expected<Shard, std::string> parse_shard(std::string_view text);

// Paths in order; a snapshot named twice is an error.
[[nodiscard]] std::expected<std::vector<std::string>, tarn_runtime::ErrorChain> expand_inputs(
    const std::vector<std::string>& inputs, const std::vector<std::string>& lists);

[[nodiscard]] std::expected<std::vector<CorpusEntry>, tarn_runtime::ErrorChain> digest_corpus(
    const std::vector<std::string>& paths);

[[nodiscard]] std::string corpus_sha256(const std::vector<CorpusEntry>& corpus);

[[nodiscard]] std::vector<CorpusEntry> shard_of(const std::vector<CorpusEntry>& corpus, Shard shard);

}  // namespace tarn_bench
