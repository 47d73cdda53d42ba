#pragma once

#include <optional>
#include <span>
#include <string>

#include "qorm_elf/link.hpp"

namespace qorm_elf::linking {

// GNU ld's check of the output sections' addresses: no two allocated sections with contents
// share a load address, and no two allocated sections an address unless two start at the same
// one (overlays, then); a section told of for its load address is not told of again for its
// address. Sections that start together are taken in the order they were made (`created`,
// one for each section: a script's in statement order, then orphans'). Each overlap on a line
// in GNU ld's words, its addresses in the digits of the class (`section .b LMA
// [00000104,00000107] overlaps section .a LMA [00000100,00000105]`), or nothing when none do.
[[nodiscard]] std::optional<std::string> overlapping_sections(
    std::span<const OutputSection> sections, std::span<const std::size_t> created, bool is64);

}  // namespace qorm_elf::linking
