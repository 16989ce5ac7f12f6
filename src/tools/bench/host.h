// What a results file records about the machine a run was made on.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace tarn_bench {

struct HostInfo {
  std::string name;
  std::string cpu_model;  // "unknown" where /proc/cpuinfo does not say
  std::uint64_t cores = 0;
};

[[nodiscard]] HostInfo host_info();

// The 1, 5 and 15 minute load averages; zeros where they cannot be read.
[[nodiscard]] std::array<double, 3> load_average();

// Now in UTC, ISO 8601 to the second.
[[nodiscard]] std::string utc_now();

}  // namespace tarn_bench
