#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "qorm_elf/error.hpp"

// Every refusal the image access, the applier and the reader can give, first as plain data,
// so that the C interface can write its message into the caller's buffer without allocating,
// and the C++ interface can make its Link from the very same text.
namespace qorm_elf::refusals {

struct Refusal {
  enum class Kind : std::uint8_t {
    outside_section,
    unrepresentable,
    unknown_relocation,
    table_overlaps_image,
  };
  Kind kind = Kind::outside_section;
  std::uint32_t relocation = 0;
  std::uint64_t reported = 0;  // the value an unrepresentable-value message reports
};

[[nodiscard]] constexpr Refusal outside_section() { return {}; }
[[nodiscard]] constexpr Refusal unrepresentable(std::uint32_t relocation, std::uint64_t reported) {
  return {.kind = Refusal::Kind::unrepresentable, .relocation = relocation, .reported = reported};
}
[[nodiscard]] constexpr Refusal unknown_relocation(std::uint32_t relocation) {
  return {.kind = Refusal::Kind::unknown_relocation, .relocation = relocation};
}
[[nodiscard]] constexpr Refusal table_overlaps_image() {
  return {.kind = Refusal::Kind::table_overlaps_image};
}

// Room for the longest message, "unrepresentable relocation type 4294967295 value
// 0xffffffffffffffff", and its NUL.
inline constexpr std::size_t message_capacity = 96;

// Writes `text` into `out`, cut to fit with a NUL after it when `out` is not empty, and returns
// the text's whole length.
std::size_t write_text(std::string_view text, std::span<char> out) noexcept;

// Writes the refusal's message as write_text does. Allocates nothing.
std::size_t write_message(const Refusal& refusal, std::span<char> out) noexcept;

// The refusal as the C++ interface returns it: a Link carrying the message.
[[nodiscard, gnu::cold]] ElfError to_error(const Refusal& refusal);

}  // namespace qorm_elf::refusals
