#pragma once

#include <expected>

#include "qorm_elf/link.hpp"
#include "script_rules.hpp"
#include "sections.hpp"

// A program laid out through a linker script as GNU ld lays it out: output sections in script
// order, each from its address, its region's next free byte or the location counter, its inputs
// at their alignments, its load address from AT, AT> or the last section of its region; orphans
// after the last output section of their kind; assignments evaluated again until every forward
// reference holds its final value.
namespace qorm_elf::linking {

// Lays out the pieces `routes` gives through `script`, the debug sections by name at address 0.
// Refuses what GNU ld refuses: an undefined symbol, section or region in an expression, a failing
// ASSERT, the location counter moved backwards within a section, a loadable section in no region
// when MEMORY names some, regions too small; and an image larger than the limit. `listing`, by
// statement, says where the layout lists each output section; empty: in layout order.
[[nodiscard]] std::expected<LinkLayout, LinkError> lay_out_script(
    const LinkInputs& inputs, const script::Script& script, const Routes& routes,
    const LinkOptions& options, const std::vector<std::size_t>& listing = {});

}  // namespace qorm_elf::linking
