/*
 * Builds strings by appending pieces one after another. concat folds its arguments, left to right,
 * through the append overload each type selects, so an integer prints in decimal unless it is
 * wrapped in Hex.
 */
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>

// Messages and printed scripts put together from pieces: text, characters and numbers.
namespace qorm_elf::script::text {

struct Hex {
  std::uint64_t value;
};

inline void append(std::string& out, std::string_view piece) { out += piece; }
inline void append(std::string& out, char piece) { out += piece; }
inline void append(std::string& out, Hex piece) {
  constexpr std::string_view digits = "0123456789abcdef";
  std::array<char, 16> buffer{};
  std::size_t used = 0;
  // Digits come out lowest first, so they fill the buffer backwards: 0x2f stores f, then 2 before
  // it. The do-while gives zero one digit.
  do {
    buffer.at(buffer.size() - ++used) = digits[piece.value & 0xf];
    piece.value >>= 4;
  } while (piece.value != 0);
  out += "0x";
  out.append(buffer.data() + (buffer.size() - used), used);
}
template <std::integral Number>
  requires(!std::same_as<Number, char>)
void append(std::string& out, Number piece) {
  out += std::to_string(piece);
}

template <typename... Pieces>
[[nodiscard]] std::string concat(const Pieces&... pieces) {
  std::string out;
  (append(out, pieces), ...);
  return out;
}

}  // namespace qorm_elf::script::text
