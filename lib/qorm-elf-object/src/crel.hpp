#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "elf_file.hpp"

// LLVM's compact relocation format (SHT_CREL): a ULEB128 header, count << 3 | flags, where bit 2
// says the entries carry addends and the low two bits are a shift for every offset; then each
// entry as deltas from the one before it, starting from all zeros. An entry's first byte holds
// the offset delta above its flag bits (bit 0: a symbol index delta follows, bit 1: a type
// delta, bit 2 with addends: an addend delta; each SLEB128), its top bit saying that the
// offset delta goes on as a ULEB128. Offsets and addends are of the class's width and wrap at
// it, symbol indices and types wrap at 32 bits.
namespace qorm_elf::elf {

inline constexpr std::uint32_t section_type_crel = 0x40000014;

struct CrelEntries {
  std::vector<RawRelocation> entries;
  bool addends = false;  // the header's flag: the addends are in the entries, not the fields
};

// The entries of a CREL section's bytes. Refuses, with an Object error, a varint that runs past
// the bytes ("CREL relocations cut short") and a number too large for its field, a header that
// counts more entries than the bytes can hold, or a delta outside the range its encoder gives
// ("CREL value out of range"). Bytes after the last entry are not read.
[[nodiscard]] std::expected<CrelEntries, ElfError> decode_crel(std::span<const std::uint8_t> bytes,
                                                               bool is64);

}  // namespace qorm_elf::elf
