// The build tarn-bench belongs to: the project version and the git commit of
// its sources, with whether they had uncommitted changes. Baked in at build
// time (cmake/build_info.cmake), so results name the build that made them.
#pragma once

namespace tarn_bench {

extern const char* const kBuildVersion;
extern const char* const kBuildCommit;  // "unknown" outside a git checkout
extern const bool kBuildDirty;

}  // namespace tarn_bench
