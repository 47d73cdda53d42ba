#include <CLI/CLI.hpp>
#include <array>
#include <optional>
#include <string>
#include <utility>

#include "command.hpp"
#include "image_link.hpp"
#include "image_options.hpp"
#include "image_outputs.hpp"
#include "input_file.hpp"
#include "json_io.hpp"
#include "load_inputs.hpp"
#include "paths.hpp"
#include "symbols_file.hpp"
#include "time_trace.hpp"

namespace qorm_elf::tool {
namespace {

// An output must not be another output, nor an input it would overwrite.
[[nodiscard]] std::optional<Failure> clashing_files(const LoadCommand& command) {
  const std::array<NamedFile, 3> outputs{{{.path = &command.map, .option = "--map"},
                                          {.path = &command.time_trace, .option = "--time-trace"},
                                          {.path = &command.output, .option = "-o"}}};
  const std::array<NamedFile, 4> others{{{.path = &command.output, .option = "-o"},
                                         {.path = &command.map, .option = "--map"},
                                         {.path = &command.inputs.object, .option = "OBJECT"},
                                         {.path = &command.inputs.symbols, .option = "--symbols"}}};
  return clashing_files(outputs, others);
}

// The object linked alone in load_object's layout, written in the format of -O.
[[nodiscard]] Outcome link_alone(const LoadCommand& command, TimeTrace& trace) {
  const auto start = TimeTrace::Clock::now();
  const auto object = InputFile::read(command.inputs.object, object_read_limit);
  if (!object) return std::unexpected(object.error());
  const auto symbols = read_symbols_file(command.inputs.symbols);
  if (!symbols) return std::unexpected(symbols.error());
  if (trace.enabled()) trace.record("read inputs", start, TimeTrace::Clock::now());
  const std::array<LinkInput, 1> inputs{
      {{.name = command.inputs.object, .bytes = object->bytes()}}};
  LinkOptions options;
  options.machine = command.inputs.machine;
  options.resolve = resolver_of(*symbols);
  options.problem_limit = default_max_errors;
  options.merge_sections = false;
  options.observe_phase = trace.observer();
  return link_image(inputs, command.inputs.base, std::move(options), command.image,
                    {.output = command.output, .map = command.map}, trace);
}

}  // namespace

void setup_load(CLI::App& app, LoadCommand& command) {
  CLI::App* load = app.add_subcommand(
      "load", "Load an object at a base address into a flat image, or with -O into a format");
  add_load_inputs(*load, command.inputs, &command.base_given);
  add_image_options(*load, command.image);
  add_output_options(*load, command.map, command.time_trace, command.output);
}

Outcome run_load(const LoadCommand& command) {
  if (auto conflict = image_options_conflict(command.image, command.base_given, true)) {
    return std::unexpected(usage_failure({}, std::move(*conflict)));
  }
  if (auto clash = clashing_files(command)) return std::unexpected(std::move(*clash));
  TimeTrace trace(command.time_trace);
  if (command.image.format) {
    if (auto linked = link_alone(command, trace); !linked) return linked;
    return trace.write();
  }
  const auto loaded = load(command.inputs, default_max_errors, trace);
  if (!loaded) return std::unexpected(loaded.error());

  const std::string map = command.map.empty()
                              ? std::string()
                              : trace.time("format map", [&] { return map_json(loaded->image); });
  if (auto written = write_image_and_map(Output::whole(command.output, loaded->image.bytes()),
                                         command.map, map, trace.observer());
      !written) {
    return written;
  }
  return trace.write();
}

}  // namespace qorm_elf::tool
