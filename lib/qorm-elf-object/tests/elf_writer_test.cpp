// The test writer read back by a reader nobody here wrote (pyelftools): every section header,
// section's bytes, symbol and relocation entry is what the description asked for.
#include "support/elf_writer.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

using elf_writer::Class;
using elf_writer::Object;
using elf_writer::Section;

// The dump is compared as text, so these must be spelled exactly as the reader prints them. A type
// with no case here comes out as its decimal number.
std::string section_type(std::uint32_t type) {
  switch (type) {
    case SHT_PROGBITS: return "SHT_PROGBITS";
    case SHT_NOBITS: return "SHT_NOBITS";
    case SHT_NOTE: return "SHT_NOTE";
    case SHT_INIT_ARRAY: return "SHT_INIT_ARRAY";
    case SHT_REL: return "SHT_REL";
    case SHT_RELA: return "SHT_RELA";
    case SHT_SYMTAB: return "SHT_SYMTAB";
    case SHT_STRTAB: return "SHT_STRTAB";
    case SHT_SYMTAB_SHNDX: return "SHT_SYMTAB_SHNDX";
    default: return std::to_string(type);
  }
}

// Two bindings have cases and every other value reads as weak, so a further binding in a
// description needs its own case here.
std::string binding(std::uint8_t value) {
  switch (value) {
    case STB_LOCAL: return "STB_LOCAL";
    case STB_GLOBAL: return "STB_GLOBAL";
    default: return "STB_WEAK";
  }
}

// Any type without a case reads as STT_FILE; a description that uses another type needs a case
// added first.
std::string symbol_type(std::uint8_t value) {
  switch (value) {
    case STT_NOTYPE: return "STT_NOTYPE";
    case STT_OBJECT: return "STT_OBJECT";
    case STT_FUNC: return "STT_FUNC";
    case STT_SECTION: return "STT_SECTION";
    default: return "STT_FILE";
  }
}

// The reserved indexes name no real section and print by name; an ordinary index prints in
// decimal, counted from 1 because section 0 is the null one.
std::string symbol_section(std::uint16_t value) {
  switch (value) {
    case SHN_UNDEF: return "SHN_UNDEF";
    case SHN_ABS: return "SHN_ABS";
    case SHN_COMMON: return "SHN_COMMON";
    default: return std::to_string(value);
  }
}

// Two lowercase digits a byte with no separators, so {1, 0xAA} gives "01aa". The conversion to
// unsigned matters: a uint8_t would be streamed as a character.
std::string hex(const std::vector<std::uint8_t>& bytes) {
  std::ostringstream out;
  out << std::hex;
  for (const std::uint8_t byte : bytes) out << (byte < 16 ? "0" : "") << unsigned{byte};
  return out.str();
}

// One expected section header. The table sections below are filled in by position, so the order of
// the numeric fields must stay as it is.
struct Header {
  std::string name{};
  std::string type{};
  std::uint64_t flags = 0, size = 0, align = 0, link = 0, info = 0, entsize = 0;
};

