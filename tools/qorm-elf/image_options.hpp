#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace CLI {
class App;
}

namespace qorm_elf::tool {

// --base, --symbols and --machine, as `load`, `check` and `link` take them.
void add_placement_options(CLI::App& app, std::uint32_t& base, std::string& symbols,
                           std::optional<std::uint16_t>& machine);

// --map and -o, as `load` and `link` take them.
void add_output_options(CLI::App& app, std::string& map, std::string& output);

}  // namespace qorm_elf::tool
