/*
 * Reads what a results file records about the machine: host name, CPU model and online core count.
 * Also gives the load averages and the current UTC time, each with a fallback when the system
 * cannot say.
 */
#include "tools/bench/host.h"

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

namespace tarn_bench {

HostInfo host_info() {
  HostInfo info;
  char name[256] = {};
  // The buffer is zeroed and one byte is held back, so the name stays terminated even if it is
  // truncated.
  info.name = gethostname(name, sizeof name - 1) == 0 ? name : "unknown";
  info.cpu_model = "unknown";
  std::ifstream cpuinfo("/proc/cpuinfo");
  for (std::string line; std::getline(cpuinfo, line);) {
    if (line.starts_with("model name")) {
      const auto colon = line.find(':');
      // Takes the first "model name" line only, and the text after its colon and spaces.
      if (colon != std::string::npos) info.cpu_model = line.substr(line.find_first_not_of(' ', colon + 1));
      break;
    }
  }
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  // Falls back to the thread library's count when sysconf gives none.
  info.cores = online > 0 ? static_cast<std::uint64_t>(online) : std::thread::hardware_concurrency();
  return info;
}

std::array<double, 3> load_average() {
  std::array<double, 3> load{};
  // A partial read counts as none: all three become zero.
  if (getloadavg(load.data(), 3) != 3) load = {};
  return load;
}

std::string utc_now() {
  return fmt::format("{:%Y-%m-%dT%H:%M:%SZ}", fmt::gmtime(std::chrono::system_clock::to_time_t(std::chrono::system_clock::now())));
}

}  // namespace tarn_bench
