#pragma once

#include <expected>
#include <string>

#include "command.hpp"
#include "json_io.hpp"
#include "qorm_elf/object.hpp"

// The symbols file of `load`, `check` and `link`: read whole, and asked about undefined names.
namespace qorm_elf::tool {

// The addresses the file at `path` gives; none for an empty path. A refusal names the file.
[[nodiscard]] std::expected<SymbolAddresses, Failure> read_symbols_file(const std::string& path);

// Gives the address `symbols` holds for a name; `symbols` must outlive it.
[[nodiscard]] SymbolResolver resolver_of(const SymbolAddresses& symbols);

}  // namespace qorm_elf::tool
