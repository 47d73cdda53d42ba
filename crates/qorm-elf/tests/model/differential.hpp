#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace reference {

enum class Layout {
  exact,    // the image alone in a heap block of its own size, for the address sanitizer
  guarded,  // the image inside a larger buffer whose bytes on either side must survive
};

// Applies one relocation with the library and with the model and describes every way the
// two outcomes differ; empty when they agree byte for byte and message for message.
[[nodiscard]] std::string differences(std::span<const std::uint8_t> initial, std::size_t offset,
                                      std::uint32_t code, std::uint64_t value,
                                      std::uint32_t image_base, Layout layout);

}  // namespace reference
