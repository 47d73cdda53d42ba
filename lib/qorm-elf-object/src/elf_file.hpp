#pragma once

#include <bit>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <memory>
#include <span>
#include <string_view>
#include <type_traits>
#include <vector>

#include "qorm_elf/error.hpp"

// The object as the loader sees it: checked views over the caller's bytes. This is the only
// part of the loader that talks to libelf; every number it hands on has been checked against
// the object's size and its tables.
namespace qorm_elf::elf {

[[nodiscard]] inline ElfError refusal(std::string_view message) { return Object{message}; }

struct Section {
  std::size_t index = 0;
  std::string_view name;  // valid while the File that made it lives
  std::uint32_t type = 0;
  std::uint64_t flags = 0;
  std::uint64_t size = 0;
  std::uint64_t alignment = 0;
  std::uint64_t entry_size = 0;
  std::uint32_t link = 0;
  std::uint32_t info = 0;
  // The section's bytes in the object, checked to lie inside it; empty for SHT_NOBITS, and for
  // a section outside the file that a File opened with Checks::on_read let pass.
  std::span<const std::uint8_t> bytes;
  bool outside_file = false;

  [[nodiscard]] bool allocated() const;
  [[nodiscard]] bool relocations() const;  // SHT_REL, SHT_RELA or SHT_CREL
  [[nodiscard]] bool has_addends() const;  // SHT_RELA
  [[nodiscard]] bool no_bits() const;      // SHT_NOBITS
};

// Where a symbol lives, with SHN_XINDEX already followed.
enum class Place : std::uint8_t { undefined, absolute, common, section, reserved };

struct Symbol {
  std::string_view name;  // valid while the File that made it lives
  std::uint64_t value = 0;
  std::uint64_t size = 0;
  Place place = Place::undefined;
  std::size_t section = 0;  // for Place::section, checked to be a section index
  std::uint8_t binding = 0;
  std::uint8_t type = 0;

  [[nodiscard]] bool is_section_symbol() const;
  [[nodiscard]] bool is_file_symbol() const;
  [[nodiscard]] bool weak() const;
  [[nodiscard]] bool local() const;
};

// One entry of a relocation section, decoded.
struct RawRelocation {
  std::uint64_t offset = 0;
  std::uint32_t type = 0;
  std::uint32_t symbol = 0;
  std::int64_t addend = 0;
};

class File;

// A symbol table whose entry size and string table are checked; its symbols are read one by one.
struct SymbolTable {
  const Section* section = nullptr;
  std::size_t count = 0;
  std::size_t extended_indices = 0;  // its SHT_SYMTAB_SHNDX section; 0 for none
};

// The little-endian number of type T at `at`, which the caller has checked.
template <std::unsigned_integral T>
[[nodiscard]] T load_le(std::span<const std::uint8_t> bytes, std::size_t at) {
  T value = 0;
  std::memcpy(&value, bytes.data() + at, sizeof value);
  if constexpr (std::endian::native == std::endian::big) value = std::byteswap(value);
  return value;
}

// The four layouts of a relocation entry, and CREL's entries decoded, with their addends or
// with the addends held in the fields.
enum class EntryLayout : std::uint8_t { rel32, rela32, rel64, rela64, crel, crel_held_addends };

// Whether entries of this layout carry their addends.
[[nodiscard]] constexpr bool carries_addends(EntryLayout layout) {
  return layout == EntryLayout::rela32 || layout == EntryLayout::rela64 ||
         layout == EntryLayout::crel;
}

// A relocation section's entries over the object's bytes, decoded on access: inline and for
// one layout at a time, since a load decodes every entry twice.
class RelocationTable {
 public:
  [[nodiscard]] std::size_t size() const { return count_; }
  [[nodiscard]] EntryLayout layout() const { return layout_; }
  [[nodiscard]] bool carries_addends() const { return elf::carries_addends(layout_); }

