/*
 * Turns a relocation code into a little-endian write at the given offset, whatever the host's byte
 * order. Codes that own whole bytes overwrite them, while codes that share a 32-bit word with
 * other bits read it, replace the masked bits and store it back. A code without a case leaves the
 * image as it was.
 */
#include "unchecked_encoder.hpp"

#include <array>
#include <cstring>

namespace {

template <typename T>
void store(std::uint8_t* field, T value) {
  std::array<std::uint8_t, sizeof(T)> raw{};
  for (std::size_t i = 0; i < sizeof(T); ++i) raw[i] = static_cast<std::uint8_t>(value >> (8 * i));
  std::memcpy(field, raw.data(), sizeof(T));
}

// Bits of value above the mask are dropped silently, and bits of the old word outside it survive.
void merge_word(std::uint8_t* field, std::uint32_t mask, std::uint64_t value) {
  std::array<std::uint8_t, 4> raw{};
  std::memcpy(raw.data(), field, 4);
  const std::uint32_t old =
      static_cast<std::uint32_t>(raw[0]) | static_cast<std::uint32_t>(raw[1]) << 8 |
      static_cast<std::uint32_t>(raw[2]) << 16 | static_cast<std::uint32_t>(raw[3]) << 24;
  store<std::uint32_t>(field, (old & ~mask) | (static_cast<std::uint32_t>(value) & mask));
}

}  // namespace

// What a linker that trusts its input would write: no bounds, no range, no alignment checks.
void unchecked_apply(std::span<std::uint8_t> image, std::size_t offset, std::uint32_t code,
                     std::uint64_t value, std::uint32_t base) {
  std::uint8_t* field = image.data() + offset;
  switch (code) {
    case 1: *field = static_cast<std::uint8_t>(value); break;
    case 2: store<std::uint16_t>(field, static_cast<std::uint16_t>(value)); break;
    case 3: merge_word(field, 0xFFFFF, value); break;
    case 4: store<std::uint32_t>(field, static_cast<std::uint32_t>(value)); break;
    case 5: store<std::uint64_t>(field, value); break;
    case 6: store<std::uint16_t>(field, static_cast<std::uint16_t>((value - base) >> 2)); break;
    case 7: merge_word(field, 0x3FFFF, value >> 2); break;
    case 8: merge_word(field, 0x7FFFF, value >> 2); break;
    // The word count is split around bits 12 to 15, which stay untouched. With base 0x4C000, value
    // 0x608D0 is 0x5234 words away, stored as 0x50234.
    case 9: {
      const std::uint64_t words = (value - base) >> 2;
      merge_word(field, 0xF0FFF, ((words & 0xF000) << 4) | (words & 0xFFF));
      break;
    }
    case 14: store<std::uint16_t>(field, static_cast<std::uint16_t>(value >> 3)); break;
    case 15: store<std::uint16_t>(field, static_cast<std::uint16_t>(value >> 4)); break;
    case 16: store<std::uint16_t>(field, static_cast<std::uint16_t>(value >> 5)); break;
    case 17: merge_word(field, 0x1FFFFF, value); break;
    default: break;
  }
}
