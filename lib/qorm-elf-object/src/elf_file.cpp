/*
 * Reads an ELF object that the caller holds in memory: its section headers, symbols and relocation
 * entries. File::open first checks the identity bytes and the section header table itself, then
 * hands the bytes to libelf and records each section, and the other methods work from those
 * records. Symbols go through libelf in a fixed order: the table is checked, its data found, then
 * each symbol read. Relocations bypass libelf, being viewed in the section's own bytes or, for
 * CREL, decoded. Section bytes are views, so the object's memory must outlive the File and the
 * tables made from it.
 */
#include "elf_file.hpp"

#include <gelf.h>
#include <libelf.h>

#include <array>
#include <bit>
#include <cstring>
#include <limits>
#include <mutex>
#include <utility>

#include "crel.hpp"

namespace qorm_elf::elf {
namespace {

// The last refusal of libelf on this thread, in its own words.
ElfError libelf_refusal() {
  // The argument -1 asks for the latest error, and the answer is null when libelf has recorded
  // none, so a null needs a text of its own.
  const char* message = elf_errmsg(-1);
  return refusal(message == nullptr ? "libelf refused the object" : message);
}

// The entry size the ELF class fixes for SHT_REL and SHT_RELA: 16 and 24 bytes in a 64-bit object,
// 8 and 12 in a 32-bit one. CREL entries vary in length and have no such size.
constexpr std::size_t record_size(bool is64, bool has_addends) {
  if (is64) return has_addends ? sizeof(Elf64_Rela) : sizeof(Elf64_Rel);
  return has_addends ? sizeof(Elf32_Rela) : sizeof(Elf32_Rel);
}

// Where a symbol's st_shndx (or its extended index) puts it.
Place place_of(std::uint32_t index) {
  switch (index) {
    case SHN_UNDEF: return Place::undefined;
    case SHN_ABS: return Place::absolute;
    case SHN_COMMON: return Place::common;
    default:
      // SHN_ABS and SHN_COMMON lie inside the reserved range too, so they must be named before
      // this test. Index 5 is a plain section, while 0xFF05 is reserved.
      return index >= SHN_LORESERVE && index <= SHN_HIRESERVE ? Place::reserved : Place::section;
  }
}

}  // namespace

// Owns the libelf descriptor. elf_end does nothing on null, so a File whose open stops before
// elf_memory succeeds can still be destroyed.
struct Handle {
  Elf* elf = nullptr;
  ~Handle() { elf_end(elf); }
};

bool Section::allocated() const { return (flags & SHF_ALLOC) != 0; }
bool Section::relocations() const {
  return type == SHT_REL || type == SHT_RELA || type == section_type_crel;
}
// False for CREL even when its entries carry addends: that flag is in the section's contents, and
// only decoding them in File::relocations tells.
bool Section::has_addends() const { return type == SHT_RELA; }
bool Section::no_bits() const { return type == SHT_NOBITS; }

bool Symbol::is_section_symbol() const { return type == STT_SECTION; }
bool Symbol::is_file_symbol() const { return type == STT_FILE; }
bool Symbol::weak() const { return binding == STB_WEAK; }
bool Symbol::local() const { return binding == STB_LOCAL; }

// The special members are defined here because destroying the handle needs the complete Handle
// type. A move passes on the handle's pointer, so the descriptor is ended once.
File::File() : handle_(std::make_unique<Handle>()) {}
File::File(File&&) noexcept = default;
File& File::operator=(File&&) noexcept = default;
File::~File() = default;

namespace {

// Whether `width` bytes from `offset` lie inside `size` bytes, however large the numbers.
constexpr bool fits(std::uint64_t size, std::uint64_t offset, std::uint64_t width) {
  // Subtracting after the first test avoids the wrap that offset + width could suffer. With size
  // 100, offset 90 and width 20, 20 exceeds the 10 bytes left and the range is refused.
  return offset <= size && width <= size - offset;
}

// libelf takes a section header table that runs past the end of the object for none at all, and
// reads entries of its own size whatever e_shentsize says, so both are checked here first.
template <typename Header, typename SectionHeader>
std::expected<void, ElfError> check_section_headers(std::span<const std::uint8_t> object) {
  if (object.size() < sizeof(Header)) return std::unexpected(refusal("not an ELF file"));
  Header header;
  // Copied rather than cast, as the object's bytes may start at an address not aligned for the
  // header.
  std::memcpy(&header, object.data(), sizeof header);
  if (header.e_shoff == 0) return {};  // no section headers at all
  if (header.e_shentsize != sizeof(SectionHeader)) {
    return std::unexpected(refusal("wrong section header entry size"));
  }
  // Room for one header is needed before anything is read at e_shoff: the extended count below
  // comes from section 0, and the later subtraction relies on e_shoff not passing the end.
  if (!fits(object.size(), header.e_shoff, sizeof(SectionHeader))) {
    return std::unexpected(refusal("section header table outside the file"));
  }
  std::uint64_t count = header.e_shnum;
  if (count == 0) {  // extended numbering: the count is section 0's sh_size
    SectionHeader first;
    std::memcpy(&first, object.data() + header.e_shoff, sizeof first);
    count = first.sh_size;
  }
  // Dividing the space left keeps a huge count from overflowing a multiplication. In a 1000-byte
  // object with 64-byte headers from offset 360, 640 bytes are left, so 10 headers pass and 11 are
  // refused.
  if (count > (object.size() - header.e_shoff) / sizeof(SectionHeader)) {
    return std::unexpected(refusal("section header table outside the file"));
  }
  return {};
}

// What libelf cannot tell apart or does not refuse: the magic number, the byte order, the class.
std::expected<void, ElfError> check_identity(std::span<const std::uint8_t> object) {
  constexpr std::array<std::uint8_t, SELFMAG> magic{ELFMAG0, ELFMAG1, ELFMAG2, ELFMAG3};
  // The length comes first: it covers the magic compared here and the EI_DATA and EI_CLASS bytes
  // read below.
  if (object.size() < EI_NIDENT || std::memcmp(object.data(), magic.data(), SELFMAG) != 0) {
    return std::unexpected(refusal("not an ELF file"));
  }
  if (object[EI_DATA] == ELFDATA2MSB) return std::unexpected(refusal("big-endian object"));
  if (object[EI_DATA] != ELFDATA2LSB ||
      (object[EI_CLASS] != ELFCLASS32 && object[EI_CLASS] != ELFCLASS64)) {
    return std::unexpected(refusal("not an ELF file"));
  }
  static_assert(std::endian::native == std::endian::little, "headers are read in place");
  return object[EI_CLASS] == ELFCLASS64 ? check_section_headers<Elf64_Ehdr, Elf64_Shdr>(object)
                                        : check_section_headers<Elf32_Ehdr, Elf32_Shdr>(object);
}

// Section `index`'s header, its name from the table at `names` (0: none) and its bytes.
std::expected<Section, ElfError> read_section(Elf* elf, std::size_t index, std::size_t names,
                                              std::span<const std::uint8_t> object,
                                              File::Checks checks) {
  Elf_Scn* const scn = elf_getscn(elf, index);
  GElf_Shdr shdr;
  // gelf_getshdr widens a 32-bit header to the common GElf form, so the code below needs no case
  // for the class.
  if (scn == nullptr || gelf_getshdr(scn, &shdr) == nullptr) {
    return std::unexpected(libelf_refusal());
  }
  Section section;
  section.index = index;
  section.type = shdr.sh_type;
  section.flags = shdr.sh_flags;
  section.size = shdr.sh_size;
  section.alignment = shdr.sh_addralign;
  section.entry_size = shdr.sh_entsize;
  // Link and info are taken as they stand. A link is checked only when followed, by File::section.
  section.link = shdr.sh_link;
  section.info = shdr.sh_info;
  if (index != 0 && names != 0) {
    const char* name = elf_strptr(elf, names, shdr.sh_name);
    if (name == nullptr) return std::unexpected(refusal("name outside its string table"));
    section.name = name;
  }
  // A SHT_NOBITS section occupies no file space, so its offset and size are not held against the
  // object; its size is kept and its bytes stay empty.
  if (!section.no_bits()) {
    if (fits(object.size(), shdr.sh_offset, shdr.sh_size)) {
      section.bytes = object.subspan(shdr.sh_offset, shdr.sh_size);
    } else if (checks == File::Checks::everything || index == names) {
      return std::unexpected(refusal("section outside the file"));
    } else {
      section.outside_file = true;
    }
  }
  return section;
}

// The SHT_SYMTAB_SHNDX section of `table`; 0 when it has none.
std::expected<std::size_t, ElfError> extended_indices(std::span<const Section> sections,
                                                      const Section& table) {
  for (const Section& candidate : sections) {
    // A SHT_SYMTAB_SHNDX section names its symbol table through its link. The first match is
    // taken.
    if (candidate.type != SHT_SYMTAB_SHNDX || candidate.link != table.index) continue;
    if (candidate.outside_file) return std::unexpected(refusal("section outside the file"));
    return candidate.index;
  }
  // Index 0 is ELF's reserved null section, which leaves 0 free to mean that there is none.
  return 0;
}

// Section `index`'s data as libelf reads it, or its refusal.
std::expected<Elf_Data*, ElfError> section_data(Elf* elf, std::size_t index) {
  Elf_Data* const data = elf_getdata(elf_getscn(elf, index), nullptr);
  if (data == nullptr) return std::unexpected(libelf_refusal());
  return data;
}

// A symbol table's data and its extended section indices' (null for none), as libelf reads them.
struct SymbolData {
  // Both belong to the libelf descriptor: they are not freed here and must not be used after the
  // Handle ends it.
  Elf_Data* symbols = nullptr;
  Elf_Data* extended = nullptr;
};

std::expected<SymbolData, ElfError> symbol_data(Elf* elf, const SymbolTable& table) {
  const auto symbols = section_data(elf, table.section->index);
  if (!symbols) return std::unexpected(symbols.error());
  if (table.extended_indices == 0) return SymbolData{.symbols = *symbols, .extended = nullptr};
  const auto extended = section_data(elf, table.extended_indices);
  if (!extended) return std::unexpected(extended.error());
  return SymbolData{.symbols = *symbols, .extended = *extended};
}

// Symbol `index` of `table`, its name found and its section index checked.
std::expected<Symbol, ElfError> read_symbol(Elf* elf, std::size_t section_count,
                                            const Section& table, const SymbolData& data,
                                            std::size_t index) {
  GElf_Sym sym;
  Elf32_Word extended_index = 0;
  // libelf takes the index as an int, which is why File::symbol_table refuses a table with more
  // symbols than an int can count.
  if (gelf_getsymshndx(data.symbols, data.extended, static_cast<int>(index), &sym,
                       &extended_index) == nullptr) {
    return std::unexpected(libelf_refusal());
  }
  Symbol symbol;
  symbol.value = sym.st_value;
  symbol.size = sym.st_size;
  symbol.binding = static_cast<std::uint8_t>(GELF_ST_BIND(sym.st_info));
  symbol.type = static_cast<std::uint8_t>(GELF_ST_TYPE(sym.st_info));
  const char* name = elf_strptr(elf, table.link, sym.st_name);
  if (name == nullptr) return std::unexpected(refusal("name outside its string table"));
  symbol.name = name;
  const std::uint32_t section_index = sym.st_shndx == SHN_XINDEX ? extended_index : sym.st_shndx;
  // An extended index is a real section number whatever its value, so it must not go through
  // place_of, which would take an extended 0xFF05 for a reserved index.
  symbol.place = sym.st_shndx == SHN_XINDEX ? Place::section : place_of(section_index);
  if (symbol.place == Place::section) {
    // Past this check, symbol.section is a valid index into the File's sections.
    if (section_index >= section_count) {
      return std::unexpected(refusal("section index out of range"));
    }
    symbol.section = section_index;
  }
  return symbol;
}

}  // namespace

std::expected<File, ElfError> File::open(std::span<const std::uint8_t> object, Kind kind,
                                         Checks checks) {
  static std::once_flag version_set;
  // libelf requires elf_version before its other calls. The once_flag makes that happen a single
  // time even when several threads open objects.
  std::call_once(version_set, [] { elf_version(EV_CURRENT); });
  if (auto identity = check_identity(object); !identity) {
    return std::unexpected(std::move(identity.error()));
  }

  File file;
  // libelf takes a writable pointer, but a handle opened on memory is only read from.
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-const-cast)
  auto* image = const_cast<char*>(reinterpret_cast<const char*>(object.data()));
  // The descriptor goes straight into the File, so each early return below ends it through Handle.
  file.handle_->elf = elf_memory(image, object.size());
  Elf* const elf = file.handle_->elf;
  if (elf == nullptr) return std::unexpected(libelf_refusal());
  if (elf_kind(elf) != ELF_K_ELF) return std::unexpected(refusal("not an ELF file"));
  GElf_Ehdr header;
  if (gelf_getehdr(elf, &header) == nullptr) return std::unexpected(libelf_refusal());
  if (kind == Kind::relocatable && header.e_type != ET_REL) {
    return std::unexpected(refusal("not a relocatable object"));
  }
  file.is64_ = object[EI_CLASS] == ELFCLASS64;
  file.machine_ = header.e_machine;

