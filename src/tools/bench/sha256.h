// SHA-256 (FIPS 180-4), to name a snapshot or a program by its content in a
// results file: two runs of the same bytes have the same digest wherever
// the file lies.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "runtime/error_chain.h"

namespace tarn_bench {

class Sha256 {
 public:
  Sha256();
  void update(std::string_view bytes);
  // Lower-case hexadecimal, 64 digits. Ends the use of this object.
  [[nodiscard]] std::string hex_digest();

 private:
  void compress(const std::uint8_t* block);

  std::array<std::uint32_t, 8> state_;
  std::array<std::uint8_t, 64> buffer_{};
  std::size_t buffered_ = 0;
  std::uint64_t length_ = 0;  // bytes
};

[[nodiscard]] std::string sha256_hex(std::string_view bytes);

// The digest and size of the file at `path`, read in blocks.
struct FileDigest {
  std::uint64_t bytes = 0;
  std::string sha256;
};
[[nodiscard]] std::expected<FileDigest, tarn_runtime::ErrorChain> digest_file(const std::string& path);

}  // namespace tarn_bench
