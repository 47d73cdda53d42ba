/*
 * Renders an object description, section by section and then symbol by symbol, and a load error
 * through its stream operator. Number bases persist on the stream, so the code switches between
 * std::dec and std::hex around each value, and an added field must set its own base.
 */
#include "support/describe.hpp"

#include <sstream>

namespace describe {

std::string object(const elf_writer::Object& object) {
  std::ostringstream out;
  out << (object.elf_class == elf_writer::Class::elf32 ? "ELF32" : "ELF64") << " machine "
      << object.machine << (object.extended_numbering ? ", e_shnum 0" : "")
      << (object.symbol_section_table ? ", .symtab_shndx" : "") << '\n'
      << std::hex;
  // Printed numbers start at 1 because header index 0 is the null section; symbols are numbered
  // the same way.
  for (std::size_t i = 0; i < object.sections.size(); ++i) {
    const elf_writer::Section& section = object.sections[i];
    out << "  [" << std::dec << i + 1 << "] " << section.name << " type " << section.type
        << std::hex << " flags 0x" << section.flags << " align 0x" << section.addralign;
    if (section.type == SHT_NOBITS) {
      out << " nobits 0x" << section.nobits_size;
    } else if (section.type != SHT_REL && section.type != SHT_RELA) {
      out << " bytes";
      // Without the cast a byte would print as a character.
      for (const std::uint8_t byte : section.bytes) out << ' ' << static_cast<unsigned>(byte);
    }
    if (section.type == SHT_REL || section.type == SHT_RELA) {
      out << " target " << std::dec << section.target << std::hex;
      for (const elf_writer::Relocation& entry : section.relocations) {
        // The addend appears as its 64-bit two's complement, so -4 reads fffffffffffffffc.
        out << "\n      offset 0x" << entry.offset << " type " << std::dec << entry.type
            << " symbol " << entry.symbol << std::hex << " addend 0x"
            << static_cast<std::uint64_t>(entry.addend);
      }
    }
    out << '\n';
  }
  for (std::size_t i = 0; i < object.symbols.size(); ++i) {
    const elf_writer::Symbol& symbol = object.symbols[i];
    out << "  symbol " << std::dec << i + 1 << " '" << symbol.name << "' bind "
        << unsigned{symbol.binding} << " type " << unsigned{symbol.type} << " shndx "
        << symbol.section << std::hex << " value 0x" << symbol.value << '\n';
  }
  return out.str();
}

std::string load_error(const qorm_elf::LoadError& error) {
  std::ostringstream out;
  out << error;
  return out.str();
}

}  // namespace describe
