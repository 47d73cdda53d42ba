#pragma once

#include "qorm_elf/requirements.hpp"
#ifdef QORM_ELF_REQUIREMENTS_MET

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qorm_elf/error.hpp"
#include "qorm_elf/image_memory.hpp"

// Loading an ELF relocatable object of the Zelkon architecture into a flat image at a base
// address, all or nothing, and listing any object's relocations. The object's bytes are the
// caller's, read in place and never copied or written; no call keeps state between calls.
//
// An object is accepted when it is ELF32 or ELF64, little-endian and relocatable (ET_REL). Every
// other object, and every malformed one, is refused with one Object error whose message is
// static text: libelf's own where libelf refuses, otherwise one of
//   "not an ELF file", "big-endian object", "not a relocatable object",
//   "object for another machine" or "object for machine N (NAME)" (LoadOptions::machine),
//   "wrong section header entry size",
//   "section header table outside the file", "section outside the file",
//   "section index out of range",
//   "symbol index out of range" (for an entry's symbol, with LoadError::at naming the entry),
//   "name outside its string table",
//   "relocation section not linked to a symbol table", "wrong relocation entry size",
//   "wrong symbol entry size", "image too large" (larger than LoadOptions::image_limit, or past
//   the end of the 64-bit address space), "CREL relocations cut short" (a CREL number that runs
//   past its section, or more entries counted than its bytes hold), "CREL value out of range" (a
//   CREL number wider than its field: past 64 bits, or a delta past what its encoder writes).
// load_object alone refuses an object with a section whose relocations it does not apply, naming
// the section's kind: "SHT_RELR relocations not applied", "Android packed relocations not
// applied" (0x60000001, 0x60000002), "relocation section of an unknown kind not applied" (a kind
// from SHT_LOOS to SHT_HIPROC named .rel*, .rela* or .crel* whose sh_info is not a section
// outside the image).
namespace qorm_elf {

// The name GNU readelf gives the ELF machine number of a known other architecture than Zelkon,
// such as "Intel 80386" for 3 or "Advanced Micro Devices X86-64" for 62; empty for any other
// number, 0 among them.
[[nodiscard]] std::string_view machine_name(std::uint16_t machine);

// Gives the address of an undefined symbol by name, or nothing when it does not know it.
using SymbolResolver = std::function<std::optional<std::uint64_t>(std::string_view name)>;

struct LoadOptions {
  // Zelkon has no ELF machine number fixed here: when set, an object whose e_machine differs is
  // refused; when not, only an object for a known other architecture (one that machine_name()
  // names) is. The refusal names a known machine, "object for machine 62 (Advanced Micro Devices
  // X86-64)", and is "object for another machine" for any other number.
  std::optional<std::uint16_t> machine;
  // Asked once about each name that an undefined symbol of the object's symbol tables carries,
  // and about no other. Empty: no undefined symbol resolves.
  SymbolResolver resolve;
  // The largest image, in bytes, that a load lays out; a larger one is refused ("image too
  // large") before anything is allocated or written.
  std::uint64_t image_limit = std::uint64_t{1} << 30;
  // At most this many problems are returned by a refused load; with 0, a refused load returns
  // none.
  std::size_t problem_limit = 20;
};

enum class Binding : std::uint8_t { local, global, weak };

// An allocated section where the layout puts it.
struct PlacedSection {
  std::string name;
  std::uint64_t address = 0;
  std::uint64_t size = 0;

  friend bool operator==(const PlacedSection&, const PlacedSection&) = default;
};

// A named symbol with an address: defined in an allocated section, absolute, resolved, or weak
// and unresolved (at 0). Section and file symbols are left out.
struct PlacedSymbol {
  std::string name;
  Binding binding = Binding::local;
  std::uint64_t address = 0;

  friend bool operator==(const PlacedSymbol&, const PlacedSymbol&) = default;
};

// Where an object's allocated sections go. Every allocated section (SHF_ALLOC), in
// section-header order, zero-sized ones included, starts at the lowest address not below the
// end of the section before it (the image base for the first) that is a multiple of its
// sh_addralign (0 and 1 ask for none); the gaps are zeros, SHT_NOBITS sections are zeros. The
// image runs from the base to the end of the last allocated section.
struct Layout {
  std::uint32_t image_base = 0;
  std::size_t size = 0;
  std::vector<PlacedSection> sections;
};

// The layout of `object` at `image_base`, for a caller that provides the image's memory. Reads
// only the object's header and section headers.
[[nodiscard]] std::expected<Layout, ElfError> layout_object(std::span<const std::uint8_t> object,
                                                            std::uint32_t image_base,
                                                            const LoadOptions& options = {});

// A relocation entry that a load could not place.
struct Problem {
  std::string relocation_section;  // e.g. ".rela.text"
  std::size_t entry = 0;           // the entry's index in that section
  std::string target_section;      // the section it patches
  std::uint64_t offset = 0;        // the field's offset in the target section
  // The symbol's name; for a section symbol, its section's name; empty for symbol 0.
  std::string symbol;
  // What apply_relocation gives for the entry, or the symbol's refusal, a Link carrying
  // "undefined symbol", "common symbol" or "symbol in a section outside the image".
  ElfError error;

