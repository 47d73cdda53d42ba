#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "loading.hpp"
#include "qorm_elf/qorm_elf.hpp"

// A relocation section's entries turned into the batch's relocations, a chunk at a time.
namespace qorm_elf::loading {

// What an entry against a symbol in a dropped section places in place of S + A, addend
// ignored: in a link's debug information, a value that no address or offset there takes, as lld
// writes it; elsewhere nothing, the entry being refused.
enum class Tombstone : std::uint8_t {
  refused,
  zero,
  one,      // .debug_ranges and .debug_loc, where a pair of zeros ends a list
  all_ones  // .debug_names, where 0 is the offset of the first unit
};

// The tombstone of the entries that patch `target`: refused unless it is a .debug_* section
// that is not allocated.
[[nodiscard]] Tombstone tombstone_of(const elf::Section& target);

// One relocation section whose target is in the image: its entries, their symbols' values and
// where the target lies in the image.
struct Batch {
  const elf::Section* relocations = nullptr;
  const elf::Section* target = nullptr;
  std::size_t image_offset = 0;
  elf::RelocationTable entries;
  std::span<const SymbolValue> symbols;
  Tombstone tombstone = Tombstone::refused;
};

// The addend a REL entry keeps in its field: what read_relocation reads there with image base
// 0, from the object's bytes, or from zeros in a SHT_NOBITS section, which holds zeros. Refused
// as read_relocation refuses the field (an unknown code, a field outside the section): a field
// that holds nothing gives no addend.
[[nodiscard]] std::expected<std::uint64_t, ElfError> held_addend(const elf::Section& target,
                                                                 const elf::RawRelocation& entry);

// Entries become relocations a chunk at a time, once to check them and once to place them, so
// that a load holds no table as large as the object's and touches no fresh memory for one.
constexpr std::size_t chunk_entries = 4096;
using Chunk = std::vector<Relocation>;

// Fills `chunk` with the relocations of the entries from `first` on (at most chunk_entries),
// and `unplaced` with the indices of those refused before their code is checked (a refused
// symbol without a tombstone, a REL field that holds no addend, an addend past the end of the
// merged section whose section symbol the entry names), which get code 0 and so place
// nothing. An entry given its batch's tombstone has its code checked as any other. False when
// an entry names a symbol past its table.
[[nodiscard]] bool fill(const Batch& batch, std::size_t first, Chunk& chunk,
                        std::vector<std::size_t>& unplaced);

}  // namespace qorm_elf::loading
