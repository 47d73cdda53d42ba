#pragma once

#include <array>
#include <cstdint>

// What the benchmarks draw their tables from: the applier's and the loader's alike.
namespace bench {

inline constexpr std::uint32_t image_base = 0x4C000;

inline constexpr std::array<std::uint32_t, 14> accepted_codes{0, 1, 2, 3,  4,  5,  6,
                                                              7, 8, 9, 14, 15, 16, 17};

// A value the code can place at image_base, drawn from the whole of its field.
inline std::uint64_t placeable_value(std::uint32_t code, std::uint64_t random) {
  switch (code) {
    case 1: return random & 0xFF;
    case 2: return random & 0xFFFF;
    case 3: return random & 0xFFFFF;
    case 4: return random & 0xFFFFFFFF;
    case 5: return random;
    case 6:
    case 9: return image_base + ((random & 0xFFFF) << 2);
    case 7: return (random & 0x3FFFF) << 2;
    case 8: return (random & 0x7FFFF) << 2;
    case 14: return (random & 0xFFFF) << 3;
    case 15: return (random & 0xFFFF) << 4;
    case 16: return (random & 0xFFFF) << 5;
    case 17: return random & 0x1FFFFF;
    default: return random;
  }
}

}  // namespace bench
