// Memory elements of a tile: which elements a byte span touches.
//
// A tile's memory is cut into elements: 16 KiB elements below 0x80000
// (region 0) and 32 KiB elements from 0x80000 up (region 1). Elements order by
// region, then index, which is also ascending address order. Addresses are
// u32; nothing here wraps: span ends stop at the top of the address space.
// Snapshot validity (a loopback into the memory it sends from) and the
// scheduler's memory hazards are both read in these elements.
#pragma once

#include <absl/container/inlined_vector.h>

#include <compare>
#include <cstdint>
#include <optional>

namespace tarn_codegen::exchange {

struct ExchangeMemoryElement {
  std::uint8_t region = 0;  // 0 below 0x80000, 1 at or above
  std::uint32_t index = 0;  // element number within the region

  // Member order makes this region first, then index.
  friend auto operator<=>(const ExchangeMemoryElement&, const ExchangeMemoryElement&) = default;
};

// The element holding byte `address`.
[[nodiscard]] ExchangeMemoryElement memory_element(std::uint32_t address);

// First byte address after `element`; 0xFFFFFFFF for the last element of the
// address space, whose true boundary 2^32 is not a u32.
[[nodiscard]] std::uint32_t next_element_boundary(ExchangeMemoryElement element);

// A transfer payload is at most 4148 words (16592 bytes), which touches at
// most three elements, so lists of span elements almost never allocate.
using SpanElements = absl::InlinedVector<ExchangeMemoryElement, 4>;

// Every element holding a byte of the span of `words` 32-bit words at byte
// `address`, ascending and without repetition. Bytes past 0xFFFFFFFF are cut
// off (the span never wraps to address 0), and so is the byte 0xFFFFFFFF
// itself, so that every span end fits a u32.
// 0 words touch nothing.
[[nodiscard]] SpanElements span_elements(std::uint32_t address, std::uint32_t words);

// The first and last of the span elements: span elements are a contiguous
// run of the element order, so these two stand for all of them.
struct ElementRange {
  ExchangeMemoryElement first;
  ExchangeMemoryElement last;

  // Whether the two runs have an element in common.
  [[nodiscard]] bool meets(const ElementRange& other) const { return first <= other.last && other.first <= last; }
};

// The range of span_elements(address, words), without building the list;
// absent when the span is empty.
[[nodiscard]] std::optional<ElementRange> span_element_range(std::uint32_t address, std::uint32_t words);

// Whether the two spans have a span element in common; false when either is
// empty. Allocation-free: compares the two element ranges.
[[nodiscard]] bool spans_share_effective_memory_element(std::uint32_t first_address, std::uint32_t first_words,
                                                        std::uint32_t second_address, std::uint32_t second_words);

}  // namespace tarn_codegen::exchange
