// The ELF executable writer: the layout is chosen beforehand (executable_layout) and libelf
// writes it, into an anonymous memory file whose bytes are then read back.
#include <elf.h>
#include <gelf.h>
#include <libelf.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>

#include "image/executable_layout.hpp"
#include "qorm_elf/image.hpp"

namespace qorm_elf {
namespace {

using executable_layout::allocated;
using executable_layout::Layout;
using executable_layout::no_bits;
using executable_layout::Segment;
using executable_layout::table_sections;

[[nodiscard]] ElfError refused(std::string message) { return Tool{std::move(message)}; }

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

// The symbol table and the two string tables, in the form libelf takes them.
struct Tables {
  StringTable names;                        // .strtab
  StringTable section_names;                // .shstrtab
  std::vector<std::uint32_t> name_offsets;  // of each section, then of the three tables
  std::vector<Elf64_Sym> symbols64;
  std::vector<Elf32_Sym> symbols32;
  std::size_t locals = 0;  // one past the last local symbol

  [[nodiscard]] void* symbols() {
    return symbols64.empty() ? static_cast<void*>(symbols32.data()) : symbols64.data();
  }
  [[nodiscard]] std::uint64_t symbols_size() const {
    return (symbols64.size() * sizeof(Elf64_Sym)) + (symbols32.size() * sizeof(Elf32_Sym));
  }
};

[[nodiscard]] Tables tables_of(const Executable& executable) {
  Tables tables;
  if (executable.is64) {
    tables.symbols64 = symbol_entries<Elf64_Sym>(executable, tables.names, tables.locals);
  } else {
    tables.symbols32 = symbol_entries<Elf32_Sym>(executable, tables.names, tables.locals);
  }
  tables.name_offsets.reserve(executable.sections.size() + table_sections);
  for (const ExecutableSection& section : executable.sections) {
    tables.name_offsets.push_back(tables.section_names.add(section.name));
  }
  for (const char* table : {".symtab", ".strtab", ".shstrtab"}) {
    tables.name_offsets.push_back(tables.section_names.add(table));
  }
  return tables;
}

[[nodiscard]] bool write_headers(Elf* elf, const Executable& executable, const Layout& layout) {
  const bool is64 = executable.is64;
  if (gelf_newehdr(elf, is64 ? ELFCLASS64 : ELFCLASS32) == nullptr) return false;
  GElf_Ehdr header{};
  std::memcpy(header.e_ident, ELFMAG, SELFMAG);
  header.e_ident[EI_CLASS] = is64 ? ELFCLASS64 : ELFCLASS32;
  header.e_ident[EI_DATA] = ELFDATA2LSB;
  header.e_ident[EI_VERSION] = EV_CURRENT;
  header.e_type = ET_EXEC;
  header.e_machine = executable.machine;
  header.e_version = EV_CURRENT;
  header.e_entry = executable.entry;
  const std::uint64_t header_size = is64 ? sizeof(Elf64_Ehdr) : sizeof(Elf32_Ehdr);
  header.e_phoff = layout.segments.empty() ? 0 : header_size;  // the program headers follow
  header.e_shoff = layout.headers_offset;
  header.e_shstrndx = static_cast<std::uint16_t>(executable.sections.size() + 3);
  if (gelf_update_ehdr(elf, &header) == 0) return false;
  if (layout.segments.empty()) return true;
  if (gelf_newphdr(elf, layout.segments.size()) == nullptr) return false;
  for (std::size_t index = 0; index < layout.segments.size(); ++index) {
    const Segment& segment = layout.segments[index];
    const ExecutableSection& first = executable.sections[segment.first];
    GElf_Phdr program{.p_type = PT_LOAD,
                      .p_flags = segment.flags,
                      .p_offset = segment.offset,
                      .p_vaddr = first.address,
                      .p_paddr = first.load_address,
                      .p_filesz = segment.file_size,
                      .p_memsz = segment.memory_size,
                      .p_align = segment.alignment};
    if (gelf_update_phdr(elf, static_cast<int>(index), &program) == 0) return false;
  }
  return true;
}

[[nodiscard]] bool add_sections(Elf* elf, const Executable& executable, const Layout& layout,
                                Tables& tables) {
  const std::size_t count = executable.sections.size();
  for (std::size_t index = 0; index < count; ++index) {
    const ExecutableSection& section = executable.sections[index];
    const GElf_Shdr header{.sh_name = tables.name_offsets[index],
                           .sh_type = section.type,
                           .sh_flags = section.flags,
                           .sh_addr = allocated(section) ? section.address : 0,
                           .sh_offset = layout.section_offsets[index],
                           .sh_size = section.size,
                           .sh_link = 0,
                           .sh_info = 0,
                           .sh_addralign = section.alignment,
                           .sh_entsize = section.entry_size};
    // libelf takes a writable pointer, but only reads the data of a file it writes.
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-const-cast)
    auto* bytes = const_cast<std::uint8_t*>(section.bytes.data());
    if (!add_section(elf, header, no_bits(section) ? nullptr : bytes, ELF_T_BYTE, section.size,
                     1)) {
      return false;
    }
  }
  const std::uint64_t word = executable.is64 ? 8 : 4;
  GElf_Shdr symtab = table_header(tables.name_offsets[count], SHT_SYMTAB, layout.symbols_offset,
                                  tables.symbols_size(), word);
  symtab.sh_link = static_cast<std::uint32_t>(count + 2);  // .strtab
  symtab.sh_info = static_cast<std::uint32_t>(tables.locals);
  symtab.sh_entsize = executable.is64 ? sizeof(Elf64_Sym) : sizeof(Elf32_Sym);
  std::string& names = tables.names.text();
  std::string& section_names = tables.section_names.text();
  const GElf_Shdr strtab = table_header(tables.name_offsets[count + 1], SHT_STRTAB,
                                        layout.names_offset, names.size(), 1);
  const GElf_Shdr shstrtab = table_header(tables.name_offsets[count + 2], SHT_STRTAB,
                                          layout.section_names_offset, section_names.size(), 1);
  return add_section(elf, symtab, tables.symbols(), ELF_T_SYM, tables.symbols_size(), word) &&
         add_section(elf, strtab, names.data(), ELF_T_BYTE, names.size(), 1) &&
         add_section(elf, shstrtab, section_names.data(), ELF_T_BYTE, section_names.size(), 1);
}

}  // namespace

std::expected<std::vector<std::uint8_t>, ElfError> write_executable(const Executable& executable) {
  if (auto checked = executable_layout::check(executable); !checked) {
    return std::unexpected(checked.error());
  }
  Tables tables = tables_of(executable);
  const auto layout =
      executable_layout::lay_out(executable, tables.symbols_size(), tables.names.text().size(),
                                 tables.section_names.text().size());
  if (!layout) return std::unexpected(layout.error());

  static std::once_flag version_set;
  std::call_once(version_set, [] { elf_version(EV_CURRENT); });
  const Descriptor file(memfd_create("qorm-elf-executable", MFD_CLOEXEC));
  if (file.get() < 0) return std::unexpected(Io{std::error_code(errno, std::system_category())});
  const ElfHandle elf(elf_begin(file.get(), ELF_C_WRITE, nullptr));
  if (!elf || !write_headers(elf.get(), executable, *layout)) {
    return std::unexpected(libelf_failure());
  }
  elf_flagelf(elf.get(), ELF_C_SET, ELF_F_LAYOUT);
  if (!add_sections(elf.get(), executable, *layout, tables)) {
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
