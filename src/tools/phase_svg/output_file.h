// Writing a picture so that a failure never leaves a damaged file behind.
//
// The text goes to a new temporary file in the target's folder, which is
// flushed to the disk and then renamed over the target: readers see the old
// file or the complete new one, never a part. On any failure (a full file
// system, a quota, a read-only folder) the temporary file is removed and an
// existing target is left exactly as it was. The new file gets the mode of
// the file it replaces, or that of a newly created file under the umask.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "runtime/error_chain.h"

namespace tarn_phase_svg {

// Writes `text` to `path`, or to standard output when `path` is "-".
// Fails "create {path}", "write {path}" or "write standard output" over the
// operating system's error.
[[nodiscard]] std::expected<void, tarn_runtime::ErrorChain> write_output(const std::string& path,
                                                                         std::string_view text);

}  // namespace tarn_phase_svg
