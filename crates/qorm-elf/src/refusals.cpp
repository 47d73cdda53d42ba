/*
 * Builds the module's refusals as Link errors whose text is a fixed phrase, followed where needed
 * by the code in decimal and the reported value in hex.
 */
#include "refusals.hpp"

#include <array>
#include <charconv>
#include <string>
#include <string_view>

namespace qorm_elf::refusals {
namespace {

std::string with_number(std::string_view prefix, std::uint64_t number, int base) {
  // Twenty characters hold the largest 64-bit number in decimal, 18446744073709551615, and hex
  // needs at most sixteen.
  std::array<char, 20> digits{};
  const auto [end, error] = std::to_chars(digits.begin(), digits.end(), number, base);
  std::string text(prefix);
  text.append(digits.begin(), end);
  return text;
}

}  // namespace

ElfError outside_section() { return Link{"relocation outside section"}; }

ElfError unrepresentable(std::uint32_t relocation, std::uint64_t reported) {
  std::string text = with_number("unrepresentable relocation type ", relocation, 10);
  text += with_number(" value 0x", reported, 16);
  return Link{std::move(text)};
}

ElfError unknown_relocation(std::uint32_t relocation) {
  return Link{with_number("unknown Zelkon relocation ", relocation, 10)};
}

}  // namespace qorm_elf::refusals
