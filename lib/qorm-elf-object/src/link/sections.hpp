#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

#include "inputs.hpp"
#include "loading.hpp"
#include "qorm_elf/link.hpp"

// Where a link's sections go: unused ones dropped, the rest gathered into output sections by
// name, laid out from the base.
namespace qorm_elf::linking {

// The output section an input section of this name goes into.
[[nodiscard]] std::string_view output_name(std::string_view name);

// With gc_sections, marks every allocated section that no root reaches through relocations.
void drop_unused(LinkInputs& inputs, const LinkOptions& options);

// A common symbol the link allocates, at `address`.
struct AllocatedCommon {
  std::string_view name;
  std::uint64_t address = 0;
};

struct LinkLayout {
  std::vector<OutputSection> sections;
  std::vector<loading::SectionLayout> objects;  // by object: each section's address
  std::vector<AllocatedCommon> commons;         // in order of the names' first appearance
  std::uint64_t size = 0;
};

// Lays out every kept allocated section, and the common symbols in `.bss`; refuses an image
// larger than the limit or past 2^64 - 1 ("image too large").
[[nodiscard]] std::expected<LinkLayout, ElfError> lay_out(const LinkInputs& inputs,
                                                          std::uint32_t image_base,
                                                          const LinkOptions& options);

}  // namespace qorm_elf::linking
