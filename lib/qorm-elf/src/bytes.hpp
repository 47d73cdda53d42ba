#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>

// Little-endian loads and stores through byte arrays: the image carries no alignment
// promise, and a pointer cast would break strict aliasing.
namespace qorm_elf::raw {

// Written so that no sum can wrap, whatever the offset.
[[nodiscard]] constexpr bool window_fits(std::size_t size, std::size_t offset,
                                         std::size_t width) noexcept {
  return offset <= size && width <= size - offset;
}

template <std::unsigned_integral T>
[[nodiscard]] inline T load_le(const std::uint8_t* source) noexcept {
  std::array<std::uint8_t, sizeof(T)> raw{};
  std::memcpy(raw.data(), source, sizeof(T));
  T result = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) {
    result |= static_cast<T>(static_cast<T>(raw[i]) << (8 * i));
  }
  return result;
}

template <std::unsigned_integral T>
inline void store_le(std::uint8_t* target, T value) noexcept {
  std::array<std::uint8_t, sizeof(T)> raw{};
  for (std::size_t i = 0; i < sizeof(T); ++i) {
    raw[i] = static_cast<std::uint8_t>(value >> (8 * i));
  }
  std::memcpy(target, raw.data(), sizeof(T));
}

}  // namespace qorm_elf::raw
