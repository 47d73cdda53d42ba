#include <CLI/CLI.hpp>
#include <array>
#include <optional>
#include <string>

#include "command.hpp"
#include "image_options.hpp"
#include "image_outputs.hpp"
#include "json_io.hpp"
#include "load_inputs.hpp"
#include "paths.hpp"

namespace qorm_elf::tool {
namespace {

// An output must not be another output, nor an input it would overwrite.
[[nodiscard]] std::optional<Failure> clashing_files(const LoadCommand& command) {
  const std::array<NamedFile, 2> outputs{
      {{.path = &command.map, .option = "--map"}, {.path = &command.output, .option = "-o"}}};
  const std::array<NamedFile, 3> others{{{.path = &command.output, .option = "-o"},
                                         {.path = &command.inputs.object, .option = "OBJECT"},
                                         {.path = &command.inputs.symbols, .option = "--symbols"}}};
  return clashing_files(outputs, others);
}

}  // namespace

void setup_load(CLI::App& app, LoadCommand& command) {
  CLI::App* load = app.add_subcommand("load", "Load an object at a base address into a flat image");
  add_load_inputs(*load, command.inputs);
  add_output_options(*load, command.map, command.output);
}

Outcome run_load(const LoadCommand& command) {
  if (auto clash = clashing_files(command)) return std::unexpected(std::move(*clash));
  const auto loaded = load(command.inputs, default_max_errors);
  if (!loaded) return std::unexpected(loaded.error());

  const std::string map = command.map.empty() ? std::string() : map_json(loaded->image);
  return write_image_and_map(command.output, loaded->image.bytes(), command.map, map);
}

}  // namespace qorm_elf::tool
