#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "qorm_elf/qorm_elf.hpp"

namespace reference {

enum class Layout : std::uint8_t {
  exact,    // the image alone in a heap block of its own size, for the address sanitizer
  guarded,  // the image inside a larger buffer whose bytes on either side must survive
};

// Applies one relocation with the library and with the model and describes every way the
// two outcomes differ; empty when they agree byte for byte and message for message.
[[nodiscard]] std::string differences(std::span<const std::uint8_t> initial, std::size_t offset,
                                      std::uint32_t code, std::uint64_t value,
                                      std::uint32_t image_base, Layout layout);

// Reads the field with read_relocation and with the model and describes every way they
// differ; when the read succeeds, also applies the value read to a copy and describes it
// unless the copy is accepted and every byte stays as it was.
[[nodiscard]] std::string read_differences(std::span<const std::uint8_t> image, std::size_t offset,
                                           std::uint32_t code, std::uint32_t image_base,
                                           Layout layout);

// Applies a whole table with apply_relocations and lists its refusals with check_relocations
// (at most `limit`), and describes every way either differs from the model's fold of the
// single call; empty when they agree.
[[nodiscard]] std::string batch_differences(std::span<const std::uint8_t> initial,
                                            std::span<const qorm_elf::Relocation> entries,
                                            std::uint32_t image_base, Layout layout,
                                            std::size_t limit = 20);

}  // namespace reference
