#pragma once

#include <cstdint>
#include <expected>
#include <optional>

#include "qorm_elf/link.hpp"
#include "script_rules.hpp"

// The layout of a link without a script, written as one: the output sections by kind (read-only
// data, code, writable data, SHT_NOBITS), each kind in order of first appearance, from the base or
// in the regions by kind and by name, writable data outside the code's region loaded there, and
// the startup symbols as PROVIDE assignments.
namespace qorm_elf::linking {

struct BuiltinScript {
  script::Script script;
  // The unmerged layout (LinkOptions::merge_sections false) puts each input section in an output
  // section of its own, which no pattern can say: its routes are given.
  std::optional<Routes> routes;
  // By statement: where the link lists its output section, which is in the order gathered
  // while the statements put the code's region first.
  std::vector<std::size_t> listing;
};

// Refuses regions that cannot be used and sections that no region takes (Tool errors).
[[nodiscard]] std::expected<BuiltinScript, LinkError> builtin_script(const LinkInputs& inputs,
                                                                     std::uint32_t image_base,
                                                                     const LinkOptions& options);

}  // namespace qorm_elf::linking
