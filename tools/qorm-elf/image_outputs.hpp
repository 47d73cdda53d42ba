#pragma once

#include <span>
#include <string>

#include "atomic_file.hpp"
#include "command.hpp"
#include "qorm_elf/link.hpp"

namespace qorm_elf::tool {

// A text written beside the image, such as a map; an empty path writes nothing.
struct TextOutput {
  const std::string& path;
  const std::string& text;
};

// Writes `outputs` all or nothing (write_atomically, which tells `observe` of its steps). A
// failure names the output that could not be written, and each replaced file left under a
// hidden name; a replaced file that could not be removed after a success is warned of.
[[nodiscard]] Outcome write_outputs(std::span<const Output> outputs,
                                    const PhaseObserver& observe = {});

// Writes `image` and each text with a path, all or nothing (write_outputs).
[[nodiscard]] Outcome write_image_and_texts(Output image, std::span<const TextOutput> texts,
                                            const PhaseObserver& observe = {});

}  // namespace qorm_elf::tool