// What a reader should find in the object written from `object`, worked out from the ELF
// format's record sizes rather than from the writer.
std::string expected_dump(const Object& object) {
  const bool elf32 = object.elf_class == Class::elf32;
  const std::uint64_t symbol_size = elf32 ? 16 : 24;
  const auto symtab = object.symtab_index();
  std::vector<Header> headers;
  // Starts at 1 for the empty string that opens a string table. Each name then adds its length and
  // a terminator, with no sharing of tails: ".text" and ".rela.text" count 6 and 11.
  std::uint64_t names_size = 1;
  for (const Section& section : object.sections) {
    Header header{section.name, section_type(section.type), section.flags};
    header.align = section.addralign;
    // A NOBITS section holds no bytes in the file, so its size comes from the description: .bss
    // has 0x40 here with nothing written for it.
    header.size = section.type == SHT_NOBITS ? section.nobits_size : section.bytes.size();
    if (section.type == SHT_REL || section.type == SHT_RELA) {
      const std::uint64_t word = elf32 ? 4 : 8;
      // A REL entry is two words and a RELA entry three: 8 and 12 bytes in ELF32, 16 and 24 in
      // ELF64. Two RELA entries thus make a section of 24 or 48 bytes.
      header.entsize = word * (section.type == SHT_RELA ? 3 : 2);
      header.size = header.entsize * section.relocations.size();
      // The flag says that sh_info holds a section index, here the section the entries apply to,
      // while sh_link names the symbol table their symbols index.
      header.flags |= SHF_INFO_LINK;
      header.link = symtab;
      header.info = section.target;
    }
    names_size += section.name.size() + 1;
    headers.push_back(header);
  }
  std::uint64_t strings_size = 1;
  // The symbol table's sh_info is the index of its first non-local symbol. Counting starts at 1
  // for the null symbol and stops for good at the first other binding, so three leading locals
  // give 4.
  std::uint64_t first_global = 1;
  bool locals = true;
  for (const elf_writer::Symbol& symbol : object.symbols) {
    if (!symbol.name.empty()) strings_size += symbol.name.size() + 1;
    locals = locals && symbol.binding == STB_LOCAL;
    if (locals) ++first_global;
  }
  const std::uint64_t symbols = object.symbols.size() + 1;
  // symtab counts the null section, so symtab + 1 is the section index of .strtab, which comes
  // right after and holds the symbols' names.
  headers.push_back({".symtab", "SHT_SYMTAB", 0, symbols * symbol_size, 8, symtab + 1, first_global,
                     symbol_size});
  headers.push_back({".strtab", "SHT_STRTAB", 0, strings_size, 1});
  headers.push_back({".shstrtab", "SHT_STRTAB", 0, 0, 1});
  names_size += std::string(".symtab.strtab.shstrtab").size() + 3;
  // One 4-byte word for each symbol, the null one included: eight described symbols make 36 bytes.
  if (object.symbol_section_table) {
    headers.push_back({".symtab_shndx", "SHT_SYMTAB_SHNDX", 0, 4 * symbols, 4, symtab, 0, 4});
    names_size += std::string(".symtab_shndx").size() + 1;
  }
  // Filled in last, since the optional table above adds its own name. Section indexes run one
  // ahead of positions in headers: with six described sections symtab is 7, headers[6] is .symtab
  // and headers[8] is .shstrtab.
  headers[symtab + 1].size = names_size;

  std::ostringstream out;
  out << "class " << (elf32 ? 32 : 64) << " type ET_REL machine " << object.machine << " sections "
      << headers.size() + 1 << '\n';
  for (std::size_t i = 0; i < headers.size(); ++i) {
    const Header& h = headers[i];
    out << "section " << i + 1 << ' ' << h.name << " type " << h.type << " flags " << h.flags
        << " size " << h.size << " align " << h.align << " link " << h.link << " info " << h.info
        << " entsize " << h.entsize << '\n';
    // Bytes are shown only for described sections that carry their own; the tables appended after
    // them are checked through their headers and records. An empty section still gets its line,
    // with no digits.
    if (i < object.sections.size() && h.type != "SHT_NOBITS" && h.type != "SHT_REL" &&
        h.type != "SHT_RELA") {
      out << "  bytes " << hex(object.sections[i].bytes) << '\n';
    }
  }
  // pyelftools lists each table's records where the table's header comes: the relocation
  // sections before .symtab.
  for (const Section& section : object.sections) {
    for (std::size_t i = 0; i < section.relocations.size(); ++i) {
      const elf_writer::Relocation& r = section.relocations[i];
      out << "relocation " << section.name << ' ' << i << " offset " << r.offset << " type "
          << r.type << " symbol " << r.symbol;
      if (section.type == SHT_RELA) out << " addend " << r.addend;
      out << '\n';
    }
  }
  for (std::size_t i = 0; i < object.symbols.size(); ++i) {
    const elf_writer::Symbol& s = object.symbols[i];
    out << "symbol " << i + 1 << " '" << s.name << "' bind " << binding(s.binding) << " type "
        << symbol_type(s.type) << " shndx " << symbol_section(s.section) << " value " << s.value
        << " size " << s.size << '\n';
  }
  return out.str();
}

// The exit status of the reading script and all it wrote to standard output.
struct Dump {
  int status = 0;
  std::string text;
};