  friend bool operator==(const Problem&, const Problem&) = default;
};

// One line: `.rela.text entry 3: .text+0x10 against uart_base: Link("...")`, with the error's
// rendering; without " against ..." when the symbol has no name.
std::ostream& operator<<(std::ostream& out, const Problem& problem);

// The same line with the error's plain text (message()) in place of its rendering.
[[nodiscard]] std::string message(const Problem& problem);

// A relocation entry: its relocation section and its index there.
struct EntryPlace {
  std::string section;
  std::size_t entry = 0;

  friend bool operator==(const EntryPlace&, const EntryPlace&) = default;
};

// `.rela.text entry 3: symbol index out of range`: the error's plain text after the entry, when
// there is one.
[[nodiscard]] std::string message(const std::optional<EntryPlace>& at, const ElfError& error);

// Why a load was refused: either the object itself (one error: an Object error, or a Tool error
// when the caller's buffer is smaller than the image; `at` the entry that names a symbol past
// its table, for "symbol index out of range"), or every relocation entry that could not be
// placed, in the header order of the relocation sections and the table order within each, one
// per entry, at most LoadOptions::problem_limit of them, and how many more were found.
struct LoadError {
  std::optional<ElfError> object;
  std::vector<Problem> problems;
  std::size_t omitted = 0;  // the entries refused past the limit, not in `problems`
  std::optional<EntryPlace> at;
};

// `and 37 more problems` (`and 1 more problem`): the line that follows the problems kept when
// more were found.
[[nodiscard]] std::string omitted_problems(std::size_t count);

// The object's error (after its entry, when it has one), or each problem, one per line, then
// omitted_problems() when some were.
std::ostream& operator<<(std::ostream& out, const LoadError& error);

// A loaded image: its bytes, in memory it owns or in the caller's, and what was placed.
class LoadedImage {
 public:
  LoadedImage(LoadedImage&&) noexcept = default;
  LoadedImage& operator=(LoadedImage&&) noexcept = default;
  LoadedImage(const LoadedImage&) = delete;
  LoadedImage& operator=(const LoadedImage&) = delete;
  ~LoadedImage() = default;

  // The image's bytes, from the base to the end of the last allocated section.
  [[nodiscard]] std::span<std::uint8_t> bytes() noexcept { return bytes_; }
  [[nodiscard]] std::span<const std::uint8_t> bytes() const noexcept { return bytes_; }
  [[nodiscard]] std::uint32_t image_base() const noexcept { return image_base_; }
  [[nodiscard]] const std::vector<PlacedSection>& sections() const noexcept { return sections_; }
  // In symbol-table order.
  [[nodiscard]] const std::vector<PlacedSymbol>& symbols() const noexcept { return symbols_; }
  // The relocation sections that patch sections outside the image (debug information, for
  // one), which a load does not apply, in header order.
  [[nodiscard]] const std::vector<std::string>& skipped() const noexcept { return skipped_; }

 private:
  friend class ImageBuilder;
  LoadedImage() = default;

