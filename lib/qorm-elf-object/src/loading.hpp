#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "elf_file.hpp"
#include "qorm_elf/object.hpp"

// The steps of a load, each on the checked views of elf_file.hpp: open, lay out, resolve.
namespace qorm_elf::loading {

// The lowest multiple of `alignment` not below `address`, or none past 2^64 - 1; 0 and 1 ask for
// no alignment.
[[nodiscard]] inline std::optional<std::uint64_t> aligned(std::uint64_t address,
                                                          std::uint64_t alignment) {
  if (alignment <= 1) return address;
  const std::uint64_t remainder = address % alignment;
  if (remainder == 0) return address;
  std::uint64_t result = 0;
  if (__builtin_add_overflow(address, alignment - remainder, &result)) return std::nullopt;
  return result;
}

// Why an object for `machine` is refused, or nothing when it is not: with `wanted`, every other
// number is refused; without, only a known other architecture's (machines.def). The refusal names
// a known machine, "object for machine 62 (Advanced Micro Devices X86-64)", and is otherwise
// "object for another machine". Every path that opens an object asks this.
[[nodiscard]] std::string_view machine_refusal(std::uint16_t machine,
                                               std::optional<std::uint16_t> wanted);

// `machine 62 (Advanced Micro Devices X86-64)`, or `machine 7` for a number without a name.
[[nodiscard]] std::string described_machine(std::uint16_t machine);

// An object refused as a whole, or at one relocation entry.
struct ObjectRefusal {
  ElfError error;
  std::optional<EntryPlace> at;
};

// An object opened for loading: relocatable, for a machine machine_refusal() accepts.
[[nodiscard]] std::expected<elf::File, ElfError> open_for_loading(
    std::span<const std::uint8_t> object, const LoadOptions& options);

// Where the offsets of an input section whose duplicate strings or constants a link merged went
// in the merged bytes: its pieces tile it from offset 0 to its size.
struct MergedPieces {
  struct Piece {
    std::uint64_t input = 0;   // where the piece starts in the input section
    std::uint64_t output = 0;  // and in the merged bytes
  };
  std::vector<Piece> pieces;  // by input offset, the first at 0
  std::uint64_t size = 0;     // the input section's

  // The offset in the merged bytes of input offset `offset`; none at or past the end.
  [[nodiscard]] std::optional<std::uint64_t> output_offset(std::uint64_t offset) const {
    if (offset >= size || pieces.empty()) return std::nullopt;
    const auto after = std::ranges::upper_bound(pieces, offset, {}, &Piece::input);
    const Piece& piece = *(after - 1);
    return piece.output + (offset - piece.input);
  }
};

// The layout, with each section's address by section index: none for a section outside the
// image. A link also drops sections (a later COMDAT group's, unused ones), which are marked, and
// places sections apart from their addresses (regions far apart, debug information).
struct SectionLayout {
  Layout layout;
  std::vector<std::optional<std::uint64_t>> address_of;
  std::vector<bool> dropped;           // by section index; empty for a load, which drops nothing
  std::vector<std::size_t> offset_of;  // by section index; empty: the address less the base
  // By section index; empty when nothing was merged. A merged section's address is that of the
  // merged bytes it shares with the others of its kind.
  std::vector<const MergedPieces*> pieces_of;

  [[nodiscard]] bool is_dropped(std::size_t section) const {
    return section < dropped.size() && dropped[section];
  }
  [[nodiscard]] const MergedPieces* pieces(std::size_t section) const {
    return section < pieces_of.size() ? pieces_of[section] : nullptr;
  }
  // The address of `offset` in a section that has one: through its pieces when merged, none
  // past a merged section's end.
  [[nodiscard]] std::optional<std::uint64_t> address_in(std::size_t section,
                                                        std::uint64_t offset) const {
    const std::uint64_t start = address_of[section].value_or(0);
    const MergedPieces* merged = pieces(section);
    if (merged == nullptr) return start + offset;
    const auto at = merged->output_offset(offset);
    if (!at) return std::nullopt;
    return start + *at;
  }
  // Where a section with an address starts in the image's memory.
  [[nodiscard]] std::size_t image_offset(const elf::Section& placed) const {
    if (!offset_of.empty()) return offset_of[placed.index];
    return static_cast<std::size_t>(address_of[placed.index].value_or(layout.image_base) -
                                    layout.image_base);
  }
};

[[nodiscard]] std::expected<SectionLayout, ElfError> lay_out(const elf::File& file,
                                                             std::uint32_t image_base,
                                                             const LoadOptions& options);

// A symbol's value S, or why no entry may refer to it.
struct SymbolValue {
  std::uint64_t value = 0;
  std::string_view refusal;  // empty when the symbol has a value
  std::string_view name;     // for a section symbol, its section's name
  bool dropped = false;      // refused as defined in a section the link dropped
  // A merged section's section symbol: `value` is its merged bytes' address, and an entry's
  // S + A is that plus where the pieces put input offset A.
  const MergedPieces* pieces = nullptr;
};

// The refusal of a symbol whose value lies past the end of the merged section it is in.
inline constexpr std::string_view past_merged_section = "symbol past the end of its merged section";

// The values of a link's global names, which its objects' non-local symbols take.
class GlobalNames {
 public:
  GlobalNames() = default;
  GlobalNames(const GlobalNames&) = delete;
  GlobalNames& operator=(const GlobalNames&) = delete;
  GlobalNames(GlobalNames&&) = delete;
  GlobalNames& operator=(GlobalNames&&) = delete;
  virtual ~GlobalNames() = default;
  // The value, or the refusal, of a named non-local symbol of some object's symbol table, by the
  // name the link resolves it by.
  [[nodiscard]] virtual SymbolValue value(const elf::Symbol& symbol) const = 0;
};

// The symbol tables a load reads, each symbol's value, and the symbols that have an address.
class SymbolValues {
 public:
  // Reads every SHT_SYMTAB and every table that a relocation section is linked to. A load asks
  // the resolver once about each name of an undefined symbol; a link takes every named non-local
  // symbol's value from `globals`.
  [[nodiscard]] static std::expected<SymbolValues, ElfError> resolve(
      const elf::File& file, const SectionLayout& layout,
      std::span<const elf::Section* const> relocation_sections, const SymbolResolver& resolver,
      const GlobalNames* globals = nullptr);

  // The values of the table at section index `table`, which resolve() has read.
  [[nodiscard]] std::span<const SymbolValue> of_table(std::size_t table) const;
  [[nodiscard]] std::vector<PlacedSymbol> placed() && { return std::move(placed_); }

 private:
  std::vector<std::vector<SymbolValue>> tables_;  // by section index; empty for the others
  std::vector<PlacedSymbol> placed_;
};

// The name a relocation listing and a problem give a symbol.
[[nodiscard]] std::string_view shown_name(const elf::File& file, const elf::Symbol& symbol);

}  // namespace qorm_elf::loading
