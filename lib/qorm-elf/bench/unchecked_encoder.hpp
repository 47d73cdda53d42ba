#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

// The benchmark's baseline: places every accepted code with no check at all. It lives in a
// translation unit of its own so that, like apply_relocation, it is a real call that the
// compiler cannot specialise for the benchmark's arguments.
void unchecked_apply(std::span<std::uint8_t> image, std::size_t offset, std::uint32_t code,
                     std::uint64_t value, std::uint32_t base);
