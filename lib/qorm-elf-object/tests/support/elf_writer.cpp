#include "support/elf_writer.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <span>
#include <stdexcept>

namespace elf_writer {
namespace {

// Where a field lies in its record: ELF32 first, ELF64 second.
struct Place {
  std::size_t offset;
  std::size_t width;
};
struct FieldPlaces {
  Place elf32;
  Place elf64;
};

// Rows are looked up by the enumerator's numeric value, so the order here must match HeaderField;
// the three tables below depend on their own enums in the same way.
constexpr std::array<FieldPlaces, 11> header_fields{{
    {{4, 1}, {4, 1}},    // ident_class
    {{5, 1}, {5, 1}},    // ident_data
    {{6, 1}, {6, 1}},    // ident_version
    {{16, 2}, {16, 2}},  // type
    {{18, 2}, {18, 2}},  // machine
    {{20, 4}, {20, 4}},  // version
    {{32, 4}, {40, 8}},  // shoff
    {{40, 2}, {52, 2}},  // ehsize
    {{46, 2}, {58, 2}},  // shentsize
    {{48, 2}, {60, 2}},  // shnum
    {{50, 2}, {62, 2}},  // shstrndx
}};
constexpr std::array<FieldPlaces, 10> section_fields{{
    {{0, 4}, {0, 4}},    // name
    {{4, 4}, {4, 4}},    // type
    {{8, 4}, {8, 8}},    // flags
    {{12, 4}, {16, 8}},  // addr
    {{16, 4}, {24, 8}},  // offset
    {{20, 4}, {32, 8}},  // size
    {{24, 4}, {40, 4}},  // link
    {{28, 4}, {44, 4}},  // info
    {{32, 4}, {48, 8}},  // addralign
    {{36, 4}, {56, 8}},  // entsize
}};
constexpr std::array<FieldPlaces, 6> symbol_fields{{
    {{0, 4}, {0, 4}},   // name
    {{12, 1}, {4, 1}},  // info
    {{13, 1}, {5, 1}},  // other
    {{14, 2}, {6, 2}},  // shndx
    {{4, 4}, {8, 8}},   // value
    {{8, 4}, {16, 8}},  // size
}};
constexpr std::array<FieldPlaces, 3> relocation_fields{{
    {{0, 4}, {0, 8}},   // offset
    {{4, 4}, {8, 8}},   // info
    {{8, 4}, {16, 8}},  // addend
}};

// Record sizes in bytes, as the ELF format fixes them for each class.
struct Sizes {
  std::size_t header;
  std::size_t section;
  std::size_t symbol;
  std::size_t rel;
  std::size_t rela;
};
constexpr Sizes sizes32{52, 40, 16, 8, 12};
constexpr Sizes sizes64{64, 64, 24, 16, 24};

const Sizes& sizes(Class elf_class) { return elf_class == Class::elf32 ? sizes32 : sizes64; }

// A field whose value has no row makes at() throw instead of reading past the table.
template <std::size_t N>
Place place(Class elf_class, const std::array<FieldPlaces, N>& table, auto field) {
  const FieldPlaces& places = table.at(static_cast<std::size_t>(field));
  return elf_class == Class::elf32 ? places.elf32 : places.elf64;
}

// Writes the low `width` bytes of the value, lowest first, and drops any higher bits: 0x1234 in a
// two-byte field becomes 34 12. This truncation is how ELF32 files get 32-bit addresses from
// 64-bit descriptions.
void put(std::span<std::uint8_t> bytes, std::uint64_t at, Place place, std::uint64_t value) {
  // The first test keeps `bytes.size() - at` from wrapping when `at` is past the end.
  if (at > bytes.size() || place.offset + place.width > bytes.size() - at) {
    throw std::out_of_range("field outside the written object");
  }
  for (std::size_t i = 0; i < place.width; ++i) {
    bytes[at + place.offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
  }
}

// A record of `size` bytes whose fields are filled one at a time.
class Record {
 public:
  // Zero-filled, so fields that are not set, such as a symbol's `other` or a section's `addr`, are
  // written as 0.
  Record(Class elf_class, std::size_t size) : class_(elf_class), bytes_(size, 0) {}

  template <std::size_t N>
  Record& set(const std::array<FieldPlaces, N>& table, auto field, std::uint64_t value) {
    put(bytes_, 0, place(class_, table, field), value);
    return *this;
  }
  void append_to(std::vector<std::uint8_t>& out) const {
    out.insert(out.end(), bytes_.begin(), bytes_.end());
  }

 private:
  Class class_;
  std::vector<std::uint8_t> bytes_;
};

// Zero-terminated strings addressed by byte offset. The initial zero byte makes offset 0 the empty
// name, so adding `ab` first returns 1 and the next string starts at 4. Equal strings are stored
// again, not shared.
class StringTable {
 public:
  std::uint32_t add(const std::string& text) {
    const auto at = static_cast<std::uint32_t>(bytes_.size());
    bytes_.insert(bytes_.end(), text.begin(), text.end());
    bytes_.push_back(0);
    return at;
  }
  [[nodiscard]] const std::vector<std::uint8_t>& bytes() const { return bytes_; }

 private:
  std::vector<std::uint8_t> bytes_{0};
};

bool is_relocation(const Section& section) {
  return section.type == SHT_REL || section.type == SHT_RELA;
}

bool is_crel(const Section& section) { return section.type == sht_crel; }

// Encodes REL or RELA entries. The symbol sits above the type in `info`: symbol 3 with type 2 is
// 0x302 in ELF32 and 0x300000002 in ELF64. A REL record has no addend field, so the entry's addend
// is not written anywhere; a REL addend has to be in the target section's bytes already.
std::vector<std::uint8_t> relocation_bytes(Class elf_class, const Section& section) {
  const bool rela = section.type == SHT_RELA;
  const Sizes& size = sizes(elf_class);
  std::vector<std::uint8_t> out;
  for (const Relocation& entry : section.relocations) {
    const std::uint64_t info = elf_class == Class::elf32
                                   ? (std::uint64_t{entry.symbol} << 8) | (entry.type & 0xFFU)
                                   : (std::uint64_t{entry.symbol} << 32) | entry.type;
    Record record(elf_class, rela ? size.rela : size.rel);
    record.set(relocation_fields, RelocationField::offset, entry.offset)
        .set(relocation_fields, RelocationField::info, info);
    if (rela) {
      record.set(relocation_fields, RelocationField::addend,
                 static_cast<std::uint64_t>(entry.addend));
    }
    record.append_to(out);
  }
  return out;
}

// The flag word comes first in a group section, followed by the member section indexes.
std::vector<std::uint32_t> group_words(const Section& section) {
  std::vector<std::uint32_t> words{section.group_flags};
  words.insert(words.end(), section.group_members.begin(), section.group_members.end());
  return words;
}

// Values from SHN_LORESERVE up, such as SHN_ABS and SHN_COMMON, are meanings rather than header
// indexes and must stay in the symbol record itself.
bool in_numbered_section(const Symbol& symbol) {
  return symbol.section != SHN_UNDEF && symbol.section < SHN_LORESERVE;
}

// A header held in native form together with its contents; the file offset is added only at layout
// time.
struct SectionHeader {
  std::uint32_t name = 0;
  std::uint32_t type = SHT_NULL;
  std::uint64_t flags = 0;
  std::uint64_t size = 0;
  std::uint32_t link = 0;
  std::uint32_t info = 0;
  std::uint64_t addralign = 0;
  std::uint64_t entsize = 0;
  std::vector<std::uint8_t> bytes;
};

// The alignment must not be zero. With 8, 65 becomes 72 and 64 stays 64.
std::uint64_t align_up(std::uint64_t offset, std::uint64_t alignment) {
  return (offset + alignment - 1) / alignment * alignment;
}

}  // namespace

Written write(const Object& object) {
  const Class elf_class = object.elf_class;
  const Sizes& size = sizes(elf_class);
  const auto user_sections = static_cast<std::uint32_t>(object.sections.size());

  Written written;
  written.elf_class = elf_class;
  written.symtab = object.symtab_index();
  written.strtab = user_sections + 2;
  written.shstrtab = user_sections + 3;
  const std::uint32_t symtab_shndx = user_sections + 4;
  const std::uint32_t section_count = user_sections + (object.symbol_section_table ? 5 : 4);

  written.entry_sizes.assign(section_count, 0);
  StringTable names;
  StringTable strings;
  std::vector<SectionHeader> headers(section_count);
  for (std::uint32_t i = 0; i < user_sections; ++i) {
    const Section& section = object.sections[i];
    SectionHeader& header = headers[i + 1];
    header.name = names.add(section.name);
    header.type = section.type;
    header.flags = section.flags;
    header.addralign = section.addralign;
    header.info = section.target;
    if (is_crel(section)) {
      header.bytes = section.bytes.empty()
                         ? crel_bytes(elf_class, section.relocations, section.crel_addends)
                         : section.bytes;
      header.link = written.symtab;
      header.entsize = 1;
      written.entry_sizes[i + 1] = 1;
      header.flags |= SHF_INFO_LINK;
    } else if (is_relocation(section)) {
      header.bytes = relocation_bytes(elf_class, section);
      header.link = written.symtab;
      header.info = section.target;
      header.entsize = section.type == SHT_RELA ? size.rela : size.rel;
      written.entry_sizes[i + 1] = header.entsize;
      header.flags |= SHF_INFO_LINK;
    } else if (section.type == SHT_GROUP) {
      for (const std::uint32_t word : group_words(section)) {
        for (unsigned byte = 0; byte < 4; ++byte) {
          header.bytes.push_back(static_cast<std::uint8_t>(word >> (8 * byte)));
        }
      }
      header.link = written.symtab;
      header.entsize = 4;
      written.entry_sizes[i + 1] = 4;
    } else {
      header.bytes = section.bytes;
      header.entsize = section.entsize;
      written.entry_sizes[i + 1] = section.entsize;
    }
    header.size = section.type == SHT_NOBITS ? section.nobits_size : header.bytes.size();
  }

  std::vector<std::uint8_t> symbols(size.symbol, 0);
  std::vector<std::uint8_t> symbol_sections(4, 0);
  std::uint32_t first_global = 1;
  bool locals_run = true;
  for (const Symbol& symbol : object.symbols) {
    const bool escaped = object.symbol_section_table && in_numbered_section(symbol);
    Record record(elf_class, size.symbol);
    record.set(symbol_fields, SymbolField::name, symbol.name.empty() ? 0 : strings.add(symbol.name))
        .set(symbol_fields, SymbolField::info,
             static_cast<std::uint64_t>((symbol.binding << 4) | (symbol.type & 0xF)))
        .set(symbol_fields, SymbolField::shndx, escaped ? SHN_XINDEX : symbol.section)
        .set(symbol_fields, SymbolField::value, symbol.value)
        .set(symbol_fields, SymbolField::size, symbol.size);
    record.append_to(symbols);
    const std::uint32_t real_section = escaped ? symbol.section : 0;
    for (unsigned i = 0; i < 4; ++i) {
      symbol_sections.push_back(static_cast<std::uint8_t>(real_section >> (8 * i)));
    }
    locals_run = locals_run && symbol.binding == STB_LOCAL;
    if (locals_run) ++first_global;
  }

  SectionHeader& symtab = headers[written.symtab];
  symtab.name = names.add(".symtab");
  symtab.type = SHT_SYMTAB;
  symtab.link = written.strtab;
  symtab.info = first_global;
  symtab.addralign = 8;
  symtab.entsize = size.symbol;
  written.entry_sizes[written.symtab] = size.symbol;
  symtab.bytes = std::move(symbols);

  SectionHeader& strtab = headers[written.strtab];
  strtab.name = names.add(".strtab");
  strtab.type = SHT_STRTAB;
  strtab.addralign = 1;
  strtab.bytes = strings.bytes();

  if (object.symbol_section_table) {
    SectionHeader& shndx = headers[symtab_shndx];
    shndx.name = names.add(".symtab_shndx");
    shndx.type = SHT_SYMTAB_SHNDX;
    shndx.link = written.symtab;
    shndx.addralign = 4;
    shndx.entsize = 4;
    shndx.bytes = std::move(symbol_sections);
  }

  SectionHeader& shstrtab = headers[written.shstrtab];
  shstrtab.name = names.add(".shstrtab");
  shstrtab.type = SHT_STRTAB;
  shstrtab.addralign = 1;
  shstrtab.bytes = names.bytes();
  for (SectionHeader& header : headers) {
    if (header.type != SHT_NOBITS && header.type != SHT_NULL) header.size = header.bytes.size();
  }

  std::vector<std::uint8_t>& out = written.bytes;
  out.assign(size.header, 0);
  written.contents.assign(section_count, 0);
  for (std::uint32_t i = 1; i < section_count; ++i) {
    out.resize(align_up(out.size(), 8), 0);
    written.contents[i] = out.size();
    out.insert(out.end(), headers[i].bytes.begin(), headers[i].bytes.end());
  }
  out.resize(align_up(out.size(), 8), 0);
  written.section_headers = out.size();
  for (std::uint32_t i = 0; i < section_count; ++i) {
    const SectionHeader& header = headers[i];
    Record record(elf_class, size.section);
    record.set(section_fields, SectionField::name, header.name)
        .set(section_fields, SectionField::type, header.type)
        .set(section_fields, SectionField::flags, header.flags)
        .set(section_fields, SectionField::offset, written.contents[i])
        .set(section_fields, SectionField::size, header.size)
        .set(section_fields, SectionField::link, header.link)
        .set(section_fields, SectionField::info, header.info)
        .set(section_fields, SectionField::addralign, header.addralign)
        .set(section_fields, SectionField::entsize, header.entsize);
    if (i == 0 && object.extended_numbering) {
      record.set(section_fields, SectionField::size, section_count)
          .set(section_fields, SectionField::link, written.shstrtab);
    }
    record.append_to(out);
  }

  static constexpr std::array<std::uint8_t, 4> magic{ELFMAG0, ELFMAG1, ELFMAG2, ELFMAG3};
  std::ranges::copy(magic, out.begin());
  set(written, HeaderField::ident_class, elf_class == Class::elf32 ? ELFCLASS32 : ELFCLASS64);
  set(written, HeaderField::ident_data, ELFDATA2LSB);
  set(written, HeaderField::ident_version, EV_CURRENT);
  set(written, HeaderField::type, object.type);
  set(written, HeaderField::machine, object.machine);
  set(written, HeaderField::version, EV_CURRENT);
  set(written, HeaderField::shoff, written.section_headers);
  set(written, HeaderField::ehsize, size.header);
  set(written, HeaderField::shentsize, size.section);
  set(written, HeaderField::shnum, object.extended_numbering ? 0 : section_count);
  set(written, HeaderField::shstrndx, object.extended_numbering ? SHN_XINDEX : written.shstrtab);
  return written;
}

// Seven bits per byte, lowest first, with the top bit set on all but the last: 300 becomes AC 02.
// The loop runs at least once, so 0 still takes one byte.
void append_uleb128(std::vector<std::uint8_t>& out, std::uint64_t value) {
  do {
    const auto low = static_cast<std::uint8_t>(value & 0x7FU);
    value >>= 7;
    out.push_back(value == 0 ? low : low | 0x80U);
  } while (value != 0);
}

void append_sleb128(std::vector<std::uint8_t>& out, std::int64_t value) {
  for (;;) {
    const auto low = static_cast<std::uint8_t>(static_cast<std::uint64_t>(value) & 0x7FU);
    value >>= 7;  // arithmetic: C++20 defines it
    // Stops once the remaining bits merely repeat bit 6, which a reader extends as the sign. So -2
    // is the single byte 7E, while 64 needs C0 00 because 40 alone would read as -64.
    const bool done = (value == 0 && (low & 0x40U) == 0) || (value == -1 && (low & 0x40U) != 0);
    out.push_back(done ? low : low | 0x80U);
    if (done) return;
  }
}

// Encodes entries as a CREL stream: a header with count, addend flag and offset shift, then for
// each entry its differences from the previous one, starting from zeros. Symbol, type and addend
// are written only when they change, as flagged in the entry's first byte.
std::vector<std::uint8_t> crel_bytes(Class elf_class, const std::vector<Relocation>& entries,
                                     bool addends) {
  const bool is32 = elf_class == Class::elf32;
  const std::uint64_t mask = is32 ? 0xFFFFFFFFU : ~std::uint64_t{0};
  // The 8 caps the shift at 3, the most that the header's two bits can hold, and keeps the count
  // defined when there are no entries. Offsets 0x10 and 0x24 give 0x3C, hence a shift of 2.
  std::uint64_t offsets = 8;
  for (const Relocation& entry : entries) offsets |= entry.offset;
  const auto shift = static_cast<unsigned>(std::countr_zero(offsets & mask));
  // Bit 7 marks a continued offset, so the first byte keeps 4 offset bits with addends and 5
  // without.
  const unsigned flag_bits = addends ? 3 : 2;
  const unsigned first_byte_bits = 7 - flag_bits;

  std::vector<std::uint8_t> out;
  append_uleb128(out, (std::uint64_t{entries.size()} << 3) | (addends ? 4U : 0U) | shift);
  std::uint64_t offset = 0;
  std::uint64_t addend = 0;
  std::uint32_t symbol = 0;
  std::uint32_t type = 0;
  for (const Relocation& entry : entries) {
    // The subtraction wraps within the class's address width, so offsets may also decrease. The
    // shift loses nothing, as every offset is a multiple of 1 << shift.
    const std::uint64_t delta = ((entry.offset - offset) & mask) >> shift;
    const std::uint64_t entry_addend = static_cast<std::uint64_t>(entry.addend) & mask;
    const bool new_symbol = entry.symbol != symbol;
    const bool new_type = entry.type != type;
    const bool new_addend = addends && entry_addend != addend;
    // With addends, a delta of 0x25 puts its low bits 5 here as 0x28 and leaves 2 for the ULEB128
    // that follows; a new symbol alone then makes the byte 0xA9.
    auto first = static_cast<std::uint8_t>((delta & ((1U << first_byte_bits) - 1)) << flag_bits);
    first |= (new_symbol ? 1U : 0U) | (new_type ? 2U : 0U) | (new_addend ? 4U : 0U);
    const std::uint64_t rest = delta >> first_byte_bits;
    out.push_back(rest != 0 ? first | 0x80U : first);
    if (rest != 0) append_uleb128(out, rest);
    // The unsigned difference wraps and the cast makes it signed: going from symbol 5 to 3 writes
    // -2.
    if (new_symbol) append_sleb128(out, static_cast<std::int32_t>(entry.symbol - symbol));
    if (new_type) append_sleb128(out, static_cast<std::int32_t>(entry.type - type));
    if (new_addend) {
      const std::uint64_t step = (entry_addend - addend) & mask;
      // ELF32 steps are sign-extended from 32 bits, so a step of 0xFFFFFFFC is written as -4 in
      // one byte, 7C.
      append_sleb128(out, is32 ? static_cast<std::int32_t>(static_cast<std::uint32_t>(step))
                               : static_cast<std::int64_t>(step));
    }
    offset = entry.offset & mask;
    addend = entry_addend;
    symbol = entry.symbol;
    type = entry.type;
  }
  return out;
}

// Overwrites one field in the finished bytes and adjusts nothing that depends on it. Like the
// other setters, it throws std::out_of_range if the field would fall outside the file.
void set(Written& object, HeaderField field, std::uint64_t value) {
  put(object.bytes, 0, place(object.elf_class, header_fields, field), value);
}

// Takes a header index, so 0 is the null header and the first described section is 1.
void set(Written& object, std::size_t section, SectionField field, std::uint64_t value) {
  const std::uint64_t at = object.section_headers + (section * sizes(object.elf_class).section);
  put(object.bytes, at, place(object.elf_class, section_fields, field), value);
}

// Symbol 0 is the null entry, so the first described symbol is 1.
void set_symbol(Written& object, std::size_t symbol, SymbolField field, std::uint64_t value) {
  const std::uint64_t at =
      object.contents.at(object.symtab) + (symbol * object.entry_sizes.at(object.symtab));
  put(object.bytes, at, place(object.elf_class, symbol_fields, field), value);
}

// Meant for REL and RELA sections, whose entry size write() recorded; entries count from 0. The
// addend field needs RELA: in an 8-byte ELF32 REL record its offset 8 is already the next entry.
void set_relocation(Written& object, std::size_t section, std::size_t entry, RelocationField field,
                    std::uint64_t value) {
  const std::uint64_t at = object.contents.at(section) + (entry * object.entry_sizes.at(section));
  put(object.bytes, at, place(object.elf_class, relocation_fields, field), value);
}

}  // namespace elf_writer
