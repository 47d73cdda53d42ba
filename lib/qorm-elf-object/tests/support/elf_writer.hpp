#pragma once

// Writes little-endian ELF32 and ELF64 relocatable objects from a plain description, straight
// from the ELF format's tables of fields: no ELF library, nothing shared with the loader. A
// written object keeps where each of its records lies, so that a test can break any field.
#include <elf.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace elf_writer {

enum class Class : std::uint8_t { elf32, elf64 };

// LLVM's compact relocation section type.
inline constexpr std::uint32_t sht_crel = 0x40000014;

struct Symbol {
  std::string name{};
  std::uint8_t binding = STB_LOCAL;
  std::uint8_t type = STT_NOTYPE;
  std::uint16_t section = SHN_UNDEF;  // st_shndx: a header index or SHN_ABS, SHN_COMMON, ...
  std::uint64_t value = 0;
  std::uint64_t size = 0;
};

struct Relocation {
  std::uint64_t offset = 0;
  std::uint32_t type = 0;    // ELF32 keeps its low 8 bits
  std::uint32_t symbol = 0;  // index in the symbol table, 0 for none
  std::int64_t addend = 0;   // SHT_RELA only; ELF32 keeps its low 32 bits
};

struct Section {
  std::string name{};
  std::uint32_t type = SHT_PROGBITS;
  std::uint64_t flags = 0;
  std::uint64_t addralign = 1;
  std::vector<std::uint8_t> bytes{};  // the contents, for every type but SHT_NOBITS
  std::uint64_t nobits_size = 0;      // the size of a SHT_NOBITS section
  std::uint64_t entsize = 0;          // sh_entsize of a section that is not of a kind below
  // sh_info: for relocations, the header index patched; for SHT_GROUP, the signature symbol.
  std::uint32_t target = 0;
  std::vector<Relocation> relocations{};  // SHT_REL, SHT_RELA and CREL: the entries
  // CREL: whether the entries carry their addends; without, the fields hold them, as in REL. A
  // CREL section with `bytes` holds them as they stand, in place of its entries.
  bool crel_addends = true;
  // SHT_GROUP: the flag word and the member sections' header indices, written as its bytes.
  std::uint32_t group_flags = GRP_COMDAT;
  std::vector<std::uint32_t> group_members{};
};

struct Object {
  Class elf_class = Class::elf64;
  std::uint16_t machine = 0;
  std::uint16_t type = ET_REL;
  // Header indices 1 to n, in this order. The writer appends .symtab, .strtab and .shstrtab
  // (and .symtab_shndx when asked for), and links every relocation and group section to .symtab.
  std::vector<Section> sections{};
  // Symbol i + 1; index 0 is the null symbol. Locals should come first: .symtab's sh_info is
  // one past the last symbol of the leading run of locals.
  std::vector<Symbol> symbols{};
  // e_shnum 0 with the count in section 0's sh_size, e_shstrndx SHN_XINDEX with the index in
  // section 0's sh_link.
  bool extended_numbering = false;
  // Every symbol defined in a numbered section holds SHN_XINDEX, its section in .symtab_shndx.
  bool symbol_section_table = false;

  [[nodiscard]] std::uint32_t symtab_index() const {
    return static_cast<std::uint32_t>(sections.size() + 1);
  }
};

// A written object and where its records lie.
struct Written {
  Class elf_class = Class::elf64;
  std::vector<std::uint8_t> bytes{};
  std::uint64_t section_headers = 0;         // e_shoff
  std::vector<std::uint64_t> contents{};     // each section's sh_offset, by header index
  std::vector<std::uint64_t> entry_sizes{};  // each section's sh_entsize, by header index
  std::uint32_t symtab = 0;                  // header index of .symtab
  std::uint32_t strtab = 0;
  std::uint32_t shstrtab = 0;
};

[[nodiscard]] Written write(const Object& object);

// LEB128 numbers as DWARF and CREL write them: the fewest bytes that hold the value.
void append_uleb128(std::vector<std::uint8_t>& out, std::uint64_t value);
void append_sleb128(std::vector<std::uint8_t>& out, std::int64_t value);

// `entries` encoded as a CREL section's bytes: offsets and addends of the class's width, each
// offset delta shifted by the most trailing zero bits (up to 3) that every offset has.
[[nodiscard]] std::vector<std::uint8_t> crel_bytes(Class elf_class,
                                                   const std::vector<Relocation>& entries,
                                                   bool addends);

enum class HeaderField : std::uint8_t {
  ident_class,
  ident_data,
  ident_version,
  type,
  machine,
  version,
  shoff,
  ehsize,
  shentsize,
  shnum,
  shstrndx
};
enum class SectionField : std::uint8_t {
  name,
  type,
  flags,
  addr,
  offset,
  size,
  link,
  info,
  addralign,
  entsize
};
enum class SymbolField : std::uint8_t { name, info, other, shndx, value, size };
enum class RelocationField : std::uint8_t { offset, info, addend };

// Overwrite one field of a written object with the low bytes of `value`.
void set(Written& object, HeaderField field, std::uint64_t value);
void set(Written& object, std::size_t section, SectionField field, std::uint64_t value);
void set_symbol(Written& object, std::size_t symbol, SymbolField field, std::uint64_t value);
void set_relocation(Written& object, std::size_t section, std::size_t entry, RelocationField field,
                    std::uint64_t value);

}  // namespace elf_writer
