// The ELF executable writer: the file's layout is chosen here (segments, offsets, tables) and
// libelf writes it, into an anonymous memory file whose bytes are then read back.
#include <elf.h>
#include <gelf.h>
#include <libelf.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>

#include "qorm_elf/image.hpp"

namespace qorm_elf {
namespace {

// Header entries beyond the caller's sections: the null section, .symtab, .strtab, .shstrtab.
constexpr std::size_t table_sections = 4;
// Every section index must stay below SHN_LORESERVE; extended numbering is not written.
constexpr std::size_t most_sections = SHN_LORESERVE - table_sections;
constexpr std::uint64_t elf32_end = std::uint64_t{1} << 32;
// Zeros that alignment may put between the parts of the file; beyond this the file is refused
// rather than written (an alignment of 2^40 would otherwise ask for a terabyte).
constexpr std::uint64_t padding_limit = std::uint64_t{1} << 30;

[[nodiscard]] ElfError refused(std::string message) { return Tool{std::move(message)}; }

[[nodiscard]] std::string hex(std::uint64_t value) {
  std::array<char, 16> digits{};
  const auto end = std::to_chars(digits.begin(), digits.end(), value, 16).ptr;
  return "0x" + std::string(digits.begin(), end);
}

[[nodiscard]] bool allocated(const ExecutableSection& section) {
  return (section.flags & SHF_ALLOC) != 0;
}
[[nodiscard]] bool no_bits(const ExecutableSection& section) { return section.type == SHT_NOBITS; }
[[nodiscard]] std::uint64_t alignment_of(const ExecutableSection& section) {
  return std::max<std::uint64_t>(section.alignment, 1);
}
// The padding that takes `from` up to the next value congruent to `target` modulo `alignment`,
// a power of two.
[[nodiscard]] std::uint64_t padding(std::uint64_t from, std::uint64_t target,
                                    std::uint64_t alignment) {
  return (target - from) & (alignment - 1);
}

[[nodiscard]] std::expected<void, ElfError> check_section(const ExecutableSection& section,
                                                          bool is64) {
  const std::string& name = section.name;
  if (no_bits(section) && !section.bytes.empty()) {
    return std::unexpected(refused("section " + name + ": bytes given for SHT_NOBITS"));
  }
  if (!no_bits(section) && section.bytes.size() != section.size) {
    return std::unexpected(refused("section " + name + ": " + std::to_string(section.bytes.size()) +
                                   " bytes for a size of " + std::to_string(section.size)));
  }
  if ((section.alignment & (section.alignment - 1)) != 0) {
    return std::unexpected(refused("section " + name + ": alignment " +
                                   std::to_string(section.alignment) + " is not a power of two"));
  }
  if (!allocated(section)) {
    if (!is64 && section.size >= elf32_end) {
      return std::unexpected(refused("section " + name + " does not fit ELF32"));
    }
    return {};
  }
  const std::uint64_t last = UINT64_MAX - section.size;
  if (section.address > last || section.load_address > last) {
    return std::unexpected(refused("section " + name + " wraps past the end of the address space"));
  }
  if (!is64 &&
      (section.address + section.size > elf32_end ||
       section.load_address + section.size > elf32_end || section.alignment >= elf32_end)) {
    return std::unexpected(refused("section " + name + " does not fit ELF32"));
  }
  return {};
}

[[nodiscard]] std::expected<void, ElfError> check(const Executable& executable) {
  const std::size_t count = executable.sections.size();
  if (count > most_sections) {
    return std::unexpected(refused("too many sections: " + std::to_string(count) + " (at most " +
                                   std::to_string(most_sections) + ")"));
  }
  for (const ExecutableSection& section : executable.sections) {
    if (auto checked = check_section(section, executable.is64); !checked) return checked;
  }
  if (!executable.is64 && executable.entry >= elf32_end) {
    return std::unexpected(refused("entry " + hex(executable.entry) + " does not fit ELF32"));
  }
  for (const ExecutableSymbol& symbol : executable.symbols) {
    if (symbol.section && *symbol.section >= count) {
      return std::unexpected(refused("symbol " + symbol.name + ": section index " +
                                     std::to_string(*symbol.section) + " out of range"));
    }
    if (symbol.binding > 0xF || symbol.type > 0xF) {
      return std::unexpected(refused("symbol " + symbol.name + ": binding or type out of range"));
    }
    if (!executable.is64 && (symbol.value >= elf32_end || symbol.size >= elf32_end)) {
      return std::unexpected(refused("symbol " + symbol.name + " does not fit ELF32"));
    }
  }
  return {};
}

// One PT_LOAD: the sections [first, last] of the caller's list that have bytes in memory.
struct Segment {
  std::size_t first = 0;
  std::size_t last = 0;
  std::uint64_t offset = 0;
  std::uint64_t file_size = 0;
  std::uint64_t memory_size = 0;
  std::uint64_t alignment = 1;
  std::uint32_t flags = PF_R;
};

// Whether `next` continues the segment that ends with `last`: one region, one LMA - VMA
// difference, no bytes after SHT_NOBITS, and `next` where `last` ends, rounded up to its
// alignment. Both are allocated and checked not to wrap.
[[nodiscard]] bool continues(const ExecutableSection& last, const ExecutableSection& next) {
  if (next.region != last.region) return false;
  if (next.load_address - next.address != last.load_address - last.address) return false;
  if (no_bits(last) && !no_bits(next)) return false;
  const std::uint64_t end = last.address + last.size;
  const std::uint64_t gap = padding(end, 0, alignment_of(next));
  return gap <= UINT64_MAX - end && next.address == end + gap;
}

// Sections of size 0 take no memory and are in no segment; their headers still give their place.
[[nodiscard]] std::vector<Segment> segments_of(const std::vector<ExecutableSection>& sections) {
  std::vector<Segment> segments;
  for (std::size_t index = 0; index < sections.size(); ++index) {
    const ExecutableSection& section = sections[index];
    if (!allocated(section) || section.size == 0) continue;
    if (segments.empty() || !continues(sections[segments.back().last], section)) {
      segments.push_back({.first = index, .last = index});
    }
    Segment& segment = segments.back();
    segment.last = index;
    const std::uint64_t start = sections[segment.first].address;
    segment.memory_size = section.address + section.size - start;
    if (!no_bits(section)) segment.file_size = segment.memory_size;
    segment.alignment = std::max(segment.alignment, alignment_of(section));
    if ((section.flags & SHF_WRITE) != 0) segment.flags |= PF_W;
    if ((section.flags & SHF_EXECINSTR) != 0) segment.flags |= PF_X;
  }
  return segments;
}

// Names in a string table: the empty name at offset 0, each other name once per use.
class StringTable {
 public:
  std::uint32_t add(std::string_view name) {
    if (name.empty()) return 0;
    const auto offset = static_cast<std::uint32_t>(text_.size());
    text_.append(name);
    text_.push_back('\0');
    return offset;
  }
  [[nodiscard]] std::string& text() { return text_; }

