#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

#include "refusals.hpp"

// The operations behind both interfaces, refusing with plain data: the C++ interface turns a
// refusal into an ElfError, the C interface writes its message into the caller's buffer.
// None allocates and none throws.
namespace qorm_elf::core {

using refusals::Refusal;

[[nodiscard]] std::expected<void, Refusal> apply(std::span<std::uint8_t> image, std::size_t offset,
                                                 std::uint32_t relocation, std::uint64_t value,
                                                 std::uint32_t image_base) noexcept;

[[nodiscard]] std::expected<std::uint64_t, Refusal> read(std::span<const std::uint8_t> image,
                                                         std::size_t offset,
                                                         std::uint32_t relocation,
                                                         std::uint32_t image_base) noexcept;

}  // namespace qorm_elf::core
