#include "image_outputs.hpp"

#include <vector>

#include "atomic_file.hpp"

namespace qorm_elf::tool {

Outcome write_image_and_texts(const std::string& image_path, std::span<const std::uint8_t> image,
                              std::span<const TextOutput> texts) {
  std::vector<Output> outputs{{.path = image_path, .bytes = image}};
  for (const TextOutput& text : texts) {
    if (text.path.empty()) continue;
    outputs.push_back(
        {.path = text.path,
         .bytes = {reinterpret_cast<const std::uint8_t*>(text.text.data()), text.text.size()}});
  }
  if (auto written = write_atomically(outputs); !written) {
    return std::unexpected(failure(written.error().path, written.error().error));
  }
  return {};
}

}  // namespace qorm_elf::tool
