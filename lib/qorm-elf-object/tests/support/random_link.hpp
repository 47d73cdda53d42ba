#pragma once

// Random link sets for holding the link against its model: 1 to 12 objects and up to 3 archives
// over one pool of global names, each object defining some strongly, weakly or as common
// symbols and referring to others strongly or weakly, COMDAT groups copied between objects,
// sections folded by name, and relocations aimed through the model's symbol values.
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

  [[nodiscard]] qorm_elf::LinkOptions options() const;
};

[[nodiscard]] Case generate(std::mt19937_64& random);

}  // namespace random_link
