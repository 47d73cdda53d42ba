/*
 * Builds a relocatable ELF64 file in memory together with the table of final values its
 * relocations must produce. Symbols and table entries are drawn first, then the file is appended
 * front to back, each section's offset being noted as it is reached. The ELF header comes last,
 * over space reserved at the start, because it needs the offset of the section headers. All random
 * data comes from one generator with a fixed seed, so adding or reordering a draw changes
 * everything drawn after it.
 */
#include "bench_object.hpp"

#include <elf.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <random>
#include <string>
#include <string_view>

namespace bench {
namespace {

// Copies the record's raw bytes, so Record must be trivially copyable; memcpy also avoids any need
// for `out` to be aligned for it.
template <typename Record>
void append(std::vector<std::uint8_t>& out, const Record& record) {
  const std::size_t at = out.size();
  out.resize(at + sizeof(Record));
  std::memcpy(out.data() + at, &record, sizeof(Record));  // the host is little-endian, as ELF here
}

// Rounds the size up with zero bytes: 65 with alignment 16 becomes 80, while 64 stays 64.
void pad_to(std::vector<std::uint8_t>& out, std::size_t alignment) {
  out.resize((out.size() + alignment - 1) / alignment * alignment, 0);
}

// Returns the offset of the name in the table. Both tables start with a single NUL, so offset 0 is
// the empty name and the first string lands at 1.
std::uint32_t add_string(std::string& table, std::string_view text) {
  const auto at = static_cast<std::uint32_t>(table.size());
  table.append(text);
  table.push_back('\0');
  return at;
}

}  // namespace

BenchObject write_bench_object() {
  static_assert(std::endian::native == std::endian::little);
  std::mt19937_64 random(20261215);
  BenchObject object;

  // Symbols 1-500 in .text, 501-1000 absolute; the first section lands at the aligned base.
  std::string names(1, '\0');
  // Entry 0 stays zeroed as the null symbol that ELF requires; `values` uses the same indices and
  // holds each symbol's final address.
  std::vector<Elf64_Sym> symbols(symbol_count + 1);
  std::vector<std::uint64_t> values(symbol_count + 1, 0);
  for (std::size_t index = 1; index <= symbol_count; ++index) {
    Elf64_Sym& symbol = symbols[index];
    symbol.st_name = add_string(names, "symbol_" + std::to_string(index));
    symbol.st_info = ELF64_ST_INFO(STB_GLOBAL, STT_NOTYPE);
    if (index <= symbol_count / 2) {
      symbol.st_shndx = 1;
      symbol.st_value = random() % text_size;
      values[index] = image_base + symbol.st_value;
    } else {
      symbol.st_shndx = SHN_ABS;
      symbol.st_value = random();
      values[index] = symbol.st_value;
    }
  }

  object.table.resize(entry_count);
  std::vector<std::uint32_t> symbol_of(entry_count);
  for (std::size_t index = 0; index < entry_count; ++index) {
    qorm_elf::Relocation& entry = object.table[index];
    entry.code = accepted_codes[random() % accepted_codes.size()];
    // Rounded down to a multiple of 4 and low enough that an eight-byte field still ends inside
    // .text.
    entry.offset = (random() % (text_size - 8)) & ~std::size_t{3};
    entry.value = placeable_value(entry.code, random());
  }
  // Offsets can repeat and fields can overlap, so order affects the result. The sort is not
  // stable, but the RELA entries are written from this sorted table, so both share one order.
  std::ranges::sort(object.table, {}, &qorm_elf::Relocation::offset);
  for (std::uint32_t& symbol : symbol_of)
    symbol = 1 + static_cast<std::uint32_t>(random() % symbol_count);

  std::vector<std::uint8_t>& out = object.bytes;
  out.resize(sizeof(Elf64_Ehdr));
  pad_to(out, 16);
  object.text_offset = out.size();
  out.resize(out.size() + text_size);
  // text_size is a multiple of 8, so the last copy ends exactly at the end of .text.
  for (std::size_t at = object.text_offset; at < out.size(); at += 8) {
    const std::uint64_t filler = random();
    std::memcpy(out.data() + at, &filler, 8);
  }
  pad_to(out, 8);
  const std::size_t rela_offset = out.size();
  for (std::size_t index = 0; index < entry_count; ++index) {
    const qorm_elf::Relocation& entry = object.table[index];
    Elf64_Rela rela{};
    rela.r_offset = entry.offset;
    rela.r_info = ELF64_R_INFO(symbol_of[index], entry.code);
    // Chosen so that symbol plus addend gives the entry's value modulo 2^64: value 0x10 against a
    // symbol at 0x30 needs -0x20. The unsigned subtraction may wrap.
    rela.r_addend = static_cast<Elf64_Sxword>(entry.value - values[symbol_of[index]]);
    append(out, rela);
  }
  // No padding is needed: the RELA entries start at a multiple of 8 and are 24 bytes each.
  const std::size_t symtab_offset = out.size();
  for (const Elf64_Sym& symbol : symbols) append(out, symbol);
  const std::size_t strtab_offset = out.size();
  out.insert(out.end(), names.begin(), names.end());

  std::string section_names(1, '\0');
  const std::uint32_t text_name = add_string(section_names, ".text");
  const std::uint32_t rela_name = add_string(section_names, ".rela.text");
  const std::uint32_t symtab_name = add_string(section_names, ".symtab");
  const std::uint32_t strtab_name = add_string(section_names, ".strtab");
  const std::uint32_t shstrtab_name = add_string(section_names, ".shstrtab");
  const std::size_t shstrtab_offset = out.size();
  out.insert(out.end(), section_names.begin(), section_names.end());
  pad_to(out, 8);

  const std::size_t headers_offset = out.size();
  // Fields not set here stay zero; the sections that need links, entry sizes or a larger alignment
  // set them afterwards.
  const auto header = [](std::uint32_t name, std::uint32_t type, std::uint64_t flags,
                         std::size_t offset, std::size_t size) {
    Elf64_Shdr shdr{};
    shdr.sh_name = name;
    shdr.sh_type = type;
    shdr.sh_flags = flags;
    shdr.sh_offset = offset;
    shdr.sh_size = size;
    shdr.sh_addralign = 1;
    return shdr;
  };
  // The order of these appends fixes the section indices used elsewhere: 0 null, 1 .text, 2
  // .rela.text, 3 .symtab, 4 .strtab, 5 .shstrtab.
  append(out, Elf64_Shdr{});
  Elf64_Shdr text =
      header(text_name, SHT_PROGBITS, SHF_ALLOC | SHF_EXECINSTR, object.text_offset, text_size);
  text.sh_addralign = 16;
  append(out, text);
  Elf64_Shdr rela =
      header(rela_name, SHT_RELA, SHF_INFO_LINK, rela_offset, entry_count * sizeof(Elf64_Rela));
  rela.sh_entsize = sizeof(Elf64_Rela);
  // For SHT_RELA, sh_link names the symbol table and sh_info the section being relocated.
  rela.sh_link = 3;
  rela.sh_info = 1;
  rela.sh_addralign = 8;
  append(out, rela);
  Elf64_Shdr symtab =
      header(symtab_name, SHT_SYMTAB, 0, symtab_offset, symbols.size() * sizeof(Elf64_Sym));
  symtab.sh_entsize = sizeof(Elf64_Sym);
  symtab.sh_link = 4;
  symtab.sh_info = 1;  // every symbol after the null one is global
  symtab.sh_addralign = 8;
  append(out, symtab);
  append(out, header(strtab_name, SHT_STRTAB, 0, strtab_offset, names.size()));
  append(out, header(shstrtab_name, SHT_STRTAB, 0, shstrtab_offset, section_names.size()));

  Elf64_Ehdr ehdr{};
  std::memcpy(ehdr.e_ident, ELFMAG, SELFMAG);
  ehdr.e_ident[EI_CLASS] = ELFCLASS64;
  ehdr.e_ident[EI_DATA] = ELFDATA2LSB;
  ehdr.e_ident[EI_VERSION] = EV_CURRENT;
  ehdr.e_type = ET_REL;
  ehdr.e_version = EV_CURRENT;
  ehdr.e_shoff = headers_offset;
  ehdr.e_ehsize = sizeof(Elf64_Ehdr);
  ehdr.e_shentsize = sizeof(Elf64_Shdr);
  // Counts the null header too, so it must change along with the appends above.
  ehdr.e_shnum = 6;
  ehdr.e_shstrndx = 5;
  // Overwrites the reserved bytes in place; inserting them would shift every offset recorded so
  // far.
  std::memcpy(out.data(), &ehdr, sizeof ehdr);
  return object;
}

}  // namespace bench
