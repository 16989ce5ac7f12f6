# Writes OUTPUT, a source file holding the version and the git commit of the
# sources in SOURCE_DIR, run at every build so that a commit made since
# configuration is not missed. The file is rewritten only when its content
# changes, so an unchanged commit recompiles nothing.
cmake_minimum_required(VERSION 3.25)
execute_process(COMMAND git -C "${SOURCE_DIR}" rev-parse HEAD
                OUTPUT_VARIABLE commit OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE failed)
if(failed)
  set(commit "unknown")
endif()
execute_process(COMMAND git -C "${SOURCE_DIR}" status --porcelain --untracked-files=no
                OUTPUT_VARIABLE changes ERROR_QUIET)
if(changes)
  set(dirty true)
else()
  set(dirty false)
endif()
file(CONFIGURE OUTPUT "${OUTPUT}" CONTENT
"// Generated at build time by cmake/build_info.cmake.
#include \"tools/bench/build_info.h\"

namespace tarn_bench {
const char* const kBuildVersion = \"@VERSION@\";
const char* const kBuildCommit = \"@commit@\";
const bool kBuildDirty = @dirty@;
}  // namespace tarn_bench
" @ONLY)
