/*
 * Turns command-line text into 64-bit numbers and numbers back into text. The parsers build on
 * each other: parse_size strips a suffix and hands the rest to parse_number, and
 * parse_section_start splits its argument and hands the address to parse_gnu_hex. The CLI11
 * validators wrap parse_number and parse_size, adding an upper limit and rewriting the option's
 * text in decimal. No function keeps state, and a refusal comes back as an error value or a
 * message.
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
  // Tested first because from_chars consumes every digit even on overflow: `99999999999999999999x`
  // is too_large, not malformed.
  if (error == std::errc::result_out_of_range) return std::unexpected(NumberError::too_large);
  // from_chars stops quietly at the first foreign character, so `12x` is caught only by `stop !=
  // end`. A bare `0x` arrives here empty.
  if (text.empty() || error != std::errc{} || stop != end) {
    return std::unexpected(NumberError::malformed);
  }
  return value;
}

std::expected<std::uint64_t, NumberError> parse_size(std::string_view text) {
  std::uint64_t unit = 1;
  if (!text.empty()) {
    switch (text.back()) {
      case 'k':
      case 'K': unit = std::uint64_t{1} << 10; break;
      case 'm':
      case 'M': unit = std::uint64_t{1} << 20; break;
      default: break;
    }
  }
  // A suffix alone, such as `K`, leaves an empty text, which parse_number refuses as malformed;
  // `0x10K` gives 16 * 1024 = 16384.
  if (unit != 1) text.remove_suffix(1);
  const auto value = parse_number(text);
  if (!value) return value;
  std::uint64_t scaled = 0;
  // The digits can fit while the product does not: `18014398509481984K` is 2^54 * 2^10 = 2^64.
  if (__builtin_mul_overflow(*value, unit, &scaled)) return std::unexpected(NumberError::too_large);
  return scaled;
}

std::string not_a_size(std::string_view text) {
  return "'" + std::string(text) +
         "' is not a decimal or 0x hexadecimal number with an optional suffix k, K (KiB), m or M "
         "(MiB)";
}

std::string size_text(std::uint64_t size) {
  constexpr std::uint64_t kib = std::uint64_t{1} << 10;
  constexpr std::uint64_t mib = std::uint64_t{1} << 20;
  // Zero divides evenly by both units, so it is excluded to print as `0`. The larger unit goes
  // first: 2097152 gives `2M`, while 1572864 gives `1536K`.
  if (size != 0 && size % mib == 0) return std::to_string(size / mib) + "M";
  if (size != 0 && size % kib == 0) return std::to_string(size / kib) + "K";
  return std::to_string(size);
}

std::expected<std::uint64_t, std::string> parse_gnu_hex(std::string_view text) {
  std::string_view digits = text;
  if (digits.starts_with("0x") || digits.starts_with("0X")) digits.remove_prefix(2);
  std::uint64_t value = 0;
  const char* const end = digits.data() + digits.size();
  // NOLINTNEXTLINE(bugprone-suspicious-stringview-data-usage): the end is passed too
  const auto [stop, error] = std::from_chars(digits.data(), end, value, 16);
  // Overflow shares the malformed message, which quotes the text with any prefix it had.
  if (digits.empty() || error != std::errc{} || stop != end) {
    return std::unexpected("invalid hex number `" + std::string(text) + "'");
  }
  return value;
}

std::expected<std::pair<std::string, std::uint64_t>, std::string> parse_section_start(
    std::string_view text) {
  const std::size_t equals = text.find('=');
  // The first `=` splits, so a name cannot contain one: `a=b=10` is refused for its address
  // `b=10`.
  if (equals == std::string_view::npos || equals == 0) {
    return std::unexpected(std::string(R"(invalid argument to option "--section-start")"));
  }
  const auto address = parse_gnu_hex(text.substr(equals + 1));
  if (!address) return std::unexpected(address.error());
  return std::pair(std::string(text.substr(0, equals)), *address);
}

std::string hex(std::uint64_t value) {
  // Sixteen digits hold any 64-bit value in hexadecimal, so to_chars cannot run out of room.
  std::array<char, 16> digits{};
  char* const end = std::to_chars(digits.begin(), digits.end(), value, 16).ptr;
  return "0x" + std::string(digits.data(), end);
}

namespace {

// Accepts what `parse` reads up to `largest`, `refused` naming a malformed text, and hands the
// option its value in decimal.
template <typename Parse, typename Refused>
CLI::Validator checked_up_to(std::uint64_t largest, Parse parse, Refused refused) {
  // CLI11 would read a leading 0 as octal, so the option receives the value in plain decimal.
  return {[largest, parse, refused](std::string& text) -> std::string {
            const std::expected<std::uint64_t, NumberError> value = parse(text);
            if (!value && value.error() == NumberError::malformed) return refused(text);
            // A value past 64 bits and one merely above `largest` get the same message.
            if (!value || *value > largest) {
              return text + " is above the largest value, " + hex(largest);
            }
            // Changing the text in place is what passes the value on: `64K` becomes `65536`. The
            // empty string returned next means accepted.
            text = std::to_string(*value);
            return {};
          },
          ""};
}

}  // namespace

CLI::Validator number_up_to(std::uint64_t largest) {
  return checked_up_to(largest, parse_number, [](const std::string& text) {
    return "'" + text + "' is not a decimal or 0x hexadecimal number";
  });
}

CLI::Validator size_up_to(std::uint64_t largest) {
  return checked_up_to(largest, parse_size, not_a_size);
}

}  // namespace qorm_elf::tool
