#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace CLI {
class Validator;
}

namespace qorm_elf::tool {

enum class NumberError : std::uint8_t { malformed, too_large };

// A number written in decimal digits or as `0x` and hexadecimal digits, up to 2^64 - 1.
[[nodiscard]] std::expected<std::uint64_t, NumberError> parse_number(std::string_view text);

// A number as parse_number reads it, optionally followed by K or M (either case) for KiB or MiB,
// as GNU ld takes a MEMORY command's sizes; past 2^64 - 1 is too_large.
[[nodiscard]] std::expected<std::uint64_t, NumberError> parse_size(std::string_view text);

// Why `text` is refused as a size, for a message: what parse_size reads.
[[nodiscard]] std::string not_a_size(std::string_view text);

// A size as a user writes it: `64M` or `4K` when whole MiB or KiB, else decimal.
[[nodiscard]] std::string size_text(std::uint64_t size);

// An address as GNU ld's -Ttext and --section-start read it: hexadecimal digits, after `0x` or
// not, up to 2^64 - 1; refused in GNU ld's words, "invalid hex number `TEXT'".
[[nodiscard]] std::expected<std::uint64_t, std::string> parse_gnu_hex(std::string_view text);

// `NAME=ADDRESS` of --section-start, the address as parse_gnu_hex reads it; without a name and
// `=`, refused as GNU ld refuses it: `invalid argument to option "--section-start"`.
[[nodiscard]] std::expected<std::pair<std::string, std::uint64_t>, std::string> parse_section_start(
    std::string_view text);

// `value` as 0x and lower-case hexadecimal digits.
[[nodiscard]] std::string hex(std::uint64_t value);

// Accepts what parse_number does, up to `largest`, and hands the option its value in decimal.
[[nodiscard]] CLI::Validator number_up_to(std::uint64_t largest);

// The same for what parse_size reads.
[[nodiscard]] CLI::Validator size_up_to(std::uint64_t largest);

}  // namespace qorm_elf::tool
