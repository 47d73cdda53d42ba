/*
 * Reads a symbols file into a table from name to address, and wraps such a table as the lookup
 * callback for undefined names.
 */
#include "symbols_file.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "input_file.hpp"

namespace qorm_elf::tool {

std::expected<SymbolAddresses, Failure> read_symbols_file(const std::string& path) {
  if (path.empty()) return SymbolAddresses{};
  return naming_memory_failure(path, [&path]() -> std::expected<SymbolAddresses, Failure> {
    const auto file = InputFile::read(path, symbols_read_limit);
    if (!file) return std::unexpected(file.error());
    const std::span<const std::uint8_t> bytes = file->bytes();
    // The view points into `file`, which has to stay alive while the text is parsed.
    auto symbols = read_symbols({reinterpret_cast<const char*>(bytes.data()), bytes.size()});
    if (!symbols) return std::unexpected(failure(path, symbols.error()));
    return std::move(*symbols);
  });
}

SymbolResolver resolver_of(const SymbolAddresses& symbols) {
  // An absent name gives nullopt, which keeps it distinct from a symbol at address 0.
  return [&symbols](std::string_view name) -> std::optional<std::uint64_t> {
    const auto found = symbols.find(name);
    if (found == symbols.end()) return std::nullopt;
    return found->second;
  };
}

}  // namespace qorm_elf::tool
