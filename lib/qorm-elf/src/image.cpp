#include <cstring>

#include "bytes.hpp"
#include "qorm_elf/qorm_elf.hpp"
#include "refusals.hpp"

namespace qorm_elf {

std::expected<std::uint32_t, ElfError> read_u32(std::span<const std::uint8_t> image,
                                                std::size_t offset) {
  if (!raw::window_fits(image.size(), offset, sizeof(std::uint32_t))) {
    return std::unexpected(refusals::to_error(refusals::outside_section()));
  }
  return raw::load_le<std::uint32_t>(image.data() + offset);
}

std::expected<void, ElfError> write(std::span<std::uint8_t> image, std::size_t offset,
                                    std::span<const std::uint8_t> bytes) {
  if (!raw::window_fits(image.size(), offset, bytes.size())) {
    return std::unexpected(refusals::to_error(refusals::outside_section()));
  }
  // The bytes may lie in the image itself, before or after the window: copied as memmove
  // copies, the window ends up holding them as they were.
  if (!bytes.empty()) std::memmove(image.data() + offset, bytes.data(), bytes.size());
  return {};
}

}  // namespace qorm_elf
