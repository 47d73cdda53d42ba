// The ELF executable writer: the layout is chosen beforehand (executable_layout); the headers and
// tables are written here, little-endian, and the sections' bytes stay where they lie.
#include <elf.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <string_view>

#include "image/build_id_sum.hpp"
#include "image/executable_layout.hpp"
#include "qorm_elf/image.hpp"

namespace qorm_elf {
namespace {

using executable_layout::allocated;
using executable_layout::Layout;
using executable_layout::no_bits;
using executable_layout::Segment;
using executable_layout::table_sections;

// Names in a string table: the empty name at offset 0, each other name once per use.
class StringTable {
 public:
  // Stores the name with a closing NUL and returns the offset where it starts: added first, "main"
  // gets 1 and the next name gets 6. An empty name shares offset 0.
  std::uint32_t add(std::string_view name) {
    if (name.empty()) return 0;
    const auto offset = static_cast<std::uint32_t>(text_.size());
    text_.append(name);
    text_.push_back('\0');
    return offset;
  }
  [[nodiscard]] const std::string& text() const { return text_; }

 private:
  // The braces make a string of one NUL character, so the size starts at 1 and no added name is
  // given offset 0.
  std::string text_{'\0'};
};

// Little-endian fields written one after another into a buffer, from a starting offset; an
// address-sized field is 8 bytes in ELF64 and 4 in ELF32.
class Fields {
 public:
  // Writes are not checked against the span's length, so the caller must size it for everything it
  // writes.
  Fields(std::span<std::uint8_t> out, bool is64) : out_(out), is64_(is64) {}
  // Offsets count from the start of the span, not of the file.
  void at(std::size_t offset) { next_ = offset; }
  void u8(std::uint8_t value) { put(value, 1); }
  void u16(std::uint16_t value) { put(value, 2); }
  void u32(std::uint32_t value) { put(value, 4); }
  void u64(std::uint64_t value) { put(value, 8); }
  // In ELF32 only the low 32 bits are written.
  void word(std::uint64_t value) { put(value, is64_ ? 8 : 4); }
  void bytes(std::string_view text) {
    std::memcpy(out_.data() + next_, text.data(), text.size());
    next_ += text.size();
  }

 private:
  // Bytes are taken by shifting, so the output is little-endian on any host: 0x1234 with a width
  // of 2 becomes 34 12. The position then moves on by the width, which lets callers write fields
  // in sequence.
  void put(std::uint64_t value, std::size_t width) {
    std::array<std::uint8_t, 8> raw{};
    for (std::size_t i = 0; i < width; ++i) raw[i] = static_cast<std::uint8_t>(value >> (8 * i));
    std::memcpy(out_.data() + next_, raw.data(), width);
    next_ += width;
  }

  std::span<std::uint8_t> out_;
  bool is64_;
  std::size_t next_ = 0;
};

// The sizes of the class's headers and entries.
struct Sizes {
  std::size_t header;
  std::size_t program_header;
  std::size_t section_header;
  std::size_t symbol;

