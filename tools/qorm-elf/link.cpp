#include "qorm_elf/link.hpp"

#include <CLI/CLI.hpp>
#include <array>
#include <cstddef>
#include <optional>
#include <ranges>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "command.hpp"
#include "image_link.hpp"
#include "image_options.hpp"
#include "input_file.hpp"
#include "paths.hpp"
#include "symbols_file.hpp"
#include "time_trace.hpp"

namespace qorm_elf::tool {
namespace {

// An output must not be another output, nor an input it would overwrite.
[[nodiscard]] std::optional<Failure> clashing_files(const LinkCommand& command) {
  const std::array<NamedFile, 3> outputs{{{.path = &command.map, .option = "--map"},
                                          {.path = &command.time_trace, .option = "--time-trace"},
                                          {.path = &command.output, .option = "-o"}}};
  std::vector<NamedFile> others{{.path = &command.output, .option = "-o"},
                                {.path = &command.map, .option = "--map"}};
  for (const std::string& input : command.inputs) others.push_back({&input, "INPUT"});
  others.push_back({.path = &command.symbols, .option = "--symbols"});
  return clashing_files(outputs, others);
}

}  // namespace

void setup_link(CLI::App& app, LinkCommand& command) {
  CLI::App* link = app.add_subcommand("link",
                                      "Link objects and archives at a base address or into memory "
                                      "regions, into a binary, HEX, S-record or ELF image");
  link->add_option("INPUT", command.inputs, "The relocatable objects and archives, in link order")
      ->required()
      ->check(file_name());
  add_placement_options(*link, command.base, command.symbols, command.machine, &command.base_given);
  CLI::Option* gc_sections =
      link->add_flag("--gc-sections", command.gc_sections,
                     "Drop the allocated sections that no root reaches through relocations");
  link->add_flag("--no-merge", command.no_merge,
                 "Copy SHF_MERGE sections whole, their duplicate strings and constants too");
  link->add_option("--entry", command.entry,
                   "The entry symbol, which an input must define; a root of --gc-sections")
      ->type_name("SYM");
  link->add_option("--keep", command.keep_symbols, "A symbol --gc-sections keeps (repeatable)")
      ->type_name("SYM")
      ->allow_extra_args(false)
      ->needs(gc_sections);
  link->add_option("--keep-section", command.keep_sections,
                   "An output section --gc-sections keeps (repeatable)")
      ->type_name("NAME")
      ->allow_extra_args(false)
      ->needs(gc_sections);
  add_image_options(*link, command.image);
  add_output_options(*link, command.map, command.time_trace, command.output);
}

Outcome run_link(const LinkCommand& command) {
  if (auto conflict = image_options_conflict(command.image, command.base_given, false)) {
    return std::unexpected(usage_failure({}, std::move(*conflict)));
  }
  if (auto clash = clashing_files(command)) return std::unexpected(std::move(*clash));
  TimeTrace trace(command.time_trace);
  const auto start = TimeTrace::Clock::now();
  std::vector<InputFile> files;
  files.reserve(command.inputs.size());
  for (const std::string& path : command.inputs) {
    auto file = InputFile::read(path, object_read_limit);
    if (!file) return std::unexpected(std::move(file.error()));
    files.push_back(std::move(*file));
  }
  const auto symbols = read_symbols_file(command.symbols);
  if (!symbols) return std::unexpected(symbols.error());
  if (trace.enabled()) trace.record("read inputs", start, TimeTrace::Clock::now());

  std::vector<LinkInput> inputs;
  inputs.reserve(files.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    inputs.push_back({.name = command.inputs[i], .bytes = files[i].bytes()});
  }
  LinkOptions options;
  options.machine = command.machine;
  options.resolve = resolver_of(*symbols);
  options.problem_limit = default_max_errors;
  options.gc_sections = command.gc_sections;
  options.merge_duplicates = !command.no_merge;
  options.entry = command.entry;
  options.keep_symbols = command.keep_symbols;
  options.keep_sections = command.keep_sections;
  options.observe_phase = trace.observer();
  if (auto linked = link_image(inputs, command.base, std::move(options), command.image,
                               {.output = command.output, .map = command.map}, trace);
      !linked) {
    return linked;
  }
  return trace.write();
}

}  // namespace qorm_elf::tool