  std::size_t count = 0;
  std::size_t names = 0;
  if (elf_getshdrnum(elf, &count) != 0 || elf_getshdrstrndx(elf, &names) != 0) {
    return std::unexpected(libelf_refusal());
  }
  // A file without section headers passes with an empty section list. Otherwise the name table's
  // index must be one of the sections the loop reads.
  if (count != 0 && names >= count) return std::unexpected(refusal("section index out of range"));
  file.sections_.reserve(count);
  for (std::size_t index = 0; index < count; ++index) {
    auto section = read_section(elf, index, names, object, checks);
    if (!section) return std::unexpected(std::move(section.error()));
    file.sections_.push_back(*section);
  }
  return file;
}

std::expected<const Section*, ElfError> File::section(std::size_t index) const {
  if (index >= sections_.size()) return std::unexpected(refusal("section index out of range"));
  // Points into sections_, so it is valid only as long as that list is.
  return &sections_[index];
}

std::expected<const Section*, ElfError> File::symbol_table_of(const Section& relocations) const {
  const auto table = section(relocations.link);
  // An out-of-range link skips this test and returns the error section() gave.
  if (table && (*table)->type != SHT_SYMTAB && (*table)->type != SHT_DYNSYM) {
    return std::unexpected(refusal("relocation section not linked to a symbol table"));
  }
  return table;
}

