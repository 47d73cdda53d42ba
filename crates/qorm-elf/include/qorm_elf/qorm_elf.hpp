#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

#include "qorm_elf/error.hpp"

// Relocation patching for ELF images of the Zelkon architecture. An image is a section's bytes,
// lent by the caller for one call; every multi-byte field is little-endian. No call keeps
// state, and none allocates unless it fails.
namespace qorm_elf {

// Reads the 32-bit little-endian word at `offset`. Refuses with Link("relocation outside
// section") when the four bytes do not all lie inside `image`, however large the offset.
[[nodiscard]] std::expected<std::uint32_t, ElfError> read_u32(std::span<const std::uint8_t> image,
                                                              std::size_t offset);

// Copies `bytes` into `image` from `offset` on. Refuses with Link("relocation outside section")
// and writes nothing when they do not all fit; an empty run fits at the image's end.
[[nodiscard]] std::expected<void, ElfError> write(std::span<std::uint8_t> image, std::size_t offset,
                                                  std::span<const std::uint8_t> bytes);

// Encodes `value` into the field at `offset` as relocation code `relocation` prescribes:
//   0 nothing; 1, 2, 4, 5 plain 1-, 2-, 4- and 8-byte stores; 3, 17 the low 20 and 21 bits
//   of the word; 7, 8 value / 4 in the low 18 and 19 bits; 14, 15, 16 value / 8, 16, 32 in a
//   halfword; 6 (value - image_base) / 4 in a halfword; 9 (value - image_base) / 4 with its
//   low 12 bits in bits 0-11 and its high 4 bits in bits 16-19. Bit fields keep the word's
//   other bits.
// Refuses, leaving every byte of `image` as it was, with a Link carrying:
//   "unknown Zelkon relocation N" for codes 10-13 and from 18 up;
//   "unrepresentable relocation type N value 0xV" for a value the field cannot hold (too
//     wide, misaligned, or below the image base), and for code 1 at an offset outside;
//   "relocation outside section" for any other field that does not lie inside `image`.
[[nodiscard]] std::expected<void, ElfError> apply_relocation(std::span<std::uint8_t> image,
                                                             std::size_t offset,
                                                             std::uint32_t relocation,
                                                             std::uint64_t value,
                                                             std::uint32_t image_base);

}  // namespace qorm_elf
