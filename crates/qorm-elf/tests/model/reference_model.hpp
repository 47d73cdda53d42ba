#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

// A second statement of every relocation code, written from the rules alone and sharing no
// code with the library: fields are placed one bit at a time, bounds are computed in 128
// bits, and each code has its own case with its checks in the documented order.
namespace reference {

struct Outcome {
  std::vector<std::uint8_t> image;  // the image after the call; as it was when refused
  std::string error;                // the rendered error, empty on success

  friend bool operator==(const Outcome&, const Outcome&) = default;
};

[[nodiscard]] Outcome apply(std::span<const std::uint8_t> image, std::size_t offset,
                            std::uint32_t code, std::uint64_t value, std::uint32_t image_base);

}  // namespace reference
