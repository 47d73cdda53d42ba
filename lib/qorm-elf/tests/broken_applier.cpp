// Stands in for the library's applier in the driver test: code 3 writes nothing, so the
// fields check must fail; code 9 encodes correctly, so the run check must pass. Linked
// before the library, it keeps the library's applier out of that executable.
#include <array>
#include <cstdint>

#include "qorm_elf/qorm_elf.hpp"

namespace qorm_elf {

std::expected<void, ElfError> apply_relocation(std::span<std::uint8_t> image, std::size_t offset,
                                               std::uint32_t relocation, std::uint64_t value,
                                               std::uint32_t image_base) {
  if (relocation != 9) return {};
  const auto word = read_u32(image, offset);
  if (!word) return std::unexpected(word.error());
  const std::uint64_t distance = (value - image_base) / 4;
  const auto patched = static_cast<std::uint32_t>((*word & 0xFFF0F000) |
                                                  ((distance & 0xF000) << 4) | (distance & 0xFFF));
  const std::array<std::uint8_t, 4> bytes = {
      static_cast<std::uint8_t>(patched), static_cast<std::uint8_t>(patched >> 8),
      static_cast<std::uint8_t>(patched >> 16), static_cast<std::uint8_t>(patched >> 24)};
  return write(image, offset, bytes);
}

}  // namespace qorm_elf
