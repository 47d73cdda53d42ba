#pragma once

#include <elf.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "elf_file.hpp"
#include "qorm_elf/link.hpp"

// The objects of a link, each opened and checked once, with what the link decided about its
// sections so far.
namespace qorm_elf::linking {

inline constexpr std::size_t no_object = std::numeric_limits<std::size_t>::max();

// The COMDAT signatures kept so far.
using Signatures = std::set<std::string, std::less<>>;

struct LinkObject {
  std::string name;  // `a.o`, or `libx.a(b.o)` for an archive member
  elf::File file;
  std::size_t symbol_table = 0;      // its SHT_SYMTAB's section index; 0 for none
  std::vector<elf::Symbol> symbols;  // that table's symbols, every name checked
  std::size_t input = 0;             // the LinkInput it was read from
  // For an archive member, its header's offset in the archive: members in archive order.
  std::optional<std::uint64_t> member_offset;
  // By section index: why the link leaves the section out, if it does.
  std::vector<std::optional<DroppedSection::Reason>> dropped;

  [[nodiscard]] bool is_dropped(std::size_t section) const {
    return section < dropped.size() && dropped[section].has_value();
  }
};

// A non-allocated DWARF section: placed by name at address 0.
[[nodiscard]] inline bool is_debug(const elf::Section& section) {
  return !section.allocated() && section.name.starts_with(".debug_");
}

// A non-allocated section of contents that no link places, such as .comment, which GNU ld
// still names.
[[nodiscard]] inline bool is_named_only(const elf::Section& section) {
  return !section.allocated() && !is_debug(section) &&
         (section.type == SHT_PROGBITS || section.type == SHT_NOTE) &&
         section.name != ".note.GNU-stack";
}

// Opens an object of the link and reads its symbol table: what objects may do apart, on threads
// of their own.
[[nodiscard]] std::expected<LinkObject, ElfError> read_object(std::string name,
                                                              std::span<const std::uint8_t> bytes);

// Checks the COMDAT groups of an object read, in link order, dropping the members of a group
// whose signature `signatures` already holds (and adding the new ones).
[[nodiscard]] std::expected<void, ElfError> check_groups(LinkObject& object,
                                                         Signatures& signatures);

}  // namespace qorm_elf::linking
