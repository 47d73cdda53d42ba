/*
 * Implements `load`, which places one object at a base address and writes it as a flat image or in
 * a chosen format. setup_load binds the options to a LoadCommand, and run_load acts on it after
 * the parse, first describing the load as a link of that object alone. With a format, that request
 * does the whole job through run_link_request. Without one it serves just to check the files for
 * clashes, and the object is loaded by load() and written here.
 */
#include <CLI/CLI.hpp>
#include <array>
#include <optional>
#include <string>
#include <utility>

#include "command.hpp"
#include "driver.hpp"
#include "image_options.hpp"
#include "image_outputs.hpp"
#include "json_io.hpp"
#include "load_inputs.hpp"
#include "time_trace.hpp"

namespace qorm_elf::tool {
namespace {

// What a load reads and writes as a link of the object alone, in load_object's layout: what -O
// writes, and what the clash of an output with an input is checked on.
[[nodiscard]] LinkRequest link_alone(const LoadCommand& command) {
  LinkRequest request;
  request.inputs = {{.name = command.inputs.object}};
  request.input_operand = "OBJECT";
  request.symbols = command.inputs.symbols;
  request.base = command.inputs.base;
  request.options = command.layout;
  request.image = command.image;
  request.output = command.output;
  request.map = command.map;
  request.time_trace = command.time_trace;
  // These fields are set after the layout is copied as a whole, which would overwrite them if it
  // came later.
  request.options.machine = command.inputs.machine;
  request.options.problem_limit = default_max_errors;
  request.options.merge_sections = false;
  return request;
}

}  // namespace

void setup_load(CLI::App& app, LoadCommand& command) {
  CLI::App* load = app.add_subcommand(
      "load", "Load an object at a base address into a flat image, or with -O into a format");
  add_load_inputs(*load, command.inputs, &command.base_given);
  add_image_options(*load, command.image, command.layout);
  load->add_flag_callback(
      "--no-merge", [&command] { command.layout.merge_duplicates = false; },
      "With -O, copy SHF_MERGE sections whole, their duplicate strings and constants too");
  add_output_options(*load, command.map, command.time_trace, command.output);
}

Outcome run_load(const LoadCommand& command) {
  if (auto conflict =
          image_options_conflict(command.image, command.layout,
                                 {.base_given = command.base_given, .format_needed = true})) {
    return std::unexpected(usage_failure({}, std::move(*conflict)));
  }
  const LinkRequest alone = link_alone(command);
  if (command.image.format) return run_link_request(alone);
  // Done before the object is read or anything is written, so a clash leaves the files untouched.
  if (auto clash = clashing_files(alone)) return std::unexpected(std::move(*clash));
  TimeTrace trace(command.time_trace);
  const auto loaded = load(command.inputs, default_max_errors, trace);
  if (!loaded) return std::unexpected(loaded.error());

  // The map is formatted only when a file is named for it. Otherwise its text is empty, and the
  // entry below still goes to the writer, with an empty path.
  const std::string map = command.map.empty()
                              ? std::string()
                              : trace.time("format map", [&] { return map_json(loaded->image); });
  const std::array<TextOutput, 1> texts{{{.path = command.map, .text = map}}};
  // The image's bytes lie in the memory that `loaded` owns, so it has to live until the write is
  // done.
  if (auto written = write_image_and_texts(Output::whole(command.output, loaded->image.bytes()),
                                           texts, trace.observer());
      !written) {
    return written;
  }
  // Written last, so that the times the observer records during the write above are in it.
  return trace.write();
}

}  // namespace qorm_elf::tool
