/*
 * Reads and writes the numbers of the command line: parse_number reads the text, hex writes values
 * for messages, and number_up_to wraps both in a CLI11 validator.
 */
#include "numbers.hpp"

#include <CLI/CLI.hpp>
#include <array>
#include <charconv>
#include <system_error>

namespace qorm_elf::tool {

std::expected<std::uint64_t, NumberError> parse_number(std::string_view text) {
  int radix = 10;
  if (text.starts_with("0x")) {
    radix = 16;
    text.remove_prefix(2);
  }
  std::uint64_t value = 0;
  const char* const end = text.data() + text.size();
  // NOLINTNEXTLINE(bugprone-suspicious-stringview-data-usage): the end is passed too
  const auto [stop, error] = std::from_chars(text.data(), end, value, radix);
  // Overflow is tested first, so digits that do not fit are too large rather than malformed. The
  // next test refuses a bare `0x`, whose digits are empty, and trailing text as in `12z`.
  if (error == std::errc::result_out_of_range) return std::unexpected(NumberError::too_large);
  if (text.empty() || error != std::errc{} || stop != end) {
    return std::unexpected(NumberError::malformed);
  }
  return value;
}

std::string hex(std::uint64_t value) {
  // Sixteen digits hold the largest 64-bit value, so the conversion cannot run out of room.
  std::array<char, 16> digits{};
  char* const end = std::to_chars(digits.begin(), digits.end(), value, 16).ptr;
  return "0x" + std::string(digits.data(), end);
}

CLI::Validator number_up_to(std::uint64_t largest) {
  // CLI11 would read a leading 0 as octal, so the option receives the value in plain decimal.
  return {[largest](std::string& text) -> std::string {
            // CLI11 takes a returned text as the error and an empty one as success. On success the
            // argument is rewritten in place: `0x10` becomes `16`, and `010` becomes `10`.
            const auto value = parse_number(text);
            if (!value && value.error() == NumberError::malformed) {
              return "'" + text + "' is not a decimal or 0x hexadecimal number";
            }
            if (!value || *value > largest) {
              return text + " is above the largest value, " + hex(largest);
            }
            text = std::to_string(*value);
            return {};
          },
          ""};
}

}  // namespace qorm_elf::tool