std::expected<SymbolTable, ElfError> File::symbol_table(const Section& table) const {
  const std::size_t record = is64_ ? sizeof(Elf64_Sym) : sizeof(Elf32_Sym);
  // Equality with the record size also rules out an entry size of zero. A 64-bit symbol takes 24
  // bytes, so a size of 72 gives 3 symbols and 80 is refused.
  if (table.entry_size != record || table.size % record != 0) {
    return std::unexpected(refusal("wrong symbol entry size"));
  }
  const auto strings = section(table.link);
  if (!strings) return std::unexpected(strings.error());
  // Opening with the looser checks can leave either section marked, so both are tested before
  // libelf is asked for symbols.
  if (table.outside_file || (*strings)->outside_file) {
    return std::unexpected(refusal("section outside the file"));
  }
  const std::size_t count = table.size / record;
  if (count > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    return std::unexpected(refusal("symbol index out of range"));
  }
  const auto extended = extended_indices(sections_, table);
  if (!extended) return std::unexpected(extended.error());
  // Keeps a pointer to the caller's Section, which must outlive the result.
  return SymbolTable{.section = &table, .count = count, .extended_indices = *extended};
}

std::expected<Symbol, ElfError> File::symbol(const SymbolTable& table, std::size_t index) const {
  // Looks the table's data up on each call, so symbols() is the cheaper way to read a whole table.
  const auto data = symbol_data(handle_->elf, table);
  if (!data) return std::unexpected(data.error());
  return read_symbol(handle_->elf, sections_.size(), *table.section, *data, index);
}

