#include <string>

#include "loading.hpp"
#include "qorm_elf/qorm_elf.hpp"

namespace qorm_elf {
namespace {

// Lists the entries of one relocation section onto `listing`.
std::expected<void, ElfError> list_section(const elf::File& file, const elf::Section& section,
                                           std::vector<RelocationEntry>& listing) {
  const auto target = file.section(section.info);
  if (!target) return std::unexpected(target.error());
  const auto table = file.symbol_table_of(section);
  if (!table) return std::unexpected(table.error());
  const auto symbols = file.symbols(**table);
  if (!symbols) return std::unexpected(symbols.error());
  const auto entries = file.relocations(section);
  if (!entries) return std::unexpected(entries.error());
  for (std::size_t index = 0; index < entries->size(); ++index) {
    const elf::RawRelocation entry = (*entries)[index];
    if (entry.symbol >= symbols->size()) {
      return std::unexpected(elf::refusal("symbol index out of range"));
    }
    RelocationEntry& listed = listing.emplace_back();
    listed.section = section.name;
    listed.target = (*target)->name;
    listed.index = index;
    listed.offset = entry.offset;
    listed.type = entry.type;
    listed.symbol_index = entry.symbol;
    if (entry.symbol != 0) listed.symbol = loading::shown_name(file, (*symbols)[entry.symbol]);
    if (entries->carries_addends()) listed.addend = entry.addend;
    // Read where the object holds the target's bytes: a SHT_NOBITS section holds none.
    if (const auto reads = read_relocation((*target)->bytes, entry.offset, entry.type, 0)) {
      listed.reads = *reads;
    }
  }
  return {};
}

}  // namespace

std::expected<std::vector<RelocationEntry>, ElfError> list_relocations(
    std::span<const std::uint8_t> object) {
  const auto file = elf::File::open(object, elf::File::Kind::any);
  if (!file) return std::unexpected(file.error());
  std::vector<RelocationEntry> listing;
  for (const elf::Section& section : file->sections()) {
    if (!section.relocations()) continue;
    if (auto listed = list_section(*file, section, listing); !listed) {
      return std::unexpected(std::move(listed.error()));
    }
  }
  return listing;
}

}  // namespace qorm_elf