  ImageMemory owned_;  // empty when the image is in the caller's memory
  std::span<std::uint8_t> bytes_;
  std::uint32_t image_base_ = 0;
  std::vector<PlacedSection> sections_;
  std::vector<PlacedSymbol> symbols_;
  std::vector<std::string> skipped_;
};

// Loads `object` at `image_base` into a new buffer that the result owns.
//
// Every section, symbol table and relocation section is checked, the relocation sections that a
// load skips too, so that a load refuses what list_relocations refuses.
//
// The value a relocation places is S + A modulo 2^64. S, the symbol's value (also modulo 2^64):
// for a symbol
// defined in an allocated section, the section's address plus st_value; SHN_ABS, st_value; a
// section symbol, its section's address; symbol 0, 0; an undefined symbol, what the resolver
// gives, or 0 for a weak one it does not know. A: r_addend for RELA; for REL the addend held in
// the field, as read_relocation reads it with image base 0 from the object's own bytes, before
// any entry is placed; a field in a SHT_NOBITS section reads as the zeros the section holds. A
// REL entry whose field read_relocation refuses (outside its section, an unknown code) is a
// problem with that error, Link("relocation outside section") for a field outside: no addend is
// made up for it. The code is the entry's type (the low 8 bits of r_info for ELF32, the low 32
// for ELF64).
//
// SHT_CREL sections (LLVM's compact relocations) are decoded and applied as SHT_RELA sections
// are, or as SHT_REL when their header says the fields hold the addends.
//
// Every SHT_RELA and SHT_REL section whose target (sh_info) is allocated is applied, in header
// order, each entry to its own target section's bytes with `image_base`, as apply_relocations
// does: a field that leaves its section is refused even when another section follows. Every
// symbol is resolved and every entry checked before the first byte is written; a symbol is
// refused (undefined and not weak, common, or in a section outside the image) only at the
// entries that refer to it.
[[nodiscard]] std::expected<LoadedImage, LoadError> load_object(
    std::span<const std::uint8_t> object, std::uint32_t image_base,
    const LoadOptions& options = {});

// The same load into the caller's memory: the image takes the first layout_object().size bytes
// of `image`, and no byte of `image` changes when the load is refused.
[[nodiscard]] std::expected<LoadedImage, LoadError> load_object(
    std::span<const std::uint8_t> object, std::uint32_t image_base, std::span<std::uint8_t> image,
    const LoadOptions& options = {});

// Every check of load_object, with the very refusal or problems it gives, and no image: each
// entry is checked against its target section's size and its REL field read from the object,
// so the memory a check takes does not grow with the image (a 1 GiB SHT_NOBITS section costs
// nothing). Success means load_object succeeds given the memory for the image.
[[nodiscard]] std::expected<void, LoadError> check_object(std::span<const std::uint8_t> object,
                                                          std::uint32_t image_base,
                                                          const LoadOptions& options = {});

// One entry of a relocation section, as `readelf -r` lists it.
struct RelocationEntry {
  // An ELF64 MIPS entry's r_info holds three types and a special symbol (r_ssym) beside the
  // symbol index; `type` is its first type, r_type.
  struct MipsTypes {
    std::uint8_t type2 = 0;
    std::uint8_t type3 = 0;
    std::uint8_t special_symbol = 0;

    friend bool operator==(const MipsTypes&, const MipsTypes&) = default;
  };

  std::string section;  // the relocation section
  std::string target;   // the section it patches (sh_info); empty for none
  std::size_t index = 0;
  std::uint64_t offset = 0;
  std::uint32_t type = 0;
  std::uint32_t symbol_index = 0;
  // The symbol's name; for a section symbol, its section's name; empty for symbol 0.
  std::string symbol;
  std::optional<std::int64_t> addend;  // none for REL, and for CREL without addends
  // What read_relocation reads from the field in the object's bytes with image base 0, where
  // the type is an accepted Zelkon code and the field lies inside its section's bytes.
  std::optional<std::uint64_t> reads;
  // For an ELF64 object for EM_MIPS (8) only.
  std::optional<MipsTypes> mips;

  friend bool operator==(const RelocationEntry&, const RelocationEntry&) = default;
};

using RelocationVisitor = std::function<void(const RelocationEntry&)>;

// Hands `visit` every entry of every SHT_REL, SHT_RELA and SHT_CREL section of `object`, in header
// order, one at a time in one RelocationEntry that is reused, so that a listing holds nothing per
// entry. Takes a little-endian ELF32 or ELF64 object of any type and for any machine; refuses
// any other, and a malformed one, with an Object error as load_object does, before the first
// call of `visit`.
//
// It checks what it reads: the section headers, the section names, the relocation sections,
// their targets' headers, the symbol tables they are linked to with their string tables, and
// each symbol that an entry names. A section that lies outside the file is refused only when
// it is one of those; a symbol that no entry names is not read. A relocation section with
// sh_link 0 is listed when all its entries name symbol 0; an entry that names another symbol is
// refused ("relocation section not linked to a symbol table").
[[nodiscard]] std::expected<void, ElfError> for_each_relocation(
    std::span<const std::uint8_t> object, const RelocationVisitor& visit);

// The entry at which for_each_relocation refuses `object`, when it refuses it at one ("symbol
// index out of range": the entry names a symbol past its table); none for an object it accepts
// or refuses as a whole. For a message that names the entry, with message(at, error).
[[nodiscard]] std::optional<EntryPlace> refused_entry(std::span<const std::uint8_t> object);

// The entries for_each_relocation visits, gathered.
[[nodiscard]] std::expected<std::vector<RelocationEntry>, ElfError> list_relocations(
    std::span<const std::uint8_t> object);

}  // namespace qorm_elf

#endif  // QORM_ELF_REQUIREMENTS_MET
