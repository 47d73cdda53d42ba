#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace CLI {
class Validator;
}

namespace qorm_elf::tool {

enum class NumberError : std::uint8_t { malformed, too_large };

// A number written in decimal digits or as `0x` and hexadecimal digits, up to 2^64 - 1.
[[nodiscard]] std::expected<std::uint64_t, NumberError> parse_number(std::string_view text);

// `value` as 0x and lower-case hexadecimal digits.
[[nodiscard]] std::string hex(std::uint64_t value);

// Accepts what parse_number does, up to `largest`, and hands the option its value in decimal.
[[nodiscard]] CLI::Validator number_up_to(std::uint64_t largest);

}  // namespace qorm_elf::tool
