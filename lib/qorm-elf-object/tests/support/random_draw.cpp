/*
 * Draws byte strings and wraps a table of names as a symbol resolver. Bytes take one draw each, in
 * order. The resolver captures the table by value, so it can outlive the caller's.
 */
#include "support/random_draw.hpp"

#include <optional>
#include <string_view>

namespace random_draw {

std::vector<std::uint8_t> random_bytes(Draw& draw, std::size_t size) {
  std::vector<std::uint8_t> bytes(size);
  for (std::uint8_t& byte : bytes) byte = static_cast<std::uint8_t>(draw.below(256));
  return bytes;
}

qorm_elf::SymbolResolver resolver_of(
    const std::map<std::string, std::uint64_t, std::less<>>& known) {
  return [known](std::string_view name) -> std::optional<std::uint64_t> {
    const auto found = known.find(name);
    if (found == known.end()) return std::nullopt;
    return found->second;
  };
}

}  // namespace random_draw
