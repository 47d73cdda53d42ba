#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "batch_entries.hpp"
#include "elf_file.hpp"
#include "loading.hpp"
#include "qorm_elf/object.hpp"

// A load's plan: the object opened, laid out and resolved, every entry checked, nothing written.
namespace qorm_elf::loading {

[[nodiscard]] inline LoadError object_error(ElfError error) {
  return {.object = std::move(error), .problems = {}};
}

// Everything a load needs, every check done, nothing written.
struct Plan {
  elf::File file;
  SectionLayout layout;
  SymbolValues symbols;  // the batches' views of symbol values point into it
  std::vector<Batch> batches;
  std::vector<std::string> skipped;
};

// Opens, lays out and resolves `object` and checks every entry of every relocation section it
// applies; refuses with the object's error or with every problem up to the options' limit.
[[nodiscard]] std::expected<Plan, LoadError> plan(std::span<const std::uint8_t> object,
                                                  std::uint32_t image_base,
                                                  const LoadOptions& options);

// Copies the allocated sections to their places in `image`, zeros between and for SHT_NOBITS.
void place_sections(const Plan& plan, std::span<std::uint8_t> image);

}  // namespace qorm_elf::loading
