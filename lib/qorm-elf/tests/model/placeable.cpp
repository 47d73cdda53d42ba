#include "model/placeable.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include "model/reference_model.hpp"

namespace reference {
namespace {

struct Shape {
  std::size_t bytes = 0;
  std::uint64_t scale = 1;
};

// The model's facts of each accepted code, in the order of accepted_codes, read once.
const std::array<Shape, accepted_codes.size()>& shapes() {
  static const std::array<Shape, accepted_codes.size()> read = [] {
    std::array<Shape, accepted_codes.size()> shapes{};
    std::ranges::transform(accepted_codes, shapes.begin(), [](std::uint32_t code) {
      const CodeFacts model = facts(code);
      return Shape{.bytes = model.bytes, .scale = model.scale};
    });
    return shapes;
  }();
  return read;
}

Shape shape(std::uint32_t code) {
  const auto* const found = std::ranges::find(accepted_codes, code);
  return found == accepted_codes.end()
             ? Shape{}
             : shapes()[static_cast<std::size_t>(found - accepted_codes.begin())];
}

}  // namespace

// The smallest value is what a field of zeros reads back as, the largest what a field of ones
// does: the model reads every field back as the smallest value that places it.
Placeable placeable(std::uint32_t code, std::uint32_t image_base) {
  const Shape found = shape(code);
  if (found.bytes == 0) {
    return {.first = 0, .last = std::numeric_limits<std::uint64_t>::max(), .step = 1};
  }
  constexpr std::array<std::uint8_t, 8> zeros{};
  std::array<std::uint8_t, 8> ones{};
  ones.fill(0xFF);
  return {.first = read(zeros, 0, code, image_base).value,
          .last = read(ones, 0, code, image_base).value,
          .step = found.scale};
}

std::uint64_t placeable_value(std::uint32_t code, std::uint64_t random, std::uint32_t image_base) {
  const Placeable values = placeable(code, image_base);
  // Every field holds the quantities from 0 to 2^k - 1, so masking draws from all of them.
  const std::uint64_t largest_quantity = (values.last - values.first) / values.step;
  return values.first + ((random & largest_quantity) * values.step);
}

std::size_t field_bytes(std::uint32_t code) { return shape(code).bytes; }

}  // namespace reference
