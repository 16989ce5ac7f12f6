// Writes seeds for the program decoder target: the tile programs the
// scheduler makes for the given snapshots, in that target's input layout (a
// flags byte, a base address, the words; see program_decoder_fuzz.cpp).
//
//   fuzz-seed-programs OUTPUT_DIR SNAPSHOT...
//
// Every distinct program of the first phase of each snapshot becomes one
// file, up to eight per snapshot, named after the snapshot and the tile.
#include <fmt/format.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "codegen/exchange/scheduling.h"
#include "codegen/exchange/input/snapshot_reader.h"

int main(int argc, char** argv) {
  namespace ex = tarn_codegen::exchange;
  if (argc < 3) {
    std::fputs("usage: fuzz-seed-programs OUTPUT_DIR SNAPSHOT...\n", stderr);
    return 2;
  }
  const std::filesystem::path output = argv[1];
  for (int i = 2; i < argc; ++i) {
    const std::filesystem::path path = argv[i];
    const auto snapshot = ex::read_snapshot_file(path.string());
    if (!snapshot) {
      std::fputs(snapshot.error().render().c_str(), stderr);
      return 1;
    }
    if (snapshot->phases.empty()) continue;
    const auto phase = ex::schedule_exchange_problem_with_priority(snapshot->tile_count, snapshot->phases.front(),
                                                                  ex::Priority::Combined);
    if (!phase) {
      std::fprintf(stderr, "%s: %s\n", path.c_str(), phase.error().message().c_str());
      return 1;
    }
    std::set<std::vector<std::uint32_t>> written;
    for (std::size_t tile = 0; tile < phase->programs.size() && written.size() < 8; ++tile) {
      const auto& program = phase->programs[tile];
      if (!phase->active[tile] || !written.insert(program).second) continue;
      // Flags: ordered schedule, addresses from 0x40000.
      const std::uint8_t header[5] = {0x03, 0x00, 0x00, 0x04, 0x00};
      std::ofstream out(output / fmt::format("{}-tile-{}", path.stem().string(), tile), std::ios::binary);
      out.write(reinterpret_cast<const char*>(header), sizeof header);
      out.write(reinterpret_cast<const char*>(program.data()),
                static_cast<std::streamsize>(program.size() * sizeof(std::uint32_t)));
    }
  }
  return 0;
}
