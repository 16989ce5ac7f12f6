// Shard results joined into the results of the whole corpus. Shards must be
// of one build (tool commit and tarn-tests digest), one set of settings and
// one corpus, and together hold every shard exactly once; anything else is
// refused with the reason, since a merged file would otherwise compare as a
// corpus it is not.
#pragma once

#include <expected>
#include <vector>

#include "runtime/error_chain.h"
#include "tools/report_diff/results.h"

namespace tarn_bench {

[[nodiscard]] std::expected<tarn_report_diff::Results, tarn_runtime::ErrorChain> merge_shards(
    const std::vector<tarn_report_diff::Results>& shards);

}  // namespace tarn_bench
