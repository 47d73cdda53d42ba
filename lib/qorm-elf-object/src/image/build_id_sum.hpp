#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "image/executable_layout.hpp"

// The build ID of an ELF executable that asks for a sum of itself (ExecutableBuildId).
namespace qorm_elf::build_id_sum {

// The file's own bytes as executable_file makes them: the ELF and program headers, the section
// header table (the null entry first), and a copy of the note's section, whose descriptor this
// fills.
struct WrittenParts {
  std::span<const std::uint8_t> head;
  std::span<const std::uint8_t> section_headers;
  std::span<std::uint8_t> note_section;
};

// Sums the file as GNU ld does (read from its output, not its manual): the ELF header with
// e_phoff and e_shoff zero, the program headers, then each section header with sh_offset zero,
// each followed by the section's bytes unless SHT_NOBITS, with the note's own bytes zero and
// the symbol and string tables the writer makes left out; then writes the sum into the note's
// descriptor.
void write(const Executable& executable, const ExecutableBuildId& note, const WrittenParts& parts);

}  // namespace qorm_elf::build_id_sum
