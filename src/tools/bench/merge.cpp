/*
 * Joins the results files of separate shards into the results of the whole corpus. Each file is
 * first checked against the first one: same build, options, corpus and shard count. Each shard
 * number must appear in exactly one file, and all numbers from 1 to N must be present. The
 * contexts are then combined, keeping the most cautious values. Snapshots are restored to corpus
 * order when each file holds one shard; merged files keep file order.
 */
#include "tools/bench/merge.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>

namespace tarn_bench {

using tarn_report_diff::Results;
using tarn_report_diff::RunContext;
using tarn_runtime::ErrorChain;

std::expected<Results, ErrorChain> merge_shards(const std::vector<Results>& shards) {
  const auto refuse = [](std::string message) { return std::unexpected(ErrorChain(std::move(message))); };
  if (shards.empty()) return refuse("no shards to merge");
  const Results& first = shards.front();
  const RunContext& a = first.context;
  // Maps each shard number to the file that holds it. Used both to find duplicates and gaps and,
  // later, to put snapshots back in corpus order.
  std::map<std::uint64_t, const Results*> held;
  for (const Results& shard : shards) {
    if (shard.single_process) return refuse(fmt::format("{} is a saved output, not tarn-bench results", shard.path));
    const RunContext& b = shard.context;
    // Comparing std::tie tuples checks several fields at once. The message names both files and
    // what differs.
    const auto differs = [&](std::string_view what, const auto& x, const auto& y) -> std::optional<std::string> {
      if (x == y) return std::nullopt;
      return fmt::format("{} and {} are of different {}", first.path, shard.path, what);
    };
    // The first file is compared with itself too; that check always passes.
    for (const auto& refusal :
         {differs("builds (tool commit)", std::tie(a.tool_version, a.tool_commit, a.tool_dirty),
                  std::tie(b.tool_version, b.tool_commit, b.tool_dirty)),
          differs("builds (tarn-tests SHA-256)", a.tarn_tests_sha256, b.tarn_tests_sha256),
          differs("options", std::tie(a.options, a.environment, a.repetitions, a.verify),
                  std::tie(b.options, b.environment, b.repetitions, b.verify)),
          differs("corpora", std::tie(a.corpus_sha256, a.corpus_snapshots), std::tie(b.corpus_sha256, b.corpus_snapshots)),
          differs("shard counts", a.shard_count, b.shard_count)}) {
      if (refusal) return refuse(*refusal);
    }
    for (const std::uint64_t k : b.shards) {
      const auto [seen, inserted] = held.try_emplace(k, &shard);
      if (!inserted) return refuse(fmt::format("shard {} is in both {} and {}", k, seen->second->path, shard.path));
    }
  }
  std::vector<std::string> missing;
  // Example: with 4 shards and {1, 4} held, the message is "shards 2, 3 of 4 missing".
  for (std::uint64_t k = 1; k <= a.shard_count; ++k) {
    if (!held.contains(k)) missing.push_back(fmt::format("{}", k));
  }
  if (!missing.empty()) {
    return refuse(fmt::format("shard{} {} of {} missing", missing.size() > 1 ? "s" : "", fmt::join(missing, ", "),
                              a.shard_count));
  }

  Results merged;
  RunContext& c = merged.context;
  // Starts from the first file's context; the fields that can differ between files are recombined
  // below.
  c = a;
  c.shards.clear();
  std::set<std::string> hosts;
  std::set<std::string> models;
  for (const Results& shard : shards) {
    const RunContext& b = shard.context;
    c.shards.insert(c.shards.end(), b.shards.begin(), b.shards.end());
    hosts.insert(b.host);
    models.insert(b.cpu_model);
    // Keeps the fewest cores, the smallest start, the longest wall time, the most jobs and the
    // highest loads. If any shard's timings were disturbed, the merge is marked disturbed too.
    c.cores = std::min(c.cores, b.cores);
    c.started = std::min(c.started, b.started);
    c.wall_seconds = std::max(c.wall_seconds, b.wall_seconds);
    c.jobs = std::max(c.jobs, b.jobs);
    c.concurrent_timings = c.concurrent_timings || b.concurrent_timings;
    for (std::size_t i = 0; i < 3; ++i) {
      c.load_before[i] = std::max(c.load_before[i], b.load_before[i]);
      c.load_after[i] = std::max(c.load_after[i], b.load_after[i]);
    }
    merged.snapshots.insert(merged.snapshots.end(), shard.snapshots.begin(), shard.snapshots.end());
  }
  std::ranges::sort(c.shards);
  c.host = fmt::format("{}", fmt::join(hosts, ", "));
  c.cpu_model = fmt::format("{}", fmt::join(models, ", "));
  // Catches files whose share of snapshots does not add up to the corpus size recorded in their
  // contexts.
  if (merged.snapshots.size() != c.corpus_snapshots) {
    return refuse(fmt::format("the shards hold {} snapshots of a corpus of {}", merged.snapshots.size(),
                              c.corpus_snapshots));
  }
  // Back into corpus order, where each file holds one shard: shard K held
  // positions K-1, K-1+N, ... (files that are merges themselves stay in file order).
  if (std::ranges::all_of(shards, [](const Results& shard) { return shard.context.shards.size() == 1; })) {
    merged.snapshots.clear();
    for (std::size_t i = 0; i < c.corpus_snapshots; ++i) {
      // Position i belongs to shard i mod N + 1, at index i / N within it. Example: with N = 3,
      // position 4 is shard 2, index 1, matching shard_of's positions 1, 4, 7.
      const auto& share = held.at(i % c.shard_count + 1)->snapshots;
      const std::size_t at = i / c.shard_count;
      if (at >= share.size()) return refuse("a shard holds fewer snapshots than its share of the corpus");
      merged.snapshots.push_back(share[at]);
    }
  }
  return merged;
}

}  // namespace tarn_bench
