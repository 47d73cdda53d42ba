#pragma once

#include <span>
#include <string>

#include "qorm_elf/link.hpp"

namespace qorm_elf::tool {

// GNU ld's --print-memory-usage table: a heading, then for each region its name, the bytes used
// and its length (in GB, MB or KB when a whole number of them, as ld writes 0 as "0 GB") and the
// percentage used, which a region of length 0 leaves out.
[[nodiscard]] std::string memory_usage_table(std::span<const RegionUsage> regions);

}  // namespace qorm_elf::tool