std::expected<std::vector<Symbol>, ElfError> File::symbols(const Section& table) const {
  const auto checked = symbol_table(table);
  if (!checked) return std::unexpected(checked.error());
  std::vector<Symbol> symbols;
  if (checked->count == 0) return symbols;
  // The table's data is found once for all its symbols.
  const auto data = symbol_data(handle_->elf, *checked);
  if (!data) return std::unexpected(data.error());
  symbols.reserve(checked->count);
  for (std::size_t index = 0; index < checked->count; ++index) {
    auto symbol = read_symbol(handle_->elf, sections_.size(), table, *data, index);
    // One refused symbol refuses the whole list, so a returned list has an entry for every index,
    // in table order.
    if (!symbol) return std::unexpected(std::move(symbol.error()));
    symbols.push_back(*symbol);
  }
  return symbols;
}

// Expects a relocation section: any type other than CREL and SHT_RELA is read as SHT_REL.
std::expected<RelocationTable, ElfError> File::relocations(const Section& section) const {
  // CREL entries are deltas from the one before, so none can be read alone and the section is
  // decoded whole. One marked outside_file has no bytes and is refused by decode_crel as cut
  // short.
  if (section.type == section_type_crel) {
    auto decoded = decode_crel(section.bytes, is64_);
    if (!decoded) return std::unexpected(decoded.error());
    RelocationTable table;
    table.count_ = decoded->entries.size();
    table.layout_ = decoded->addends ? EntryLayout::crel : EntryLayout::crel_held_addends;
    // Held through a shared pointer to const entries, so copies of the table can share one decoded
    // list.
    table.decoded_ =
        std::make_shared<const std::vector<RawRelocation>>(std::move(decoded->entries));
    return table;
  }
  const std::size_t record = record_size(is64_, section.has_addends());
  if (section.entry_size != record || section.size % record != 0) {
    return std::unexpected(refusal("wrong relocation entry size"));
  }
  if (section.outside_file) return std::unexpected(refusal("section outside the file"));
  RelocationTable table;
  // Fixed-size entries are not decoded here: the table views the section's bytes, and its layout
  // says how to read them. A 64-bit SHT_RELA section of 72 bytes gives 3 entries.
  table.bytes_ = section.bytes;
  table.count_ = section.bytes.size() / record;
  if (is64_) {
    table.layout_ = section.has_addends() ? EntryLayout::rela64 : EntryLayout::rel64;
  } else {
    table.layout_ = section.has_addends() ? EntryLayout::rela32 : EntryLayout::rel32;
  }
  return table;
}

}  // namespace qorm_elf::elf
