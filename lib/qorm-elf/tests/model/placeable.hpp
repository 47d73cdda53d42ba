#pragma once

#include <cstddef>
#include <cstdint>

#include "model/reference_model.hpp"

// The codes that tests and benchmarks draw, and the values each code places, taken from the
// reference model rather than from the library under test.
namespace reference {

// The codes to draw are reference::accepted_codes.

// The values a code places with the image based at `image_base`: from `first` to `last`, in
// steps of `step`. A code that places nothing, or that is refused, is given any value.
struct Placeable {
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  std::uint64_t step = 1;
};

[[nodiscard]] Placeable placeable(std::uint32_t code, std::uint32_t image_base);

// A value the code places at `image_base`, drawn from the whole of its field by `random`.
[[nodiscard]] std::uint64_t placeable_value(std::uint32_t code, std::uint64_t random,
                                            std::uint32_t image_base);

// The bytes from the offset that the code's field spans.
[[nodiscard]] std::size_t field_bytes(std::uint32_t code);

}  // namespace reference