 private:
  std::string text_{'\0'};
};

struct Layout {
  std::vector<Segment> segments;
  std::vector<std::uint64_t> section_offsets;  // one for each of the caller's sections
  std::uint64_t symbols_offset = 0;
  std::uint64_t symbols_size = 0;
  std::uint64_t names_offset = 0;          // .strtab
  std::uint64_t section_names_offset = 0;  // .shstrtab
  std::uint64_t headers_offset = 0;        // the section header table
  std::uint64_t file_size = 0;
};

// The file in order: ELF header, program headers, the segments' bytes, the other sections, the
// symbol table, its names, the section names and the section headers.
class Placer {
 public:
  explicit Placer(std::uint64_t start) : cursor_(start) {}
  // Takes the cursor up to the next offset congruent to `target` modulo `alignment`.
  [[nodiscard]] std::expected<std::uint64_t, ElfError> place(std::uint64_t target,
                                                             std::uint64_t alignment) {
    const std::uint64_t gap = padding(cursor_, target, alignment);
    if (gap > padding_limit - padded_) {
      return std::unexpected(refused("alignment padding beyond 1 GiB"));
    }
    padded_ += gap;
    cursor_ += gap;
    return cursor_;
  }
  void take(std::uint64_t size) { cursor_ += size; }
  [[nodiscard]] std::uint64_t cursor() const { return cursor_; }

