#pragma once

// Draws fuzzer inputs that lean toward the places where encoders go wrong: field limits, the
// image base, the end of the image and offsets where a bounds check could wrap.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "qorm_elf/qorm_elf.hpp"

namespace picks {

inline std::size_t pick_offset(FuzzedDataProvider& input, std::size_t image_size) {
  switch (input.ConsumeIntegralInRange(0, 3)) {
    case 0: return input.ConsumeIntegralInRange<std::size_t>(0, image_size + 8);
    case 1:
      return std::numeric_limits<std::size_t>::max() -
             input.ConsumeIntegralInRange<std::size_t>(0, 15);
    case 2:
      return image_size - std::min<std::size_t>(image_size, input.ConsumeIntegralInRange(0, 8));
    default: return input.ConsumeIntegral<std::size_t>();
  }
}

inline std::uint32_t pick_code(FuzzedDataProvider& input) {
  return input.ConsumeBool() ? input.ConsumeIntegralInRange<std::uint32_t>(0, 20)
                             : input.ConsumeIntegral<std::uint32_t>();
}

inline std::uint32_t pick_base(FuzzedDataProvider& input) {
  constexpr std::array<std::uint32_t, 5> bases{0, 0x4C000, 0x4C002, 0xFFFFFFFC, 0xFFFFFFFF};
  return input.ConsumeBool() ? input.PickValueInArray(bases)
                             : input.ConsumeIntegral<std::uint32_t>();
}

inline std::uint64_t pick_value(FuzzedDataProvider& input, std::uint32_t image_base) {
  // The first value each field refuses, before and after scaling, and the base itself.
  constexpr std::array<std::uint64_t, 17> limits{
      0,        1U << 8,    1U << 16, 1U << 18,        1U << 19,       1U << 20,
      1U << 21, 1ULL << 32, 1U << 17, 1U << 19,        1U << 20,       1U << 21,
      1U << 22, 1ULL << 63, 0x40000,  0x10000ULL << 3, 0x10000ULL << 4};
  switch (input.ConsumeIntegralInRange(0, 3)) {
    case 0: {
      const std::uint64_t base = input.ConsumeBool() ? image_base : 0;
      const std::uint64_t limit = input.PickValueInArray(limits);
      return base + limit +
             static_cast<std::uint64_t>(input.ConsumeIntegralInRange<std::int64_t>(-40, 40));
    }
    case 1:
      return std::uint64_t{image_base} + input.ConsumeIntegralInRange<std::uint64_t>(0, 0x41000);
    case 2: return input.ConsumeIntegral<std::uint64_t>() >> input.ConsumeIntegralInRange(0, 63);
    default: return input.ConsumeIntegral<std::uint64_t>();
  }
}

// The image's bytes, as many as the fuzzer has left, filled up to `image_size`.
inline std::vector<std::uint8_t> pick_image(FuzzedDataProvider& input, std::size_t image_size) {
  std::vector<std::uint8_t> image = input.ConsumeBytes<std::uint8_t>(image_size);
  image.resize(image_size, 0xCC);
  return image;
}

// A table of up to `most` entries crowded into an image of `image_size` bytes.
inline std::vector<qorm_elf::Relocation> pick_table(FuzzedDataProvider& input,
                                                    std::size_t image_size,
                                                    std::uint32_t image_base, std::size_t most) {
  std::vector<qorm_elf::Relocation> table(input.ConsumeIntegralInRange<std::size_t>(0, most));
  for (qorm_elf::Relocation& entry : table) {
    entry.offset = pick_offset(input, image_size);
    entry.code = pick_code(input);
    entry.value = pick_value(input, image_base);
  }
  return table;
}

// Stops the fuzzer, showing what the harness found, when it found anything.
inline void trap_on_difference(const std::string& found) {
  if (found.empty()) return;
  std::fprintf(stderr, "library and model disagree: %s\n", found.c_str());
  __builtin_trap();
}

}  // namespace picks
