#include "codegen/exchange/input/memory_elements.h"

#include <algorithm>

namespace tarn_codegen::exchange {
namespace {

constexpr std::uint32_t kRegion1Base = 0x80000;
// Spans are cut here: the byte 0xFFFFFFFF belongs to no span, so a span end
// always fits a u32.
constexpr std::uint64_t kSpanEndLimit = 0xFFFFFFFF;

// Position of an element in the element order, counted from (0, 0); region 0
// holds 32 elements.
std::uint64_t ordinal(ExchangeMemoryElement element) {
  return element.region == 0 ? element.index : (kRegion1Base >> 14) + std::uint64_t{element.index};
}

// The exclusive end of a span, cut at 0xFFFFFFFF; the span is empty when it
// does not lie above its address.
std::uint64_t span_end(std::uint32_t address, std::uint32_t words) {
  return std::min(std::uint64_t{address} + 4 * std::uint64_t{words}, kSpanEndLimit);
}

bool span_is_empty(std::uint32_t address, std::uint32_t words) { return span_end(address, words) <= address; }

// The last byte of a non-empty span.
std::uint32_t last_byte(std::uint32_t address, std::uint32_t words) {
  return static_cast<std::uint32_t>(span_end(address, words) - 1);
}

}  // namespace

ExchangeMemoryElement memory_element(std::uint32_t address) {
  if (address < kRegion1Base) {
    return {0, address >> 14};
  }
  return {1, (address - kRegion1Base) >> 15};
}

std::uint32_t next_element_boundary(ExchangeMemoryElement element) {
  const std::uint64_t boundary = element.region == 0
                                     ? (std::uint64_t{element.index} + 1) * 0x4000
                                     : kRegion1Base + (std::uint64_t{element.index} + 1) * 0x8000;
  return boundary > 0xFFFFFFFF ? 0xFFFFFFFF : static_cast<std::uint32_t>(boundary);
}

SpanElements span_elements(std::uint32_t address, std::uint32_t words) {
  SpanElements elements;
  if (span_is_empty(address, words)) {
    return elements;
  }
  const ExchangeMemoryElement last = memory_element(last_byte(address, words));
  ExchangeMemoryElement current = memory_element(address);
  elements.reserve(ordinal(last) - ordinal(current) + 1);
  while (true) {
    elements.push_back(current);
    if (current == last) {
      return elements;
    }
    // Below the last element the boundary is a real address, never the
    // saturated 0xFFFFFFFF.
    current = memory_element(next_element_boundary(current));
  }
}

std::optional<ElementRange> span_element_range(std::uint32_t address, std::uint32_t words) {
  if (span_is_empty(address, words)) {
    return std::nullopt;
  }
  return ElementRange{memory_element(address), memory_element(last_byte(address, words))};
}

bool spans_share_effective_memory_element(std::uint32_t first_address, std::uint32_t first_words,
                                          std::uint32_t second_address, std::uint32_t second_words) {
  const std::optional<ElementRange> first = span_element_range(first_address, first_words);
  const std::optional<ElementRange> second = span_element_range(second_address, second_words);
  return first && second && first->meets(*second);
}

}  // namespace tarn_codegen::exchange
