#include <CLI/CLI.hpp>
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "atomic_file.hpp"
#include "command.hpp"
#include "json_io.hpp"
#include "load_inputs.hpp"
#include "paths.hpp"

namespace qorm_elf::tool {
namespace {

// An output must not be another output, nor an input it would overwrite.
[[nodiscard]] std::optional<Failure> clashing_files(const LoadCommand& command) {
  struct Named {
    const std::string* path;
    const char* option;
  };
  const std::array<Named, 2> outputs{
      {{.path = &command.map, .option = "--map"}, {.path = &command.output, .option = "-o"}}};
  const std::array<Named, 3> others{{{.path = &command.output, .option = "-o"},
                                     {.path = &command.inputs.object, .option = "OBJECT"},
                                     {.path = &command.inputs.symbols, .option = "--symbols"}}};
  for (const Named& output : outputs) {
    for (const Named& other : others) {
      if (output.path == other.path || output.path->empty() || other.path->empty()) continue;
      if (same_file(*output.path, *other.path)) {
        return usage_failure(*output.path, std::string(output.option) + " and " + other.option +
                                               " name the same file");
      }
    }
  }
  return std::nullopt;
}

[[nodiscard]] std::span<const std::uint8_t> as_bytes(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

void setup_load(CLI::App& app, LoadCommand& command) {
  CLI::App* load = app.add_subcommand("load", "Load an object at a base address into a flat image");
  add_load_inputs(*load, command.inputs);
  load->add_option("--map", command.map, "Also write a JSON map of sections and symbols")
      ->type_name("FILE")
      ->check(file_name());
  load->add_option("-o,--output", command.output, "The image file")
      ->required()
      ->type_name("IMAGE")
      ->check(file_name());
}

Outcome run_load(const LoadCommand& command) {
  if (auto clash = clashing_files(command)) return std::unexpected(std::move(*clash));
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
