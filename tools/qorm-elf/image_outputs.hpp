#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "command.hpp"

namespace qorm_elf::tool {

// A text written beside the image, such as a map; an empty path writes nothing.
struct TextOutput {
  const std::string& path;
  const std::string& text;
};

// Writes `image` to `image_path` and each text with a path, all or nothing (write_atomically);
// a failure names the output that could not be written.
[[nodiscard]] Outcome write_image_and_texts(const std::string& image_path,
                                            std::span<const std::uint8_t> image,
                                            std::span<const TextOutput> texts);

}  // namespace qorm_elf::tool
