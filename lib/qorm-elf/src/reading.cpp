#include <cstddef>
#include <cstdint>
#include <expected>

#include "core.hpp"
#include "encoder.hpp"
#include "qorm_elf/qorm_elf.hpp"
#include "refusals.hpp"

namespace qorm_elf {

std::expected<std::uint64_t, refusals::Refusal> core::read(std::span<const std::uint8_t> image,
                                                           std::size_t offset,
                                                           std::uint32_t relocation,
                                                           std::uint32_t image_base) noexcept {
  const codes::Encoding& encoding = codes::encoding_of(relocation);
  if (encoding.group == codes::Group::rejected) {
    return std::unexpected(refusals::unknown_relocation(relocation));
  }
  // Code 0 spans no bytes, so it lies inside any image at any offset and reads 0.
  if (encoding.width == 0) return 0;
  if (!raw::window_fits(image.size(), offset, encoding.width)) {
    return std::unexpected(refusals::outside_section());
  }
  // The quantity scaled back up and measured from the origin is the smallest value that
  // places it: the origin is the first value that the code accepts.
  const std::uint64_t quantity =
      encoding.quantity_of(codes::field_bits(image.data() + offset, encoding));
  return encoding.origin(image_base) + (quantity << encoding.shift);
}

std::expected<std::uint64_t, ElfError> read_relocation(std::span<const std::uint8_t> image,
                                                       std::size_t offset, std::uint32_t relocation,
                                                       std::uint32_t image_base) {
  const auto read = core::read(image, offset, relocation, image_base);
  if (!read) return std::unexpected(refusals::to_error(read.error()));
  return *read;
}

}  // namespace qorm_elf
