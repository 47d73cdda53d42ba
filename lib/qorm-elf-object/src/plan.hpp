#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "batch_entries.hpp"
#include "elf_file.hpp"
#include "entry_problems.hpp"
#include "loading.hpp"
#include "qorm_elf/object.hpp"

// The steps that a load and a link share once an object is laid out: its relocation sections
// sorted, its symbols valued, every entry checked; then the image placed and patched.
namespace qorm_elf::loading {

// The object refused as a whole, or at the entry `at`.
[[nodiscard]] inline LoadError object_error(ElfError error,
                                            std::optional<EntryPlace> at = std::nullopt) {
  return {.object = std::move(error), .problems = {}, .omitted = 0, .at = std::move(at)};
}
[[nodiscard]] inline LoadError object_error(ObjectRefusal refusal) {
  return object_error(std::move(refusal.error), std::move(refusal.at));
}

// One object with every check done, nothing written.
struct ObjectPlan {
  elf::File file;
  SectionLayout layout;
  SymbolValues symbols;  // the batches' views of symbol values point into it
  std::vector<Batch> batches;
  std::vector<std::string> skipped;  // relocation sections whose targets are not placed
};

// How an object's symbols are valued: by the resolver alone (a load), or from a link's globals.
struct Valuation {
  const SymbolResolver& resolver;
  const GlobalNames* globals = nullptr;
};

// Sorts the relocation sections of a laid-out object into applied, skipped and (with a dropped
// target) left out, values its symbols and checks every entry of the applied ones, noting
// problems; refuses a malformed object or one with relocations a load does not apply.
[[nodiscard]] std::expected<ObjectPlan, ObjectRefusal> plan_object(elf::File file,
                                                                   SectionLayout layout,
                                                                   const Valuation& valuation,
                                                                   std::uint32_t image_base,
                                                                   Problems& problems);

// Bytes at an offset in the image, zeros after them up to `size`: a section's (none for
// SHT_NOBITS), or the merged pieces of a link.
struct Placement {
  std::span<const std::uint8_t> bytes;
  std::size_t size = 0;
  std::size_t offset = 0;

  [[nodiscard]] static Placement of(const elf::Section& section, std::size_t offset) {
    return {.bytes = section.no_bits() ? std::span<const std::uint8_t>() : section.bytes,
            .size = static_cast<std::size_t>(section.size),
            .offset = offset};
  }
};

// Copies the sections to their places, in increasing offsets (an empty section before the
// section at its offset), with zeros between them.
void place_sections(std::span<const Placement> placements, std::span<std::uint8_t> image);

// Applies every checked batch to the image; a refusal here would mean the check missed it.
[[nodiscard]] std::optional<Problem> apply_batches(std::span<const Batch> batches,
                                                   std::span<std::uint8_t> image,
                                                   std::uint32_t image_base);

}  // namespace qorm_elf::loading
