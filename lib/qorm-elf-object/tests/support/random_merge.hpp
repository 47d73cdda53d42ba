#pragma once

// Random SHF_MERGE sections for the random link sets: strings of 1 and 2 byte characters and
// constants of 4, 8 and 16 bytes, drawn from one pool per link set so that objects share them,
// with duplicates within a section, strings that end others and empty strings; now and then one
// of entry size 0, which is copied whole, or a malformed one.
#include <cstdint>
#include <vector>

#include "support/elf_writer.hpp"
#include "support/random_draw.hpp"

namespace random_merge {

struct Pool {
  std::vector<std::vector<std::uint8_t>> strings;    // characters, without the terminator
  std::vector<std::vector<std::uint8_t>> constants;  // 16 bytes each, cut to the entry size
};

[[nodiscard]] Pool make_pool(random_draw::Draw& draw);

[[nodiscard]] elf_writer::Section merge_section(random_draw::Draw& draw, const Pool& pool);

// An offset in a merge section: where a piece starts, one inside a piece, or now and then its
// end, which lies in no piece.
[[nodiscard]] std::uint64_t offset_in(random_draw::Draw& draw, const elf_writer::Section& section);

}  // namespace random_merge