// Runs the Python script on the bytes through a temporary file. The process id in the name keeps
// test processes running at once from overwriting each other's object.
Dump dump(const std::vector<std::uint8_t>& bytes) {
  const std::filesystem::path file = std::filesystem::temp_directory_path() /
                                     ("qorm-elf-writer-" + std::to_string(getpid()) + ".o");
  // The stream is a temporary, closed at the end of this statement, so the whole object is on disk
  // before the script opens it.
  std::ofstream(file, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
  const std::string command =
      std::string(QORM_ELF_PYTHON) + " " + QORM_ELF_DUMP_OBJECT + " " + file.string();
  Dump result;
  FILE* pipe = popen(command.c_str(), "r");
  std::array<char, 4096> chunk{};
  while (std::size_t got = std::fread(chunk.data(), 1, chunk.size(), pipe)) {
    result.text.append(chunk.data(), got);
  }
  // pclose waits for the script to end, so the file can be removed only after it; the exit code
  // has to be taken out of the wait status it returns.
  result.status = WEXITSTATUS(pclose(pipe));
  std::filesystem::remove(file);
  return result;
}

// An object with REL and RELA, a section without file bytes, an empty one, and local, global,
// weak, undefined, absolute and common symbols. The tests below rely on the positions of its
// sections, symbols and entries.
Object every_kind(Class elf_class) {
  Object object{.elf_class = elf_class, .machine = 0x5A4B};
  // Targets and symbols' sections are indexes from 1: target 5 is .debug_info. Relocations are
  // given as offset, type, symbol, addend, so {4, 17, 0, -8} refers to the null symbol.
  object.sections = {
      {.name = ".text",
       .flags = SHF_ALLOC | SHF_EXECINSTR,
       .addralign = 4,
       .bytes = {1, 2, 3, 4, 5, 6, 7, 8}},
      {.name = ".rela.text",
       .type = SHT_RELA,
       .addralign = 8,
       .target = 1,
       .relocations = {{0, 4, 3, 0x10}, {4, 17, 0, -8}}},
      {.name = ".bss",
       .type = SHT_NOBITS,
       .flags = SHF_ALLOC | SHF_WRITE,
       .addralign = 16,
       .nobits_size = 0x40},
      {.name = ".empty", .flags = SHF_ALLOC, .addralign = 64},
      {.name = ".debug_info", .bytes = {0xAA, 0xBB, 0xCC, 0xDD}},
      {.name = ".rel.debug_info", .type = SHT_REL, .target = 5, .relocations = {{0, 4, 1, 0}}},
  };
  // Locals come first, as ELF requires. "port" has to stay seventh, because a test below changes
  // symbol 7. For the common symbol the value is an alignment, 8, and not an address.
  object.symbols = {
      {.name = "unit.c", .type = STT_FILE, .section = SHN_ABS},
      {.type = STT_SECTION, .section = 1},
      {.name = "local", .type = STT_OBJECT, .section = 3, .value = 8, .size = 4},
      {.name = "entry", .binding = STB_GLOBAL, .type = STT_FUNC, .section = 1, .value = 4},
      {.name = "maybe", .binding = STB_WEAK, .section = SHN_UNDEF},
      {.name = "uart_base", .binding = STB_GLOBAL, .section = SHN_UNDEF},
      {.name = "port", .binding = STB_GLOBAL, .section = SHN_ABS, .value = 0x4C000},
      {.name = "pool",
       .binding = STB_GLOBAL,
       .type = STT_OBJECT,
       .section = SHN_COMMON,
       .value = 8,
       .size = 32},
  };
  return object;
}

TEST(ElfWriter, PyelftoolsReadsWhatWasDescribed) {
  for (const Class elf_class : {Class::elf32, Class::elf64}) {
    for (const bool extended : {false, true}) {
      Object object = every_kind(elf_class);
      // expected_dump doesn't look at extended_numbering, so the reader must find the same
      // contents with it on; symbol_section_table adds one more section to both sides.
      object.extended_numbering = extended;
      object.symbol_section_table = extended;
      const Dump read = dump(elf_writer::write(object).bytes);
      // Status 77 is how the script reports that pyelftools is missing. The skip leaves the whole
      // test, not just this round of the loop.
      if (read.status == 77) GTEST_SKIP() << "pyelftools is not installed for " << QORM_ELF_PYTHON;
      ASSERT_EQ(read.status, 0) << read.text;
      EXPECT_EQ(read.text, expected_dump(object))
          << (elf_class == Class::elf32 ? "ELF32" : "ELF64") << (extended ? ", extended" : "");
    }
  }
}

// Changes single fields in an object already written and looks for them in the dump. Each expected
// line also names neighbouring fields, so a write at the wrong offset or width shows up.
TEST(ElfWriter, BrokenFieldsLandWhereTheFormatPutsThem) {
  for (const Class elf_class : {Class::elf32, Class::elf64}) {
    elf_writer::Written written = elf_writer::write(every_kind(elf_class));
    elf_writer::set(written, elf_writer::HeaderField::machine, 0x1234);
    elf_writer::set(written, 1, elf_writer::SectionField::addralign, 32);
    elf_writer::set_symbol(written, 7, elf_writer::SymbolField::value, 0x4D000);
    // Section 2 is .rela.text; its entries count from 0, so this is the second one, whose addend
    // was -8. The value is passed unsigned and must read back as -12 in both classes.
    elf_writer::set_relocation(written, 2, 1, elf_writer::RelocationField::addend,
                               static_cast<std::uint64_t>(-12));
    const Dump read = dump(written.bytes);
    if (read.status == 77) GTEST_SKIP() << "pyelftools is not installed for " << QORM_ELF_PYTHON;
    ASSERT_EQ(read.status, 0) << read.text;
    // 4660 is 0x1234 in decimal, as 315392 below is 0x4D000. The space after the number keeps a
    // longer one with the same first digits from matching.
    EXPECT_NE(read.text.find("machine 4660 "), std::string::npos) << read.text;
    EXPECT_NE(read.text.find("section 1 .text type SHT_PROGBITS flags 6 size 8 align 32 "),
              std::string::npos)
        << read.text;
    EXPECT_NE(read.text.find("symbol 7 'port' bind STB_GLOBAL type STT_NOTYPE shndx SHN_ABS "
                             "value 315392 "),
              std::string::npos)
        << read.text;
    EXPECT_NE(read.text.find("relocation .rela.text 1 offset 4 type 17 symbol 0 addend -12"),
              std::string::npos)
        << read.text;
  }
}

}  // namespace
