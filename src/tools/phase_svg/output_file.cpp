/*
 * Writes text to a path by way of a hidden temporary file beside the target, made with mkostemp.
 * The temporary is given the target's permission bits (or 0666 under the umask), synced, closed
 * and renamed over the target; the path "-" goes straight to standard output instead. Once the
 * temporary exists, every failure unlinks it and reports the first errno seen.
 */
#include "tools/phase_svg/output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace tarn_phase_svg {
namespace {

using tarn_runtime::ErrorChain;

// Turns an errno value into a chain with `what` as context; 0 becomes EIO, so a failure that set
// no errno still has a cause.
std::unexpected<ErrorChain> os_failure(int error, const std::string& what) {
  return std::unexpected(ErrorChain(tarn_runtime::os_error_text(error != 0 ? error : EIO)).context(what));
}

bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The folder part of `path` with its slash ("" for a bare name) and the rest.
std::pair<std::string, std::string> split(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {"", path};
  return {path.substr(0, slash + 1), path.substr(slash + 1)};
}

}  // namespace

std::expected<void, ErrorChain> write_output(const std::string& path, std::string_view text) {
  if (path == "-") {
    errno = 0;
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0) {
      return os_failure(errno, "write standard output");
    }
    return {};
  }

  const auto [folder, name] = split(path);
  // Placed in the target's folder so the rename stays on one file system: "out/a.svg" gives
  // "out/.a.svg.XXXXXX", whose X's mkostemp replaces.
  std::string temporary = folder + "." + name + ".XXXXXX";  // hidden, and never matched by *.svg
  const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) return os_failure(errno, "create " + path);

  struct stat existing {};
  mode_t mode = 0;
  if (::stat(path.c_str(), &existing) == 0) {
    mode = existing.st_mode & 07777;
  } else {
    // The umask can only be read by setting it, so it is set to 0 and put back at once.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    mode = 0666 & ~mask;
  }
  errno = 0;
  int error = 0;
  if (!write_all(fd, text) || ::fchmod(fd, mode) != 0 || ::fsync(fd) != 0) error = errno != 0 ? errno : EIO;
  // A close failure counts only when nothing failed before, so the first error is the one
  // reported.
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error == 0 && ::rename(temporary.c_str(), path.c_str()) != 0) error = errno;
  if (error == 0) return {};
  ::unlink(temporary.c_str());
  return os_failure(error, "write " + path);
}

}  // namespace tarn_phase_svg
