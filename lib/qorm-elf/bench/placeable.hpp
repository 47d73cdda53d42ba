#pragma once

#include <cstdint>

#include "model/placeable.hpp"

// What the benchmarks draw their tables from, the applier's and the loader's alike: the
// reference model's codes, and values each code places at one image base.
namespace bench {

inline constexpr std::uint32_t image_base = 0x4C000;

using reference::accepted_codes;

inline std::uint64_t placeable_value(std::uint32_t code, std::uint64_t random) {
  return reference::placeable_value(code, random, image_base);
}

}  // namespace bench
