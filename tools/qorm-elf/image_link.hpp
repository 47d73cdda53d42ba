#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "command.hpp"
#include "image_options.hpp"
#include "qorm_elf/link.hpp"
#include "time_trace.hpp"

namespace qorm_elf::tool {

// Where a link's image and map go.
struct ImageFiles {
  const std::string& output;
  const std::string& map;  // empty: no map
};

// Links `inputs` at `base` (with regions, at the origin of the first region with x, else of the
// first region) under `options` and the regions of `image`, writes the image in its format
// (binary unless given) and the map, all or nothing, and then prints the memory usage table when
// asked. The S-record header is the output's name as given. `trace` times the formatting and
// the writing.
[[nodiscard]] Outcome link_image(std::span<const LinkInput> inputs, std::uint32_t base,
                                 LinkOptions options, const ImageOptions& image,
                                 const ImageFiles& files, TimeTrace& trace);

}  // namespace qorm_elf::tool
