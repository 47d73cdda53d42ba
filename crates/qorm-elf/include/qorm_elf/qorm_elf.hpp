#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

#include "qorm_elf/error.hpp"

namespace qorm_elf {

[[nodiscard]] std::expected<std::uint32_t, ElfError> read_u32(std::span<const std::uint8_t> image,
                                                              std::size_t offset);

[[nodiscard]] std::expected<void, ElfError> write(std::span<std::uint8_t> image, std::size_t offset,
                                                  std::span<const std::uint8_t> bytes);

[[nodiscard]] std::expected<void, ElfError> apply_relocation(std::span<std::uint8_t> image,
                                                             std::size_t offset,
                                                             std::uint32_t relocation,
                                                             std::uint64_t value,
                                                             std::uint32_t image_base);

}  // namespace qorm_elf