 private:
  std::uint64_t cursor_;
  std::uint64_t padded_ = 0;
};

[[nodiscard]] std::expected<Layout, ElfError> lay_out(const Executable& executable,
                                                      std::uint64_t symbols_size,
                                                      std::uint64_t names_size,
                                                      std::uint64_t section_names_size) {
  const bool is64 = executable.is64;
  const std::uint64_t word = is64 ? 8 : 4;
  const std::vector<ExecutableSection>& sections = executable.sections;
  Layout layout{.segments = segments_of(sections),
                .section_offsets = std::vector<std::uint64_t>(sections.size()),
                .symbols_size = symbols_size};
  const std::uint64_t header_size = is64 ? sizeof(Elf64_Ehdr) : sizeof(Elf32_Ehdr);
  const std::uint64_t program_header_size = is64 ? sizeof(Elf64_Phdr) : sizeof(Elf32_Phdr);
  Placer placer(header_size + layout.segments.size() * program_header_size);

  std::vector<bool> in_segment(sections.size());
  for (Segment& segment : layout.segments) {
    const std::uint64_t start = sections[segment.first].address;
    auto offset = placer.place(start, segment.alignment);
    if (!offset) return std::unexpected(std::move(offset.error()));
    segment.offset = *offset;
    for (std::size_t index = segment.first; index <= segment.last; ++index) {
      if (!allocated(sections[index]) || sections[index].size == 0) continue;
      layout.section_offsets[index] = *offset + (sections[index].address - start);
      in_segment[index] = true;
    }
    placer.take(segment.file_size);
  }
  for (std::size_t index = 0; index < sections.size(); ++index) {
    if (in_segment[index]) continue;
    const ExecutableSection& section = sections[index];
    auto offset = placer.place(0, no_bits(section) ? 1 : alignment_of(section));
    if (!offset) return std::unexpected(std::move(offset.error()));
    layout.section_offsets[index] = *offset;
    if (!no_bits(section)) placer.take(section.size);
  }
  const std::pair<std::uint64_t*, std::uint64_t> tables[] = {
      {&layout.symbols_offset, symbols_size},
      {&layout.names_offset, names_size},
      {&layout.section_names_offset, section_names_size}};
  for (const auto& [offset, size] : tables) {
    auto placed = placer.place(0, word);
    if (!placed) return std::unexpected(std::move(placed.error()));
    *offset = *placed;
    placer.take(size);
  }
  auto headers = placer.place(0, word);
  if (!headers) return std::unexpected(std::move(headers.error()));
  layout.headers_offset = *headers;
  const std::uint64_t section_header_size = is64 ? sizeof(Elf64_Shdr) : sizeof(Elf32_Shdr);
  placer.take((sections.size() + table_sections) * section_header_size);
  layout.file_size = placer.cursor();
  if (!is64 && layout.file_size >= elf32_end) {
    return std::unexpected(refused("file too large for ELF32"));
  }
  return layout;
}

// The symbol table's entries in the class's own form: the null symbol, the locals, the others.
template <typename Sym>
[[nodiscard]] std::vector<Sym> symbol_entries(const Executable& executable, StringTable& names,
                                              std::size_t& locals) {
  std::vector<Sym> entries(1 + executable.symbols.size());
  std::size_t next = 1;
  for (const bool local_pass : {true, false}) {
    for (const ExecutableSymbol& symbol : executable.symbols) {
      if ((symbol.binding == STB_LOCAL) != local_pass) continue;
      Sym& entry = entries[next++];
      entry.st_name = names.add(symbol.name);
      entry.st_value = static_cast<decltype(entry.st_value)>(symbol.value);
      entry.st_size = static_cast<decltype(entry.st_size)>(symbol.size);
      entry.st_info = static_cast<unsigned char>((symbol.binding << 4) | symbol.type);
      entry.st_shndx = symbol.section ? static_cast<std::uint16_t>(*symbol.section + 1) : SHN_ABS;
    }
    if (local_pass) locals = next;
  }
  return entries;
}

struct ElfEnd {
  void operator()(Elf* elf) const { elf_end(elf); }
};
using ElfHandle = std::unique_ptr<Elf, ElfEnd>;

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd_ >= 0) close(fd_);
  }
  [[nodiscard]] int get() const { return fd_; }

 private:
  int fd_;
};

