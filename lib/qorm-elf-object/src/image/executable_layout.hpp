#pragma once

#include <elf.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <vector>

#include "qorm_elf/image.hpp"

// Where each part of an ELF executable goes: its segments and the file offset of every section
// and table, chosen after every check that can refuse it has passed.
namespace qorm_elf::executable_layout {

// Header entries beyond the caller's sections: the null section, .symtab, .strtab, .shstrtab.
inline constexpr std::size_t table_sections = 4;

[[nodiscard]] bool allocated(const ExecutableSection& section);
[[nodiscard]] bool no_bits(const ExecutableSection& section);

// Every refusal of write_executable that the executable's description alone decides.
[[nodiscard]] std::expected<void, ElfError> check(const Executable& executable);

// One PT_LOAD: the allocated sections of non-zero size among [first, last] of the caller's list.
struct Segment {
  std::size_t first = 0;
  std::size_t last = 0;
  std::uint64_t offset = 0;
  std::uint64_t file_size = 0;
  std::uint64_t memory_size = 0;
  std::uint64_t alignment = 1;
  std::uint32_t flags = PF_R;
};

struct Layout {
  std::vector<Segment> segments;
  std::vector<std::uint64_t> section_offsets;  // one for each of the caller's sections
  std::uint64_t symbols_offset = 0;
  std::uint64_t names_offset = 0;          // .strtab
  std::uint64_t section_names_offset = 0;  // .shstrtab
  std::uint64_t headers_offset = 0;        // the section header table
  std::uint64_t file_size = 0;
};

// The file in order: ELF header, program headers, the segments' bytes, the other sections, the
// symbol table, its names, the section names and the section headers. Refuses an ELF32 file of
// 4 GiB or more, and more than 1 GiB of alignment padding.
[[nodiscard]] std::expected<Layout, ElfError> lay_out(const Executable& executable,
                                                      std::uint64_t symbols_size,
                                                      std::uint64_t names_size,
                                                      std::uint64_t section_names_size);

}  // namespace qorm_elf::executable_layout
