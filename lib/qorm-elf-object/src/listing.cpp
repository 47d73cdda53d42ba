#include <elf.h>

#include <string>

#include "entry_problems.hpp"
#include "loading.hpp"
#include "qorm_elf/qorm_elf.hpp"

namespace qorm_elf {
namespace {

constexpr std::string_view not_linked = "relocation section not linked to a symbol table";

// One relocation section as the listing reads it: its entries, its target and the symbol table
// its entries name, if it has one.
struct ListedSection {
  const elf::Section* relocations = nullptr;
  const elf::Section* target = nullptr;
  elf::RelocationTable entries;
  std::optional<elf::SymbolTable> symbols;  // none for a section with sh_link 0
};

// ELF64 MIPS keeps in r_info a 32-bit symbol index, then one byte each of r_ssym, r_type3,
// r_type2 and r_type; read as one little-endian number, the generic decoding puts the symbol
// index in `type` and the four bytes in `symbol`, lowest first.
struct MipsEntry {
  std::uint32_t symbol = 0;
  std::uint32_t type = 0;
  RelocationEntry::MipsTypes more;
};

MipsEntry as_mips(const elf::RawRelocation& entry) {
  const std::uint32_t bytes = entry.symbol;
  return {.symbol = entry.type,
          .type = bytes >> 24,
          .more = {.type2 = static_cast<std::uint8_t>(bytes >> 16),
                   .type3 = static_cast<std::uint8_t>(bytes >> 8),
                   .special_symbol = static_cast<std::uint8_t>(bytes)}};
}

// The section's target, its symbol table when it has one, and its entries, each checked.
std::expected<ListedSection, ElfError> open_section(const elf::File& file,
                                                    const elf::Section& section) {
  ListedSection listed;
  listed.relocations = &section;
  const auto target = file.section(section.info);
  if (!target) return std::unexpected(target.error());
  listed.target = *target;
  // The listing reads the target's fields.
  if (listed.target->outside_file) return std::unexpected(elf::refusal("section outside the file"));
  // A table of entries that all name symbol 0 needs no symbol table (sh_link 0).
  if (section.link != 0) {
    const auto table = file.symbol_table_of(section);
    if (!table) return std::unexpected(table.error());
    auto symbols = file.symbol_table(**table);
    if (!symbols) return std::unexpected(symbols.error());
    listed.symbols = *symbols;
  }
  auto entries = file.relocations(section);
  if (!entries) return std::unexpected(entries.error());
  listed.entries = *entries;
  return listed;
}

// Checks every symbol that an entry of `listed` names, each once, as the listing will read it.
std::expected<void, loading::ObjectRefusal> check_symbols(const elf::File& file,
                                                          const ListedSection& listed) {
  const auto refused = [](ElfError error) {
    return std::unexpected(loading::ObjectRefusal{.error = std::move(error), .at = {}});
  };
  const bool mips64 = file.is64() && file.machine() == EM_MIPS;
  std::vector<bool> named(listed.symbols ? listed.symbols->count : 0, false);
  for (std::size_t index = 0; index < listed.entries.size(); ++index) {
    const elf::RawRelocation entry = listed.entries[index];
    const std::uint32_t symbol = mips64 ? as_mips(entry).symbol : entry.symbol;
    if (symbol == 0) continue;
    if (!listed.symbols) return refused(elf::refusal(not_linked));
    if (symbol >= named.size()) {
      return std::unexpected(loading::symbol_out_of_range(*listed.relocations, index));
    }
    named[symbol] = true;
  }
  if (!listed.symbols) return {};
  for (std::size_t symbol = 1; symbol < named.size(); ++symbol) {
    if (!named[symbol]) continue;
    if (const auto read = file.symbol(*listed.symbols, symbol); !read) return refused(read.error());
  }
  return {};
}

// Hands each entry of `listed`, checked by check_symbols, to `visit` in `entry`.
void visit_section(const elf::File& file, const ListedSection& listed, RelocationEntry& entry,
                   const RelocationVisitor& visit) {
  const bool mips64 = file.is64() && file.machine() == EM_MIPS;
  const elf::Section& target = *listed.target;
  entry.section.assign(listed.relocations->name);
  entry.target.assign(target.name);
  entry.addend.reset();
  for (std::size_t index = 0; index < listed.entries.size(); ++index) {
    const elf::RawRelocation raw = listed.entries[index];
    entry.index = index;
    entry.offset = raw.offset;
    entry.type = raw.type;
    entry.symbol_index = raw.symbol;
    entry.mips.reset();
    if (mips64) {
      const MipsEntry mips = as_mips(raw);
      entry.type = mips.type;
      entry.symbol_index = mips.symbol;
      entry.mips = mips.more;
    }
    entry.symbol.clear();
    if (entry.symbol_index != 0 && listed.symbols) {
      // Checked by check_symbols: the table is there and the read succeeds.
      const auto symbol = file.symbol(*listed.symbols, entry.symbol_index);
      if (symbol) entry.symbol.assign(loading::shown_name(file, *symbol));
    }
    if (listed.entries.carries_addends()) entry.addend = raw.addend;
    // Read where the object holds the target's bytes: a SHT_NOBITS section holds none.
    entry.reads.reset();
    if (const auto reads = read_relocation(target.bytes, entry.offset, entry.type, 0)) {
      entry.reads = *reads;
    }
    visit(entry);
  }
}

// Every relocation section of `file`, each checked as the listing reads it.
std::expected<std::vector<ListedSection>, loading::ObjectRefusal> checked_sections(
    const elf::File& file) {
  std::vector<ListedSection> sections;
  for (const elf::Section& section : file.sections()) {
    if (!section.relocations()) continue;
    auto listed = open_section(file, section);
    if (!listed) {
      return std::unexpected(loading::ObjectRefusal{.error = std::move(listed.error()), .at = {}});
    }
    if (auto checked = check_symbols(file, *listed); !checked) {
      return std::unexpected(std::move(checked.error()));
    }
    sections.push_back(*listed);
  }
  return sections;
}

}  // namespace

std::expected<void, ElfError> for_each_relocation(std::span<const std::uint8_t> object,
                                                  const RelocationVisitor& visit) {
  const auto file = elf::File::open(object, elf::File::Kind::any, elf::File::Checks::on_read);
  if (!file) return std::unexpected(file.error());
  auto sections = checked_sections(*file);
  if (!sections) return std::unexpected(std::move(sections.error().error));
  RelocationEntry entry;
  for (const ListedSection& listed : *sections) visit_section(*file, listed, entry, visit);
  return {};
}

std::optional<EntryPlace> refused_entry(std::span<const std::uint8_t> object) {
  const auto file = elf::File::open(object, elf::File::Kind::any, elf::File::Checks::on_read);
  if (!file) return std::nullopt;
  auto sections = checked_sections(*file);
  if (!sections) return std::move(sections.error().at);
  return std::nullopt;
}

std::expected<std::vector<RelocationEntry>, ElfError> list_relocations(
    std::span<const std::uint8_t> object) {
  std::vector<RelocationEntry> listing;
  auto listed =
      for_each_relocation(object, [&](const RelocationEntry& entry) { listing.push_back(entry); });
  if (!listed) return std::unexpected(std::move(listed.error()));
  return listing;
}

}  // namespace qorm_elf
