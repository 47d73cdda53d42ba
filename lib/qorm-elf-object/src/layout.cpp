/*
 * Assigns addresses to the allocated sections of one relocatable object, packed in section order
 * from a base address, each at its own alignment. Opening comes first and refuses a file whose
 * machine the options do not accept; the layout then walks the sections with a running end
 * address. layout_object chains the two and hands back the Layout alone, without the table of
 * addresses by section index.
 */
#include <cstdint>
#include <expected>
#include <limits>
#include <string>

#include "loading.hpp"

namespace qorm_elf {
namespace loading {

std::expected<elf::File, ElfError> open_for_loading(std::span<const std::uint8_t> object,
                                                    const LoadOptions& options) {
  auto file = elf::File::open(object, elf::File::Kind::relocatable);
  if (!file) return file;
  if (const auto refused = machine_refusal(file->machine(), options.machine); !refused.empty()) {
    return std::unexpected(elf::refusal(refused));
  }
  return file;
}

std::expected<SectionLayout, ElfError> lay_out(const elf::File& file, std::uint32_t image_base,
                                               const LoadOptions& options) {
  SectionLayout result;
  result.layout.image_base = image_base;
  result.address_of.resize(file.sections().size());
  // Capped to size_t so that the cast of the final size cannot truncate.
  const std::uint64_t limit =
      std::min<std::uint64_t>(options.image_limit, std::numeric_limits<std::size_t>::max());
  std::uint64_t end = image_base;
  for (const elf::Section& section : file.sections()) {
    if (!section.allocated()) continue;
    const std::optional<std::uint64_t> address = aligned(end, section.alignment);
    // Padding counts towards the limit. With the base at 0x1000 and end at 0x1005, alignment 16
    // gives 0x1010, and 0x20 bytes move end to 0x1030: 0x30 used.
    if (!address || __builtin_add_overflow(*address, section.size, &end) ||
        end - image_base > limit) {
      return std::unexpected(elf::refusal("image too large"));
    }
    result.address_of[section.index] = address;
    result.layout.sections.push_back(
        {.name = std::string(section.name), .address = *address, .size = section.size});
  }
  result.layout.size = static_cast<std::size_t>(end - image_base);
  return result;
}

}  // namespace loading

std::expected<Layout, ElfError> layout_object(std::span<const std::uint8_t> object,
                                              std::uint32_t image_base,
                                              const LoadOptions& options) {
  const auto file = loading::open_for_loading(object, options);
  if (!file) return std::unexpected(file.error());
  auto laid_out = loading::lay_out(*file, image_base, options);
  if (!laid_out) return std::unexpected(laid_out.error());
  return std::move(laid_out->layout);
}

}  // namespace qorm_elf
