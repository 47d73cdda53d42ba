#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "command.hpp"

namespace qorm_elf::tool {

// Writes `image` to `image_path` and, unless `map_path` is empty, `map` to `map_path`, all or
// nothing (write_atomically); a failure names the output that could not be written.
[[nodiscard]] Outcome write_image_and_map(const std::string& image_path,
                                          std::span<const std::uint8_t> image,
                                          const std::string& map_path, const std::string& map);

}  // namespace qorm_elf::tool
