/*
 * Gathers the image and an optional map into one list and hands it to write_atomically in a single
 * call, turning its error into a Failure.
 */
#include "image_outputs.hpp"

#include <vector>

#include "atomic_file.hpp"

namespace qorm_elf::tool {

Outcome write_image_and_map(const std::string& image_path, std::span<const std::uint8_t> image,
                            const std::string& map_path, const std::string& map) {
  std::vector<Output> outputs{{.path = image_path, .bytes = image}};
  // With an empty map_path the list keeps one entry and the map text is ignored.
  if (!map_path.empty()) {
    outputs.push_back({.path = map_path,
                       .bytes = {reinterpret_cast<const std::uint8_t*>(map.data()), map.size()}});
  }
  if (auto written = write_atomically(outputs); !written) {
    return std::unexpected(failure(written.error().path, written.error().error));
  }
  return {};
}

}  // namespace qorm_elf::tool