[[nodiscard]] ElfError libelf_failure() {
  return refused(std::string("libelf: ") + elf_errmsg(-1));
}

// Adds a section with one block of data (none when `bytes` is null) and the given header.
[[nodiscard]] bool add_section(Elf* elf, const GElf_Shdr& header, void* bytes, Elf_Type type,
                               std::uint64_t size, std::uint64_t alignment) {
  Elf_Scn* scn = elf_newscn(elf);
  if (scn == nullptr) return false;
  if (bytes != nullptr && size != 0) {
    Elf_Data* data = elf_newdata(scn);
    if (data == nullptr) return false;
    data->d_buf = bytes;
    data->d_type = type;
    data->d_size = size;
    data->d_off = 0;
    data->d_align = alignment;
    data->d_version = EV_CURRENT;
  }
  GElf_Shdr copy = header;
  return gelf_update_shdr(scn, &copy) != 0;
}

[[nodiscard]] GElf_Shdr table_header(std::uint32_t name, std::uint32_t type, std::uint64_t offset,
                                     std::uint64_t size, std::uint64_t alignment) {
  GElf_Shdr header{};
  header.sh_name = name;
  header.sh_type = type;
  header.sh_offset = offset;
  header.sh_size = size;
  header.sh_addralign = alignment;
  return header;
}

