#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "inputs.hpp"
#include "qorm_elf/link.hpp"
#include "script_rules.hpp"

// The order a link allocates its common symbols in, worked out once and handed to the layout.
namespace qorm_elf::linking {

// Whether any global name is common, none defining it.
[[nodiscard]] bool has_commons(const LinkInputs& inputs);

// The built-in layout's commons: by each name's first common symbol, each at its own alignment,
// after every input section.
[[nodiscard]] Commons commons_in_link_order(const LinkInputs& inputs, CommonSort sort);

// A script's commons, as GNU ld allocates them: in the order of a walk of its table of global
// names (bfd's hash table of 4051 buckets, grown to the next prime of its list once more than 3/4
// full; within a bucket the latest name first), names entered as the objects of `load_order`
// first name them.
struct GnuCommons {
  // Each input's commons as its COMMON section after its own sections, in the walk's order, the
  // first at the largest alignment among them.
  Commons placed;
  // By name, as GNU ld's map lists them under "Allocating common symbols": in the walk's order,
  // not by input, those gc_sections left out included.
  std::vector<std::string_view> listed;
};
// Both sorted by alignment as `sort` asks.
[[nodiscard]] GnuCommons commons_in_gnu_order(const LinkInputs& inputs,
                                              const std::vector<std::size_t>& load_order,
                                              CommonSort sort);

// The size of each input's COMMON section when gc_sections left it out (GNU ld drops an input's
// commons as one section), its commons laid out in `listed`'s order; none for an input whose
// commons are kept or that has none.
[[nodiscard]] std::vector<std::optional<std::uint64_t>> unused_common_sections(
    const LinkInputs& inputs, const std::vector<std::string_view>& listed);

}  // namespace qorm_elf::linking