  template <EntryLayout layout>
  [[nodiscard]] RawRelocation at(std::size_t index) const {
    if constexpr (layout == EntryLayout::crel || layout == EntryLayout::crel_held_addends) {
      return (*decoded_)[index];
    }
    constexpr bool is64 = layout == EntryLayout::rel64 || layout == EntryLayout::rela64;
    constexpr bool has_addend = layout == EntryLayout::rela32 || layout == EntryLayout::rela64;
    using Word = std::conditional_t<is64, std::uint64_t, std::uint32_t>;
    constexpr std::size_t entry_size = sizeof(Word) * (has_addend ? 3 : 2);
    const std::size_t at = index * entry_size;
    RawRelocation entry;
    entry.offset = load_le<Word>(bytes_, at);
    const Word info = load_le<Word>(bytes_, at + sizeof(Word));
    if constexpr (is64) {
      entry.type = static_cast<std::uint32_t>(info);
      entry.symbol = static_cast<std::uint32_t>(info >> 32);
    } else {
      entry.type = info & 0xFF;
      entry.symbol = info >> 8;
    }
    if constexpr (has_addend) {
      using SignedWord = std::make_signed_t<Word>;
      entry.addend = static_cast<SignedWord>(load_le<Word>(bytes_, at + (2 * sizeof(Word))));
    }
    return entry;
  }

  [[nodiscard]] RawRelocation operator[](std::size_t index) const {
    switch (layout_) {
      case EntryLayout::rel32: return at<EntryLayout::rel32>(index);
      case EntryLayout::rela32: return at<EntryLayout::rela32>(index);
      case EntryLayout::rel64: return at<EntryLayout::rel64>(index);
      case EntryLayout::crel: return at<EntryLayout::crel>(index);
      case EntryLayout::crel_held_addends: return at<EntryLayout::crel_held_addends>(index);
      case EntryLayout::rela64: break;
    }
    return at<EntryLayout::rela64>(index);
  }

 private:
  friend class File;
  std::span<const std::uint8_t> bytes_;
  // A CREL section's entries, decoded once and shared by the table's copies.
  std::shared_ptr<const std::vector<RawRelocation>> decoded_;
  std::size_t count_ = 0;
  EntryLayout layout_ = EntryLayout::rela64;
};

struct Handle;

// An open object: its header checked, every section header read and every section name found.
class File {
 public:
  enum class Kind : std::uint8_t { relocatable, any };
  // Whether every section must lie inside the file when it is opened, or only one whose bytes
  // are asked for (a symbol table, its strings, a relocation section).
  enum class Checks : std::uint8_t { everything, on_read };

  // Opens `object` in place; `kind` says whether only ET_REL is accepted.
  [[nodiscard]] static std::expected<File, ElfError> open(std::span<const std::uint8_t> object,
                                                          Kind kind,
                                                          Checks checks = Checks::everything);
  File(File&&) noexcept;
  File& operator=(File&&) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  [[nodiscard]] std::uint16_t machine() const { return machine_; }
  [[nodiscard]] bool is64() const { return is64_; }
  [[nodiscard]] std::span<const Section> sections() const { return sections_; }
  // The section at `index`, refused when there is none.
  [[nodiscard]] std::expected<const Section*, ElfError> section(std::size_t index) const;
  // The symbol table a relocation section is linked to, refused when it is not one.
  [[nodiscard]] std::expected<const Section*, ElfError> symbol_table_of(
      const Section& relocations) const;
  // A symbol table, its entry size and its string table checked, none of its symbols read.
  [[nodiscard]] std::expected<SymbolTable, ElfError> symbol_table(const Section& table) const;
  // Symbol `index` (below table.count), its name found and its section index checked.
  [[nodiscard]] std::expected<Symbol, ElfError> symbol(const SymbolTable& table,
                                                       std::size_t index) const;
  // The symbols of a symbol table, every name and section index checked.
  [[nodiscard]] std::expected<std::vector<Symbol>, ElfError> symbols(const Section& table) const;
  // A relocation section's entries, their size checked, a CREL section's decoded.
  [[nodiscard]] std::expected<RelocationTable, ElfError> relocations(const Section& section) const;

 private:
  File();

  std::unique_ptr<Handle> handle_;
  bool is64_ = false;
  std::uint16_t machine_ = 0;
  std::vector<Section> sections_;
};

}  // namespace qorm_elf::elf
