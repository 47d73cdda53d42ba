/*
 * Turns the symbols of an object's symbol tables into addresses, or into the reason a symbol has
 * none. resolve() picks the tables, then takes each symbol's value either from the shared globals
 * or from value_of(), which goes by where the symbol is defined and asks the resolver about
 * undefined ones. An empty refusal marks a symbol without an error; such symbols, if they have a
 * name and are not section or file symbols, are also listed as placed.
 */
#include <elf.h>

#include <map>
#include <string>

#include "loading.hpp"

namespace qorm_elf::loading {
namespace {

constexpr std::string_view undefined_symbol = "undefined symbol";
constexpr std::string_view common_symbol = "common symbol";
constexpr std::string_view outside_image = "symbol in a section outside the image";
constexpr std::string_view dropped_section = "symbol in a dropped section";

Binding binding_of(const elf::Symbol& symbol) {
  if (symbol.local()) return Binding::local;
  return symbol.weak() ? Binding::weak : Binding::global;
}

// Asks the resolver once a name, however many tables hold it.
class Resolutions {
 public:
  explicit Resolutions(const SymbolResolver& resolver) : resolver_(resolver) {}

  std::optional<std::uint64_t> operator()(std::string_view name) {
    if (!resolver_ || name.empty()) return std::nullopt;
    const auto known = asked_.find(name);
    if (known != asked_.end()) return known->second;
    const std::optional<std::uint64_t> address = resolver_(name);
    // A nullopt is kept too, so a name the resolver does not know is not asked about again.
    asked_.emplace(std::string(name), address);
    return address;
  }

 private:
  // A reference, not a copy: the resolver must outlive this object.
  const SymbolResolver& resolver_;
  std::map<std::string, std::optional<std::uint64_t>, std::less<>> asked_;
};

SymbolValue value_of(const elf::File& file, const elf::Symbol& symbol, const SectionLayout& layout,
                     Resolutions& resolutions) {
  SymbolValue result;
  result.name = shown_name(file, symbol);
  switch (symbol.place) {
    case elf::Place::undefined:
      // An undefined weak symbol without an address is no error: it gets no refusal and keeps the
      // initial value.
      if (const auto address = resolutions(symbol.name)) {
        result.value = *address;
      } else if (!symbol.weak()) {
        result.refusal = undefined_symbol;
      }
      break;
    case elf::Place::absolute: result.value = symbol.value; break;
    case elf::Place::common: result.refusal = common_symbol; break;
    case elf::Place::reserved: result.refusal = outside_image; break;
    case elf::Place::section:
      if (const auto& address = layout.address_of[symbol.section]) {
        // A section symbol stands for the section as a whole, so it takes the start address and
        // the pieces. Another symbol has its offset mapped by address_in, and is refused when that
        // finds no place.
        if (symbol.is_section_symbol()) {
          result.value = *address;
          result.pieces = layout.pieces(symbol.section);
        } else if (const auto at = layout.address_in(symbol.section, symbol.value)) {
          result.value = *at;
        } else {
          result.refusal = past_merged_section;
        }
      } else {
        result.dropped = layout.is_dropped(symbol.section);
        result.refusal = result.dropped ? dropped_section : outside_image;
      }
      break;
  }
  return result;
}

}  // namespace

std::string_view shown_name(const elf::File& file, const elf::Symbol& symbol) {
  if (symbol.is_section_symbol() && symbol.place == elf::Place::section) {
    return file.sections()[symbol.section].name;
  }
  return symbol.name;
}

std::expected<SymbolValues, ElfError> SymbolValues::resolve(
    const elf::File& file, const SectionLayout& layout,
    std::span<const elf::Section* const> relocation_sections, const SymbolResolver& resolver,
    const GlobalNames* globals) {
  // Flags by section index: every SHT_SYMTAB table, plus the table each given relocation section
  // refers to. A table reached in several ways is still read once.
  std::vector<bool> wanted(file.sections().size(), false);
  for (const elf::Section& section : file.sections()) {
    if (section.type == SHT_SYMTAB) wanted[section.index] = true;
  }
  for (const elf::Section* relocations : relocation_sections) {
    const auto table = file.symbol_table_of(*relocations);
    if (!table) return std::unexpected(table.error());
    wanted[(*table)->index] = true;
  }

  SymbolValues values;
  // Indexed by section, so a section that is not a wanted table keeps an empty list.
  values.tables_.resize(file.sections().size());
  Resolutions resolutions(resolver);
  for (const elf::Section& table : file.sections()) {
    if (!wanted[table.index]) continue;
    const auto symbols = file.symbols(table);
    if (!symbols) return std::unexpected(symbols.error());
    std::vector<SymbolValue>& table_values = values.tables_[table.index];
    table_values.reserve(symbols->size());
    // Every symbol adds one entry, refused or not, so its index in the table is also its index in
    // the list.
    for (std::size_t index = 0; index < symbols->size(); ++index) {
      const elf::Symbol& symbol = (*symbols)[index];
      // Symbol 0 stands for no symbol: its value is 0 and it is never refused.
      if (index == 0) {
        table_values.emplace_back();
      } else if (globals != nullptr && !symbol.local() && !symbol.name.empty()) {
        table_values.push_back(globals->value(symbol));
        // The name is set from this table's symbol, whatever name came with the shared value.
        table_values.back().name = symbol.name;
      } else {
        table_values.push_back(value_of(file, symbol, layout, resolutions));
      }
      const SymbolValue& value = table_values.back();
      if (index != 0 && value.refusal.empty() && !symbol.name.empty() &&
          !symbol.is_section_symbol() && !symbol.is_file_symbol()) {
        values.placed_.push_back({.name = std::string(symbol.name),
                                  .binding = binding_of(symbol),
                                  .address = value.value});
      }
    }
  }
  return values;
}

// The argument is a section index of the resolved file; the span views storage owned by this
// object.
std::span<const SymbolValue> SymbolValues::of_table(std::size_t table) const {
  return tables_[table];
}

}  // namespace qorm_elf::loading