  static Sizes of(bool is64) {
    if (is64) {
      return {.header = sizeof(Elf64_Ehdr),
              .program_header = sizeof(Elf64_Phdr),
              .section_header = sizeof(Elf64_Shdr),
              .symbol = sizeof(Elf64_Sym)};
    }
    return {.header = sizeof(Elf32_Ehdr),
            .program_header = sizeof(Elf32_Phdr),
            .section_header = sizeof(Elf32_Shdr),
            .symbol = sizeof(Elf32_Sym)};
  }
};

// The names of the symbols and of the sections, with where each sits in its table.
struct Tables {
  StringTable names;                             // .strtab
  StringTable section_names;                     // .shstrtab
  std::vector<std::uint32_t> name_offsets;       // of each section, then of the three tables
  // These point into the executable, which must therefore outlive the tables.
  std::vector<const ExecutableSymbol*> symbols;  // in the table's order: locals first
  std::vector<std::uint32_t> symbol_names;
  std::size_t locals = 0;  // one past the last local symbol
};

// Orders the symbols and gathers the names before the layout is made, since the layout needs the
// tables' sizes. Two passes put local symbols ahead of the others, as ELF requires, and keep the
// given order within each group: global a, local b and local c become b, c, a.
[[nodiscard]] Tables tables_of(const Executable& executable) {
  Tables tables;
  // Counts the null symbol at index 0, so two local symbols make this 3.
  tables.locals = 1;
  for (const bool local_pass : {true, false}) {
    for (const ExecutableSymbol& symbol : executable.symbols) {
      if ((symbol.binding == STB_LOCAL) != local_pass) continue;
      tables.symbols.push_back(&symbol);
      tables.symbol_names.push_back(tables.names.add(symbol.name));
    }
    if (local_pass) tables.locals += tables.symbols.size();
  }
  tables.name_offsets.reserve(executable.sections.size() + table_sections);
  for (const ExecutableSection& section : executable.sections) {
    tables.name_offsets.push_back(tables.section_names.add(section.name));
  }
  // write_tables finds these names at count, count + 1 and count + 2, so this order must match
  // that of the headers there.
  for (const char* table : {".symtab", ".strtab", ".shstrtab"}) {
    tables.name_offsets.push_back(tables.section_names.add(table));
  }
  return tables;
}

// Leaves the position just past the ELF header, where write_program_headers goes on; the fields
// must keep the ELF header's order and widths.
void write_header(Fields& out, const Executable& executable, const Layout& layout,
                  const Sizes& sizes) {
  std::array<char, EI_NIDENT> ident{};
  std::memcpy(ident.data(), ELFMAG, SELFMAG);
  ident[EI_CLASS] = executable.is64 ? ELFCLASS64 : ELFCLASS32;
  ident[EI_DATA] = ELFDATA2LSB;
  ident[EI_VERSION] = EV_CURRENT;
  out.at(0);
  out.bytes({ident.data(), ident.size()});
  out.u16(ET_EXEC);
  out.u16(executable.machine);
  out.u32(EV_CURRENT);
  out.word(executable.entry);
  out.word(layout.segments.empty() ? 0 : sizes.header);  // the program headers follow
  out.word(layout.headers_offset);
  out.u32(0);  // e_flags
  out.u16(static_cast<std::uint16_t>(sizes.header));
  // As libelf writes it: no entry size without program headers.
  out.u16(static_cast<std::uint16_t>(layout.segments.empty() ? 0 : sizes.program_header));
  out.u16(static_cast<std::uint16_t>(layout.segments.size()));
  out.u16(static_cast<std::uint16_t>(sizes.section_header));
  out.u16(static_cast<std::uint16_t>(executable.sections.size() + table_sections));
  // Index 0 is the null header and the n sections take 1 to n, so .symtab, .strtab and .shstrtab
  // are n + 1, n + 2 and n + 3; with two sections this is 5.
  out.u16(static_cast<std::uint16_t>(executable.sections.size() + 3));  // .shstrtab
}

// Must run right after write_header on the same Fields, as it sets no position of its own. A
// segment's addresses are those of its first section; its sizes and file offset come from the
// layout.
void write_program_headers(Fields& out, const Executable& executable, const Layout& layout) {
  for (const Segment& segment : layout.segments) {
    const ExecutableSection& first = executable.sections[segment.first];
    out.u32(PT_LOAD);
    // The flags are the second field in ELF64 but the second to last in ELF32, so just one of the
    // two writes happens.
    if (executable.is64) out.u32(segment.flags);
    out.word(segment.offset);
    out.word(first.address);
    out.word(first.load_address);
    out.word(segment.file_size);
    out.word(segment.memory_size);
    if (!executable.is64) out.u32(segment.flags);
    out.word(segment.alignment);
  }
}

// One form for both classes: the fields written with word() shrink to 4 bytes in ELF32. Left at
// its defaults, it is the null header that starts the table.
struct SectionHeader {
  std::uint32_t name = 0;
  std::uint32_t type = 0;
  std::uint64_t flags = 0;
  std::uint64_t address = 0;
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
  std::uint32_t link = 0;
  std::uint32_t info = 0;
  std::uint64_t alignment = 0;
  std::uint64_t entry_size = 0;
};

void write_section_header(Fields& out, const SectionHeader& header) {
  out.u32(header.name);
  out.u32(header.type);
  out.word(header.flags);
  out.word(header.address);
  out.word(header.offset);
  out.word(header.size);
  out.u32(header.link);
  out.u32(header.info);
  out.word(header.alignment);
  out.word(header.entry_size);
}

void write_symbols(Fields& out, const Executable& executable, const Tables& tables) {
  out.at(Sizes::of(executable.is64).symbol);  // after the null symbol, all zeros
  for (std::size_t i = 0; i < tables.symbols.size(); ++i) {
    const ExecutableSymbol& symbol = *tables.symbols[i];
    // The binding takes the high four bits and the type the low four: a global function, 1 and 2,
    // gives 0x12.
    const auto info = static_cast<std::uint8_t>((symbol.binding << 4) | symbol.type);
    // Section numbers in the file are one higher than in executable.sections because of the null
    // header; a symbol without a section is marked absolute.
    const auto index =
        symbol.section ? static_cast<std::uint16_t>(*symbol.section + 1) : std::uint16_t{SHN_ABS};
    out.u32(tables.symbol_names[i]);
    // ELF64 puts info, the zero byte and the section index ahead of value and size, ELF32 after
    // them.
    if (executable.is64) {
      out.u8(info);
      out.u8(0);
      out.u16(index);
      out.u64(symbol.value);
      out.u64(symbol.size);
    } else {
      out.u32(static_cast<std::uint32_t>(symbol.value));
      out.u32(static_cast<std::uint32_t>(symbol.size));
      out.u8(info);
      out.u8(0);
      out.u16(index);
    }
  }
}

// The symbol table, the two string tables and the section headers, which the layout puts last
// in the file, from its symbols_offset on.
void write_tables(std::span<std::uint8_t> tail, const Executable& executable, const Layout& layout,
                  const Tables& tables, const Sizes& sizes) {
  // tail begins at symbols_offset in the file, so subtracting start turns the layout's file
  // offsets into positions within it.
  const std::uint64_t start = layout.symbols_offset;
  Fields symbols(tail, executable.is64);
  write_symbols(symbols, executable, tables);
  Fields out(tail, executable.is64);
  out.at(layout.names_offset - start);
  out.bytes(tables.names.text());
  out.at(layout.section_names_offset - start);
  out.bytes(tables.section_names.text());
  out.at(layout.headers_offset - start);
  write_section_header(out, {});
  const std::size_t count = executable.sections.size();
  for (std::size_t index = 0; index < count; ++index) {
    const ExecutableSection& section = executable.sections[index];
    write_section_header(out, {.name = tables.name_offsets[index],
                               .type = section.type,
                               .flags = section.flags,
                               .address = allocated(section) ? section.address : 0,
                               .offset = layout.section_offsets[index],
                               .size = section.size,
                               .link = 0,
                               .info = 0,
                               .alignment = section.alignment,
                               .entry_size = section.entry_size});
  }
  const std::uint64_t word = executable.is64 ? 8 : 4;
  // The size counts the null symbol too. The info field is one past the last local symbol, which
  // tells readers where the other symbols begin.
  write_section_header(out, {.name = tables.name_offsets[count],
                             .type = SHT_SYMTAB,
                             .flags = 0,
                             .address = 0,
                             .offset = layout.symbols_offset,
                             .size = (tables.symbols.size() + 1) * sizes.symbol,
                             .link = static_cast<std::uint32_t>(count + 2),  // .strtab
                             .info = static_cast<std::uint32_t>(tables.locals),
                             .alignment = word,
                             .entry_size = sizes.symbol});
  // Each size includes the NUL at offset 0, so a table without names still has 1 byte.
  for (const std::size_t table : {std::size_t{1}, std::size_t{2}}) {
    const bool names = table == 1;  // .strtab, then .shstrtab
    write_section_header(out, {.name = tables.name_offsets[count + table],
                               .type = SHT_STRTAB,
                               .flags = 0,
                               .address = 0,
                               .offset = names ? layout.names_offset : layout.section_names_offset,
                               .size = (names ? tables.names : tables.section_names).text().size(),
                               .link = 0,
                               .info = 0,
                               .alignment = 1,
                               .entry_size = 0});
  }
}

// The build ID note whose section's copy takes the sum of the file: of the sha1 or md5 style.
const ExecutableBuildId* summed_note(const Executable& executable) {
  const auto& note = executable.build_id;
  if (!note || (note->style != BuildId::Style::sha1 && note->style != BuildId::Style::md5)) {
    return nullptr;
  }
  return &*note;
}

}  // namespace

// Builds the file as pieces in a fixed order of steps: the tables' sizes feed the layout, the
// layout gives the offsets that the headers hold, and the sum reads the finished headers. Section
// contents are referred to, not copied, apart from a summed note's section, so their storage must
// outlive the returned image.
std::expected<FileImage, ElfError> executable_file(const Executable& executable) {
  if (auto checked = executable_layout::check(executable); !checked) {
    return std::unexpected(checked.error());
  }
  const Sizes sizes = Sizes::of(executable.is64);
  const Tables tables = tables_of(executable);
  const auto layout =
      executable_layout::lay_out(executable, (tables.symbols.size() + 1) * sizes.symbol,
                                 tables.names.text().size(), tables.section_names.text().size());
  if (!layout) return std::unexpected(layout.error());

  // The headers at the start, then the tables at the end: the file's own bytes.
  const std::size_t head = sizes.header + (layout->segments.size() * sizes.program_header);
  // With two segments in ELF64, head is 64 + 2 * 56 = 176 bytes; tail runs from the symbol table
  // to the end of the file.
  const auto tail = static_cast<std::size_t>(layout->file_size - layout->symbols_offset);
  // A sum of the file goes into a copy of its note's section, after the headers and tables.
  const ExecutableBuildId* const summed = summed_note(executable);
  const std::size_t copied =
      summed != nullptr ? static_cast<std::size_t>(executable.sections[summed->section].size) : 0;
  // owned gets its full size here and must not grow later, or the spans and pieces taken from it
  // would dangle. Moving the image out keeps the vector's buffer, so they stay valid. Its initial
  // zeros supply the null symbol and any padding between the tables.
  FileImage file{.size = layout->file_size,
                 .fill = 0,
                 .pieces = {},
                 .owned = std::vector<std::uint8_t>(head + tail + copied)};
  const std::span<std::uint8_t> owned(file.owned);
  Fields header(owned, executable.is64);
  write_header(header, executable, *layout, sizes);
  write_program_headers(header, executable, *layout);
  write_tables(owned.subspan(head, tail), executable, *layout, tables, sizes);
  const std::span<std::uint8_t> note_section = owned.subspan(head + tail);
  // Has to come after the headers and tables are written, since the sum reads them. Everything
  // from headers_offset to the end of tail is passed as section headers, so they must stay last.
  if (summed != nullptr) {
    std::ranges::copy(executable.sections[summed->section].bytes, note_section.begin());
    build_id_sum::write(
        executable, *summed,
        {.head = owned.first(head),
         .section_headers = owned.subspan(head, tail)
                                .subspan(static_cast<std::size_t>(layout->headers_offset -
                                                                  layout->symbols_offset)),
         .note_section = note_section});
  }

  file.pieces.push_back({.offset = 0, .bytes = owned.first(head)});
  for (std::size_t index = 0; index < executable.sections.size(); ++index) {
    const ExecutableSection& section = executable.sections[index];
    if (!no_bits(section) && !section.bytes.empty()) {
      // A summed note's section is replaced by its copy at the same offset; the caller's bytes
      // keep the note as it came.
      file.pieces.push_back(
          {.offset = layout->section_offsets[index],
           .bytes = summed != nullptr && summed->section == index ? note_section : section.bytes});
    }
  }
  file.pieces.push_back({.offset = layout->symbols_offset, .bytes = owned.subspan(head, tail)});
  // The pieces were gathered in section order; this puts them in file order.
  std::ranges::sort(file.pieces, {}, &FilePiece::offset);
  return file;
}

std::expected<std::vector<std::uint8_t>, ElfError> write_executable(const Executable& executable) {
  auto file = executable_file(executable);
  if (!file) return std::unexpected(file.error());
  return file->bytes();
}

}  // namespace qorm_elf