[[nodiscard]] std::expected<std::vector<std::uint8_t>, ElfError> read_back(int fd,
                                                                           std::uint64_t size) {
  std::vector<std::uint8_t> bytes(size);
  std::uint64_t done = 0;
  while (done < size) {
    const ssize_t got = pread(fd, bytes.data() + done, size - done, static_cast<off_t>(done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::unexpected(Io{std::error_code(errno, std::system_category())});
    if (got == 0) return std::unexpected(refused("libelf wrote a short file"));
    done += static_cast<std::uint64_t>(got);
  }
  return bytes;
}

}  // namespace

std::expected<std::vector<std::uint8_t>, ElfError> write_executable(const Executable& executable) {
  if (auto checked = check(executable); !checked) return std::unexpected(checked.error());
  const bool is64 = executable.is64;
  const std::size_t count = executable.sections.size();
  const auto symtab_index = static_cast<std::uint32_t>(count + 1);

  StringTable names;
  std::size_t locals = 0;
  std::vector<Elf64_Sym> symbols64;
  std::vector<Elf32_Sym> symbols32;
  if (is64) {
    symbols64 = symbol_entries<Elf64_Sym>(executable, names, locals);
  } else {
    symbols32 = symbol_entries<Elf32_Sym>(executable, names, locals);
  }
  void* symbols = is64 ? static_cast<void*>(symbols64.data()) : symbols32.data();
  const std::uint64_t symbols_size =
      is64 ? symbols64.size() * sizeof(Elf64_Sym) : symbols32.size() * sizeof(Elf32_Sym);
  StringTable section_names;
  std::vector<std::uint32_t> name_offsets;
  name_offsets.reserve(count + table_sections);
  for (const ExecutableSection& section : executable.sections) {
    name_offsets.push_back(section_names.add(section.name));
  }
  for (const char* table : {".symtab", ".strtab", ".shstrtab"}) {
    name_offsets.push_back(section_names.add(table));
  }

  auto layout = lay_out(executable, symbols_size, names.text().size(), section_names.text().size());
  if (!layout) return std::unexpected(std::move(layout.error()));

  static std::once_flag version_set;
  std::call_once(version_set, [] { elf_version(EV_CURRENT); });
  const Descriptor file(memfd_create("qorm-elf-executable", MFD_CLOEXEC));
  if (file.get() < 0) return std::unexpected(Io{std::error_code(errno, std::system_category())});
  const ElfHandle elf(elf_begin(file.get(), ELF_C_WRITE, nullptr));
  if (!elf || gelf_newehdr(elf.get(), is64 ? ELFCLASS64 : ELFCLASS32) == nullptr) {
    return std::unexpected(libelf_failure());
  }
  elf_flagelf(elf.get(), ELF_C_SET, ELF_F_LAYOUT);

  GElf_Ehdr header{};
  std::memcpy(header.e_ident, ELFMAG, SELFMAG);
  header.e_ident[EI_CLASS] = is64 ? ELFCLASS64 : ELFCLASS32;
  header.e_ident[EI_DATA] = ELFDATA2LSB;
  header.e_ident[EI_VERSION] = EV_CURRENT;
  header.e_type = ET_EXEC;
  header.e_machine = executable.machine;
  header.e_version = EV_CURRENT;
  header.e_entry = executable.entry;
  header.e_phoff = layout->segments.empty() ? 0 : (is64 ? sizeof(Elf64_Ehdr) : sizeof(Elf32_Ehdr));
  header.e_shoff = layout->headers_offset;
  header.e_shstrndx = static_cast<std::uint16_t>(count + 3);
  if (gelf_update_ehdr(elf.get(), &header) == 0) return std::unexpected(libelf_failure());

  if (!layout->segments.empty()) {
    if (gelf_newphdr(elf.get(), layout->segments.size()) == nullptr) {
      return std::unexpected(libelf_failure());
    }
    for (std::size_t index = 0; index < layout->segments.size(); ++index) {
      const Segment& segment = layout->segments[index];
      const ExecutableSection& first = executable.sections[segment.first];
      GElf_Phdr program{.p_type = PT_LOAD,
                        .p_flags = segment.flags,
                        .p_offset = segment.offset,
                        .p_vaddr = first.address,
                        .p_paddr = first.load_address,
                        .p_filesz = segment.file_size,
                        .p_memsz = segment.memory_size,
                        .p_align = segment.alignment};
      if (gelf_update_phdr(elf.get(), static_cast<int>(index), &program) == 0) {
        return std::unexpected(libelf_failure());
      }
    }
  }

  for (std::size_t index = 0; index < count; ++index) {
    const ExecutableSection& section = executable.sections[index];
    const GElf_Shdr section_header{.sh_name = name_offsets[index],
                                   .sh_type = section.type,
                                   .sh_flags = section.flags,
                                   .sh_addr = allocated(section) ? section.address : 0,
                                   .sh_offset = layout->section_offsets[index],
                                   .sh_size = section.size,
                                   .sh_link = 0,
                                   .sh_info = 0,
                                   .sh_addralign = section.alignment,
                                   .sh_entsize = 0};
    // libelf takes a writable pointer, but only reads the data of a file it writes.
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-const-cast)
    auto* bytes = const_cast<std::uint8_t*>(section.bytes.data());
    if (!add_section(elf.get(), section_header, no_bits(section) ? nullptr : bytes, ELF_T_BYTE,
                     section.size, 1)) {
      return std::unexpected(libelf_failure());
    }
  }
  const std::uint64_t word = is64 ? 8 : 4;
  GElf_Shdr symtab =
      table_header(name_offsets[count], SHT_SYMTAB, layout->symbols_offset, symbols_size, word);
  symtab.sh_link = symtab_index + 1;
  symtab.sh_info = static_cast<std::uint32_t>(locals);
  symtab.sh_entsize = is64 ? sizeof(Elf64_Sym) : sizeof(Elf32_Sym);
  const GElf_Shdr strtab = table_header(name_offsets[count + 1], SHT_STRTAB, layout->names_offset,
                                        names.text().size(), 1);
  const GElf_Shdr shstrtab =
      table_header(name_offsets[count + 2], SHT_STRTAB, layout->section_names_offset,
                   section_names.text().size(), 1);
  if (!add_section(elf.get(), symtab, symbols, ELF_T_SYM, symbols_size, word) ||
      !add_section(elf.get(), strtab, names.text().data(), ELF_T_BYTE, strtab.sh_size, 1) ||
      !add_section(elf.get(), shstrtab, section_names.text().data(), ELF_T_BYTE, shstrtab.sh_size,
                   1)) {
    return std::unexpected(libelf_failure());
  }

  const off_t written = elf_update(elf.get(), ELF_C_WRITE);
  if (written < 0) return std::unexpected(libelf_failure());
  if (static_cast<std::uint64_t>(written) != layout->file_size) {
    return std::unexpected(refused("libelf wrote a file of an unexpected size"));
  }
  return read_back(file.get(), layout->file_size);
}

}  // namespace qorm_elf
