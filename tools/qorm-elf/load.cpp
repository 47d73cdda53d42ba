#include <CLI/CLI.hpp>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "atomic_file.hpp"
#include "command.hpp"
#include "json_io.hpp"
#include "loading.hpp"

namespace qorm_elf::tool {
namespace {

[[nodiscard]] bool same_file(const std::string& a, const std::string& b) {
  std::error_code ignored;
  return std::filesystem::weakly_canonical(a, ignored) ==
         std::filesystem::weakly_canonical(b, ignored);
}

[[nodiscard]] std::span<const std::uint8_t> as_bytes(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

void setup_load(CLI::App& app, LoadCommand& command) {
  CLI::App* load = app.add_subcommand("load", "Load an object at a base address into a flat image");
  add_load_inputs(*load, command.inputs);
  load->add_option("--map", command.map, "Also write a JSON map of sections and symbols")
      ->type_name("FILE");
  load->add_option("-o,--output", command.output, "The image file")->required()->type_name("IMAGE");
}

Outcome run_load(const LoadCommand& command) {
  if (!command.map.empty() && same_file(command.map, command.output)) {
    return std::unexpected(failure(command.map, Tool{"--map and -o name the same file"}));
  }
  const auto loaded = load(command.inputs, default_max_errors);
  if (!loaded) return std::unexpected(loaded.error());

  const std::string map = command.map.empty() ? std::string() : map_json(loaded->image);
  std::vector<Output> outputs{{.path = command.output, .bytes = loaded->image.bytes()}};
  if (!command.map.empty()) outputs.push_back({.path = command.map, .bytes = as_bytes(map)});
  if (auto written = write_atomically(outputs); !written) {
    return std::unexpected(failure(written.error().path, written.error().error));
  }
  return {};
}

}  // namespace qorm_elf::tool
