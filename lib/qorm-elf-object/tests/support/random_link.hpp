#pragma once

// Random link sets for holding the link against its model: 1 to 12 objects and up to 3 archives
// over one pool of global names, each object defining some strongly, weakly or as common
// symbols and referring to others strongly or weakly, COMDAT groups copied between objects,
// sections folded by name, and relocations aimed through the model's symbol values. Half the
// sets link into 2 to 4 memory regions in random order and attributes, some touching, one at the
// top of the 32-bit space, most sized from the model's use to end at, just past or just short of
// what they hold, with sections placed by name; objects refer to the names the link defines.
// Some sets hold merge sections of strings and constants (see random_merge.hpp), now and then
// linked with merging off.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "model/link_model.hpp"
#include "qorm_elf/link.hpp"

namespace random_link {

struct Case {
  std::vector<link_model::Input> inputs;
  std::uint32_t image_base = 0;
  std::optional<std::uint16_t> machine;
  bool has_resolver = false;
  std::map<std::string, std::uint64_t, std::less<>> known;  // what the resolver knows
  std::size_t problem_limit = 20;
  bool gc_sections = false;
  bool merge_duplicates = true;
  std::vector<std::string> keep_symbols;
  std::vector<std::string> keep_sections;
  std::vector<qorm_elf::MemoryRegion> regions;
  std::vector<std::pair<std::string, std::string>> section_regions;

  [[nodiscard]] qorm_elf::LinkOptions options() const;
};

[[nodiscard]] Case generate(std::mt19937_64& random);

}  // namespace random_link
