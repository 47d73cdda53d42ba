#include "driver.hpp"

#include <algorithm>
#include <array>
#include <cinttypes>
#include <cstdio>
#include <iostream>
#include <ranges>
#include <utility>
#include <variant>
#include <vector>

#include "gnu_map.hpp"
#include "image_file.hpp"
#include "image_outputs.hpp"
#include "input_file.hpp"
#include "json_io.hpp"
#include "library_search.hpp"
#include "link_scripts.hpp"
#include "memory_usage.hpp"
#include "numbers.hpp"
#include "paths.hpp"
#include "printable.hpp"
#include "qorm_elf/image.hpp"
#include "standard_output.hpp"
#include "symbols_file.hpp"
#include "time_trace.hpp"

namespace qorm_elf::tool {
namespace {

// Each refusal on a line of its own, naming its input as the library's messages do. An
// overflow's message is a line and one more for each of the largest sections; the orphans a
// link leaves unplaced, one a line.
[[nodiscard]] Failure link_failure(const LinkError& error) {
  Failure refused{.file = {}, .lines = {}};
  const auto add_lines = [&](const std::string& text) {
    for (const auto line : std::views::split(text, '\n')) {
      refused.lines.emplace_back(line.begin(), line.end());
    }
  };
  if (error.input) refused.lines.push_back(message(*error.input));
  if (error.error) add_lines(error.error->message);
  refused.link_kind = kind(error);
  if (error.script) refused.lines.push_back(error.script->to_string());
  for (const RegionOverflow& overflow : error.overflows) add_lines(message(overflow));
  for (const DuplicateSymbol& duplicate : error.duplicates) {
    refused.lines.push_back(message(duplicate));
  }
  for (const LinkProblem& problem : error.problems) refused.lines.push_back(message(problem));
  if (error.omitted != 0) refused.lines.push_back(omitted_problems(error.omitted));
  return refused;
}

[[nodiscard]] std::uint32_t image_base_of(const std::vector<MemoryRegion>& regions,
                                          std::uint32_t base) {
  if (regions.empty()) return base;
  const auto code = std::ranges::find_if(regions, &MemoryRegion::executable);
  // Regions are checked to lie below 2^32 when read.
  return static_cast<std::uint32_t>(code != regions.end() ? code->origin : regions.front().origin);
}

// The entry as GNU ld writes an address in its messages: every hexadecimal digit of the class.
[[nodiscard]] std::string gnu_address(const LinkedImage& linked) {
  std::array<char, 24> text{};
  std::snprintf(text.data(), text.size(), "%0*" PRIx64, linked.is64() ? 16 : 8, linked.entry());
  return text.data();
}

// Every input read whole, in order, or the first that cannot be.
[[nodiscard]] std::expected<std::vector<InputFile>, Failure> read_inputs(
    const std::vector<std::string>& paths) {
  std::vector<InputFile> files;
  files.reserve(paths.size());
  for (const std::string& path : paths) {
    auto file = InputFile::read(path, object_read_limit);
    if (!file) return std::unexpected(std::move(file.error()));
    files.push_back(std::move(*file));
  }
  return files;
}

// The symbol GNU ld looks for as the entry: the last ENTRY of the scripts; none for `_start`,
// which it looks for without being told.
[[nodiscard]] std::optional<std::string> entry_named(const script::Script& script) {
  std::optional<std::string> name;
  for (const script::Command& command : script.commands) {
    if (const auto* entry = std::get_if<script::Entry>(&command)) name = entry->symbol;
  }
  return name;
}

// The files of the link in order, and how many GNU ld loads before the first script.
struct LinkFiles {
  std::vector<std::string> paths;
  std::size_t before_scripts = 0;
  std::vector<bool> whole_archive;
};

// Writes the linked image and the map, all or nothing, then prints the memory usage table.
[[nodiscard]] Outcome write_image(const LinkedImage& linked, const LinkRequest& request,
                                  const std::string& output, const LinkFiles& loaded,
                                  TimeTrace& trace) {
  const ImageOptions& image = request.image;
  const ImageFormat format = image.format.value_or(ImageFormat::binary);
  // The ELF output writes a defaulted entry; and with --gc-sections but neither an entry nor a
  // kept symbol or section, nothing roots the link: either says so, as GNU ld does (which
  // always says so, the address in its full width without 0x).
  // GNU ld says so only of an entry a script names, its default script naming `_start`: under
  // scripts without ENTRY it looks for `_start` unasked.
  const std::optional<std::string> named =
      request.options.entry.empty() ? entry_named(linked.script()) : request.options.entry;
  const bool warned = request.gnu_dialect
                          ? named.has_value() || request.scripts.empty()
                          : format == ImageFormat::elf || linked.collected_without_roots();
  if (linked.entry_defaulted() && warned) {
    std::cerr << request.program << ": warning: cannot find entry symbol "
              << printable(named.value_or(std::string(default_entry_symbol))) << "; defaulting to "
              << (request.gnu_dialect ? gnu_address(linked) : hex(linked.entry())) << '\n';
  }

  const auto bytes =
      trace.time("format image", [&] { return image_file(linked, format, image, output); });
  if (!bytes) return std::unexpected(failure(output, bytes.error()));
  const std::string map = request.map.empty() ? std::string() : trace.time("format map", [&] {
    return map_json(linked, {.format = format_name(format), .file = output});
  });
  const bool gnu = !request.gnu_map.empty() || request.print_gnu_map;
  const std::string gnu_text =
      gnu ? gnu_map(linked, {.loaded = loaded.paths,
                             .loaded_first = loaded.before_scripts,
                             .output = output,
                             .format = bfd_name(linked, format),
                             .cross_references = request.options.cross_references})
          : std::string();
  const std::array<TextOutput, 2> texts{
      {{.path = request.map, .text = map}, {.path = request.gnu_map, .text = gnu_text}}};
  if (auto written = write_image_and_texts(bytes->output(output), texts, trace.observer());
      !written) {
    return written;
  }
  // The cross reference table goes into the map, else on standard output, as GNU ld's.
  if (request.print_gnu_map || (request.options.cross_references && !gnu)) {
    StandardOutput out;
    out.buffer() = gnu ? gnu_text : cross_reference_table(linked);
    if (auto printed = out.finish(); !printed) return printed;
  }
  if (!image.print_memory_usage) return {};
  StandardOutput out;
  out.buffer() = memory_usage_table(linked.regions());
  return out.finish();
}

// An output that is another, or an input (`paths`), a script or the symbols file.
[[nodiscard]] std::optional<Failure> clashing_files(const LinkRequest& request,
                                                    const std::vector<std::string>& paths,
                                                    const std::string& output) {
  const std::array<NamedFile, 4> outputs{{{.path = &request.map, .option = "--map"},
                                          {.path = &request.gnu_map, .option = "-Map"},
                                          {.path = &request.time_trace, .option = "--time-trace"},
                                          {.path = &output, .option = "-o"}}};
  std::vector<NamedFile> others{{.path = &output, .option = "-o"},
                                {.path = &request.map, .option = "--map"}};
  for (const std::string& input : paths) {
    others.push_back({.path = &input, .option = request.input_operand});
  }
  for (const std::string& script : request.scripts) {
    others.push_back({.path = &script, .option = "-T"});
  }
  others.push_back({.path = &request.symbols, .option = "--symbols"});
  return clashing_files(outputs, others);
}

// -o, else the scripts' OUTPUT, else the dialect's default.
[[nodiscard]] std::string output_of(const LinkRequest& request, const std::string& scripts_output) {
  if (!request.output.empty()) return request.output;
  if (!scripts_output.empty()) return scripts_output;
  return request.default_output;
}

// GNU ld's lines for the sections --gc-sections dropped, on standard error: an empty one is
// listed in the map only.
void print_gc_sections(const LinkedImage& linked, const std::string& program) {
  for (const DroppedSection& dropped : linked.dropped()) {
    if (dropped.reason != DroppedSection::Reason::unused || dropped.size == 0) continue;
    std::cerr << program << ": removing unused section '" << printable(dropped.name)
              << "' in file '" << printable(dropped.input) << "'\n";
  }
}

// The script on standard output between lines of `=`, as `ld --verbose` prints its own.
[[nodiscard]] Outcome print_script(const script::Script& script, bool built_in) {
  const std::string rule(50, '=');
  StandardOutput out;
  out.buffer() =
      std::string(built_in ? "using internal linker script:\n" : "using linker scripts:\n") + rule +
      '\n' + script::print_script(script) + rule + '\n';
  return out.finish();
}

// The files of the link in order, and by file whether every member of it is included.

// The files of the link in order: the inputs, each library found, each script's files where it
// stands among them, and the files the scripts' rules name.
[[nodiscard]] std::expected<LinkFiles, Failure> input_paths(const LinkRequest& request,
                                                            const ScriptFiles& scripted) {
  std::vector<std::string> paths;
  std::optional<std::size_t> before_scripts;
  std::vector<bool> whole_archive;
  std::size_t next_script = 0;
  // Each script's files where it stands among the inputs.
  const auto add_script_inputs = [&](std::size_t position) {
    for (; next_script < request.scripts.size(); ++next_script) {
      const std::size_t at = next_script < request.script_positions.size()
                                 ? request.script_positions[next_script]
                                 : request.inputs.size();
      if (at > position) break;
      // GNU ld loads the files a script's rules name after the last input: with every input
      // before the scripts, all of them come first.
      if (!before_scripts && at < request.inputs.size()) before_scripts = paths.size();
      const std::vector<std::string>& found = scripted.inputs_of[next_script];
      paths.insert(paths.end(), found.begin(), found.end());
    }
  };
  for (std::size_t index = 0; index < request.inputs.size(); ++index) {
    add_script_inputs(index);
    const InputName& input = request.inputs[index];
    std::optional<std::string> found =
        input.library ? find_library(input.name, scripted.directories) : input.name;
    if (!found) {
      return std::unexpected(Failure{.file = {}, .lines = {cannot_find("-l" + input.name)}});
    }
    whole_archive.resize(paths.size(), false);
    if (!request.gnu_dialect) {
      paths.push_back(std::move(*found));
    } else if (auto added =
                   add_link_file(*found, request.library_paths, scripted.directories, paths);
               !added) {
      return std::unexpected(std::move(added.error()));
    }
    whole_archive.resize(paths.size(), input.whole_archive);
  }
  add_script_inputs(request.inputs.size());
  paths.insert(paths.end(), scripted.rule_inputs.begin(), scripted.rule_inputs.end());
  const std::size_t first = before_scripts.value_or(paths.size());
  whole_archive.resize(paths.size(), false);
  return LinkFiles{.paths = std::move(paths),
                   .before_scripts = first,
                   .whole_archive = std::move(whole_archive)};
}

}  // namespace

std::optional<Failure> clashing_files(const LinkRequest& request) {
  std::vector<std::string> paths;
  paths.reserve(request.inputs.size());
  for (const InputName& input : request.inputs) paths.push_back(input.name);
  return clashing_files(request, paths, request.output);
}

Outcome run_link_request(const LinkRequest& request) {
  std::vector<std::string> given;
  for (const InputName& input : request.inputs) {
    if (!input.library) given.push_back(input.name);
  }
  auto scripted = read_scripts(request.scripts, request.library_paths, given);
  if (!scripted) return std::unexpected(std::move(scripted.error()));
  auto found = input_paths(request, *scripted);
  if (!found) return std::unexpected(std::move(found.error()));
  const std::vector<std::string>& paths = found->paths;
  const std::string output = output_of(request, scripted->output);
  if (output.empty()) return std::unexpected(usage_failure({}, "--output is required"));
  if (auto clash = clashing_files(request, paths, output))
    return std::unexpected(std::move(*clash));
  TimeTrace trace(request.time_trace);
  const auto start = TimeTrace::Clock::now();
  const auto files = read_inputs(paths);
  if (!files) return std::unexpected(files.error());
  const auto symbols = read_symbols_file(request.symbols);
  if (!symbols) return std::unexpected(symbols.error());
  if (trace.enabled()) trace.record("read inputs", start, TimeTrace::Clock::now());

  std::vector<LinkInput> inputs;
  inputs.reserve(files->size());
  for (std::size_t i = 0; i < files->size(); ++i) {
    inputs.push_back(
        {.name = paths[i], .bytes = (*files)[i].bytes(), .whole_archive = found->whole_archive[i]});
  }
  LinkOptions options = request.options;
  options.resolve = resolver_of(*symbols);
  options.scripts = std::move(scripted->scripts);
  options.observe_phase = trace.observer();
  // As GNU ld, only an ELF output holds a build ID: the other formats are laid out without it.
  if (request.image.format != ImageFormat::elf) options.build_id = {};
  const auto linked = link(inputs, image_base_of(options.regions, request.base), options);
  if (!linked) return std::unexpected(link_failure(linked.error()));
  if (request.verbose) {
    if (auto printed = print_script(linked->script(), request.scripts.empty()); !printed) {
      return printed;
    }
  }
  for (const std::string& warning : linked->warnings()) {
    std::cerr << request.program << ": warning: " << printable(warning) << '\n';
  }
  if (request.print_gc_sections) print_gc_sections(*linked, request.program);
  if (auto written = write_image(*linked, request, output, *found, trace); !written) {
    return written;
  }
  return trace.write();
}

}  // namespace qorm_elf::tool
