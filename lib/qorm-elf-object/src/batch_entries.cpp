#include "batch_entries.hpp"

#include <algorithm>
#include <array>
#include <bit>

namespace qorm_elf::loading {
namespace {

// The value a tombstone places with `code`: all ones stand for as many ones as the field holds,
// times its scale.
std::uint64_t tombstone_value(Tombstone tombstone, std::uint32_t code) {
  switch (tombstone) {
    case Tombstone::refused:
    case Tombstone::zero: return 0;
    case Tombstone::one: return 1;
    case Tombstone::all_ones: break;
  }
  const CodeFacts facts = describe_code(code);
  const int bits = std::popcount(facts.mask);
  const std::uint64_t ones = bits >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << bits) - 1;
  return ones * std::max<std::uint64_t>(facts.scale, 1);
}

// fill() for one layout of entries, decoded without a branch on the layout per entry.
template <elf::EntryLayout layout>
[[nodiscard]] bool fill_as(const Batch& batch, std::size_t first, std::span<Relocation> chunk,
                           std::vector<std::size_t>& unplaced) {
  constexpr bool has_addend = elf::carries_addends(layout);
  const elf::RelocationTable entries = batch.entries;
  const std::span<const loading::SymbolValue> symbols = batch.symbols;
  for (std::size_t index = 0; index < chunk.size(); ++index) {
    const elf::RawRelocation entry = entries.at<layout>(first + index);
    if (entry.symbol >= symbols.size()) [[unlikely]] {
      return false;
    }
    const loading::SymbolValue& symbol = symbols[entry.symbol];
    const auto unplace = [&] {
      unplaced.push_back(first + index);
      chunk[index] = {.offset = entry.offset, .code = 0, .value = 0};
    };
    if (!symbol.refusal.empty()) [[unlikely]] {
      if (symbol.dropped && batch.tombstone != Tombstone::refused) {
        chunk[index] = {.offset = entry.offset,
                        .code = entry.type,
                        .value = tombstone_value(batch.tombstone, entry.type)};
      } else {
        unplace();
      }
      continue;
    }
    std::uint64_t addend = 0;
    if constexpr (has_addend) {
      addend = static_cast<std::uint64_t>(entry.addend);
    } else {
      const auto held = held_addend(*batch.target, entry);
      if (!held) [[unlikely]] {
        unplace();
        continue;
      }
      addend = *held;
    }
    std::uint64_t value = symbol.value + addend;
    if (symbol.pieces != nullptr) {
      const auto at = symbol.pieces->output_offset(addend);
      if (!at) [[unlikely]] {
        unplace();
        continue;
      }
      value = symbol.value + *at;
    }
    chunk[index] = {.offset = entry.offset, .code = entry.type, .value = value};
  }
  return true;
}

}  // namespace

Tombstone tombstone_of(const elf::Section& target) {
  if (target.allocated() || !target.name.starts_with(".debug_")) return Tombstone::refused;
  if (target.name == ".debug_ranges" || target.name == ".debug_loc") return Tombstone::one;
  if (target.name == ".debug_names") return Tombstone::all_ones;
  return Tombstone::zero;
}

// The addend a REL entry keeps in its field: what read_relocation reads there with image base
// 0, from the object's bytes, or from zeros in a SHT_NOBITS section, which holds zeros. Refused
// as read_relocation refuses the field (an unknown code, a field outside the section): a field
// that holds nothing gives no addend.
std::expected<std::uint64_t, ElfError> held_addend(const elf::Section& target,
                                                   const elf::RawRelocation& entry) {
  if (!target.no_bits()) return read_relocation(target.bytes, entry.offset, entry.type, 0);
  // No field is wider than 8 bytes: the zeros after the offset, up to 8 of them, stand for the
  // section's rest. Past the end, offset 1 of no bytes refuses every field but code 0's.
  static constexpr std::array<std::uint8_t, 8> zeros{};
  const bool inside = entry.offset <= target.size;
  const std::size_t rest =
      inside ? static_cast<std::size_t>(std::min<std::uint64_t>(target.size - entry.offset, 8)) : 0;
  return read_relocation(std::span(zeros).first(rest), inside ? 0 : 1, entry.type, 0);
}

bool fill(const Batch& batch, std::size_t first, Chunk& chunk, std::vector<std::size_t>& unplaced) {
  chunk.resize(std::min(chunk_entries, batch.entries.size() - first));
  switch (batch.entries.layout()) {
    case elf::EntryLayout::rel32:
      return fill_as<elf::EntryLayout::rel32>(batch, first, chunk, unplaced);
    case elf::EntryLayout::rela32:
      return fill_as<elf::EntryLayout::rela32>(batch, first, chunk, unplaced);
    case elf::EntryLayout::rel64:
      return fill_as<elf::EntryLayout::rel64>(batch, first, chunk, unplaced);
    case elf::EntryLayout::crel:
      return fill_as<elf::EntryLayout::crel>(batch, first, chunk, unplaced);
    case elf::EntryLayout::crel_held_addends:
      return fill_as<elf::EntryLayout::crel_held_addends>(batch, first, chunk, unplaced);
    case elf::EntryLayout::rela64: break;
  }
  return fill_as<elf::EntryLayout::rela64>(batch, first, chunk, unplaced);
}

}  // namespace qorm_elf::loading
