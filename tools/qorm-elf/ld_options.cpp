#include "ld_options.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

namespace qorm_elf::tool {
namespace {

enum class Takes : std::uint8_t { nothing, value, optional_value };  // optional: after `=` only

enum class Action : std::uint8_t {
  library,
  library_path,
  sysroot,
  script,
  entry,
  gc_sections,
  no_gc_sections,
  print_gc_sections,
  no_print_gc_sections,
  orphan_handling,
  output,
  output_format,
  strip_debug,
  strip_all,
  discard_all,
  discard_locals,
  build_id,
  print_memory_usage,
  map_file,
  print_map,
  keyword,    // -z
  emulation,  // -m
  ignored,
  refused,    // never, for the reason given
  not_taken,  // not yet, for the reason given
  verbose,
  help,
  version,
  short_version,
  emulations,
};

struct Spec {
  std::string_view name;  // one character: a short form, whose value may follow it directly
  Takes takes;
  Action action;
  std::string_view text;  // what --help says, or why a refused option is refused
};

// GNU ld's options that this linker reads, in the order --help lists them.
// Why options are refused, each shared by the option's spellings.
constexpr std::string_view no_plugin =
    "takes no LTO plugin: link the objects of a build without -flto";
constexpr std::string_view static_only = "cannot be honoured: Zelkon images are static";
constexpr std::string_view fixed_addresses =
    "cannot be honoured: Zelkon images are static, at fixed addresses";
constexpr std::string_view no_relocatable = "is not taken: there are no relocatable links yet";
constexpr std::string_view no_undefined =
    "is not taken yet: a name cannot be made undefined to extract a member";
constexpr std::string_view never_page_aligned = "Accepted: sections are never page-aligned";
constexpr std::string_view no_shared_libraries = "Accepted: no shared libraries";

constexpr auto specs = std::to_array<Spec>({
    {.name = "l",
     .takes = Takes::value,
     .action = Action::library,
     .text = "-lNAME: libNAME.a, -l:FILE: FILE, from -L dirs"},
    {.name = "library", .takes = Takes::value, .action = Action::library, .text = "As -l"},
    {.name = "L",
     .takes = Takes::value,
     .action = Action::library_path,
     .text = "A library directory, searched in order"},
    {.name = "library-path",
     .takes = Takes::value,
     .action = Action::library_path,
     .text = "As -L"},
    {.name = "sysroot",
     .takes = Takes::value,
     .action = Action::sysroot,
     .text = "Replaces a leading = of -L directories"},
    {.name = "(",
     .takes = Takes::nothing,
     .action = Action::ignored,
     .text = "Archives are searched until nothing changes"},
    {.name = ")", .takes = Takes::nothing, .action = Action::ignored, .text = "Ends a group"},
    {.name = "start-group", .takes = Takes::nothing, .action = Action::ignored, .text = "As -("},
    {.name = "end-group", .takes = Takes::nothing, .action = Action::ignored, .text = "As -)"},
    {.name = "no-whole-archive",
     .takes = Takes::nothing,
     .action = Action::ignored,
     .text = "Members extracted by need"},
    {.name = "Bstatic",
     .takes = Takes::nothing,
     .action = Action::ignored,
     .text = "Every link is static"},
    {.name = "T", .takes = Takes::value, .action = Action::script, .text = "A linker script"},
    {.name = "script", .takes = Takes::value, .action = Action::script, .text = "As -T"},
    {.name = "e", .takes = Takes::value, .action = Action::entry, .text = "The entry symbol"},
    {.name = "entry", .takes = Takes::value, .action = Action::entry, .text = "As -e"},
    {.name = "gc-sections",
     .takes = Takes::nothing,
     .action = Action::gc_sections,
     .text = "Drop unused sections"},
    {.name = "no-gc-sections",
     .takes = Takes::nothing,
     .action = Action::no_gc_sections,
     .text = "Keep unused sections"},
    {.name = "print-gc-sections",
     .takes = Takes::nothing,
     .action = Action::print_gc_sections,
     .text = "List the sections --gc-sections drops"},
    {.name = "no-print-gc-sections",
     .takes = Takes::nothing,
     .action = Action::no_print_gc_sections,
     .text = "List none"},
    {.name = "orphan-handling",
     .takes = Takes::value,
     .action = Action::orphan_handling,
     .text = "place, warn, error, discard"},
    {.name = "o",
     .takes = Takes::value,
     .action = Action::output,
     .text = "The output file (a.out)"},
    {.name = "output", .takes = Takes::value, .action = Action::output, .text = "As -o"},
    {.name = "oformat",
     .takes = Takes::value,
     .action = Action::output_format,
     .text = "binary, ihex, srec, elf32-little or elf64-little (the default: ELF)"},
    {.name = "S",
     .takes = Takes::nothing,
     .action = Action::strip_debug,
     .text = "Leave the debug sections out"},
    {.name = "strip-debug",
     .takes = Takes::nothing,
     .action = Action::strip_debug,
     .text = "As -S"},
    {.name = "build-id",
     .takes = Takes::optional_value,
     .action = Action::build_id,
     .text = "Only =none: no build ID"},
    {.name = "Map",
     .takes = Takes::value,
     .action = Action::map_file,
     .text = "Write a map in GNU ld's form to the file"},
    {.name = "M",
     .takes = Takes::nothing,
     .action = Action::print_map,
     .text = "Print a map in GNU ld's form"},
    {.name = "print-map", .takes = Takes::nothing, .action = Action::print_map, .text = "As -M"},
    {.name = "print-memory-usage",
     .takes = Takes::nothing,
     .action = Action::print_memory_usage,
     .text = "Print each memory region's use"},
    {.name = "verbose",
     .takes = Takes::nothing,
     .action = Action::verbose,
     .text = "Print the linker script used"},
    {.name = "m",
     .takes = Takes::value,
     .action = Action::emulation,
     .text = "An emulation that -V lists"},
    {.name = "z",
     .takes = Takes::value,
     .action = Action::keyword,
     .text = "max-page-size=N, common-page-size=N, noexecstack, norelro: accepted and ignored"},
    {.name = "static",
     .takes = Takes::nothing,
     .action = Action::ignored,
     .text = "Accepted: every link is static"},
    {.name = "nostdlib",
     .takes = Takes::nothing,
     .action = Action::ignored,
     .text = "Accepted: no library directory is built in"},
    {.name = "EL",
     .takes = Takes::nothing,
     .action = Action::ignored,
     .text = "Accepted: Zelkon images are little-endian"},
    {.name = "N", .takes = Takes::nothing, .action = Action::ignored, .text = never_page_aligned},
    {.name = "n", .takes = Takes::nothing, .action = Action::ignored, .text = never_page_aligned},
    {.name = "O",
     .takes = Takes::value,
     .action = Action::ignored,
     .text = "Accepted: the link has no optimisation levels"},
    {.name = "no-relax",
     .takes = Takes::nothing,
     .action = Action::ignored,
     .text = "Accepted: the link never relaxes"},
    {.name = "as-needed",
     .takes = Takes::nothing,
     .action = Action::ignored,
     .text = no_shared_libraries},
    {.name = "no-as-needed",
     .takes = Takes::nothing,
     .action = Action::ignored,
     .text = no_shared_libraries},
    {.name = "no-warn-rwx-segments",
     .takes = Takes::nothing,
     .action = Action::ignored,
     .text = "Accepted: segments are never warned of"},
    {.name = "no-warn-execstack",
     .takes = Takes::nothing,
     .action = Action::ignored,
     .text = "Accepted: no stack segment"},
    {.name = "sort-common",
     .takes = Takes::optional_value,
     .action = Action::ignored,
     .text = "Accepted: commons are allocated in link order"},
    {.name = "sort-section",
     .takes = Takes::value,
     .action = Action::ignored,
     .text = "Accepted: scripts give SORT"},
    {.name = "help", .takes = Takes::nothing, .action = Action::help, .text = "Print this help"},
    {.name = "version",
     .takes = Takes::nothing,
     .action = Action::version,
     .text = "Print the version"},
    {.name = "v",
     .takes = Takes::nothing,
     .action = Action::short_version,
     .text = "Print the version line"},
    {.name = "V",
     .takes = Takes::nothing,
     .action = Action::emulations,
     .text = "Print the version and the emulations"},
    {.name = "plugin", .takes = Takes::value, .action = Action::refused, .text = no_plugin},
    {.name = "plugin-opt", .takes = Takes::value, .action = Action::refused, .text = no_plugin},
    {.name = "shared", .takes = Takes::nothing, .action = Action::refused, .text = static_only},
    {.name = "Bshareable", .takes = Takes::nothing, .action = Action::refused, .text = static_only},
    {.name = "pie", .takes = Takes::nothing, .action = Action::refused, .text = fixed_addresses},
    {.name = "pic-executable",
     .takes = Takes::nothing,
     .action = Action::refused,
     .text = fixed_addresses},
    {.name = "EB",
     .takes = Takes::nothing,
     .action = Action::refused,
     .text = "cannot be honoured: Zelkon images are little-endian"},
    {.name = "r", .takes = Takes::nothing, .action = Action::refused, .text = no_relocatable},
    {.name = "relocatable",
     .takes = Takes::nothing,
     .action = Action::refused,
     .text = no_relocatable},
    {.name = "i", .takes = Takes::nothing, .action = Action::refused, .text = no_relocatable},
    {.name = "whole-archive",
     .takes = Takes::nothing,
     .action = Action::not_taken,
     .text = "is not taken yet: archive members are extracted by need"},
    {.name = "u", .takes = Takes::value, .action = Action::not_taken, .text = no_undefined},
    {.name = "undefined", .takes = Takes::value, .action = Action::not_taken, .text = no_undefined},
    {.name = "defsym",
     .takes = Takes::value,
     .action = Action::not_taken,
     .text = "is not taken yet: write the symbol in a script"},
    {.name = "wrap",
     .takes = Takes::value,
     .action = Action::not_taken,
     .text = "is not taken yet: references are not wrapped"},
    {.name = "Ttext",
     .takes = Takes::value,
     .action = Action::not_taken,
     .text = "is not taken yet: place .text in a script"},
    {.name = "Tdata",
     .takes = Takes::value,
     .action = Action::not_taken,
     .text = "is not taken yet: place .data in a script"},
    {.name = "Tbss",
     .takes = Takes::value,
     .action = Action::not_taken,
     .text = "is not taken yet: place .bss in a script"},
    {.name = "section-start",
     .takes = Takes::value,
     .action = Action::not_taken,
     .text = "is not taken yet: place the section in a script"},
    {.name = "s",
     .takes = Takes::nothing,
     .action = Action::strip_all,
     .text = "Leave every symbol and the debug sections out"},
    {.name = "strip-all", .takes = Takes::nothing, .action = Action::strip_all, .text = "As -s"},
    {.name = "x",
     .takes = Takes::nothing,
     .action = Action::discard_all,
     .text = "Leave the local symbols out"},
    {.name = "discard-all",
     .takes = Takes::nothing,
     .action = Action::discard_all,
     .text = "As -x"},
    {.name = "X",
     .takes = Takes::nothing,
     .action = Action::discard_locals,
     .text = "Leave the temporary (.L) local symbols out"},
    {.name = "discard-locals",
     .takes = Takes::nothing,
     .action = Action::discard_locals,
     .text = "As -X"},
    {.name = "cref",
     .takes = Takes::nothing,
     .action = Action::not_taken,
     .text = "is not taken yet: a map has no cross reference table"},
});

constexpr std::array<std::string_view, 2> ignored_keyword_prefixes{"max-page-size=",
                                                                   "common-page-size="};
constexpr std::array<std::string_view, 2> ignored_keywords{"noexecstack", "norelro"};

constexpr std::array<std::pair<std::string_view, ImageFormat>, 5> output_formats{{
    {"binary", ImageFormat::binary},
    {"ihex", ImageFormat::ihex},
    {"srec", ImageFormat::srec},
    {"elf32-little", ImageFormat::elf},
    {"elf64-little", ImageFormat::elf},
}};

constexpr std::array<std::pair<std::string_view, OrphanHandling>, 4> orphan_modes{{
    {"place", OrphanHandling::place},
    {"warn", OrphanHandling::warn},
    {"error", OrphanHandling::error},
    {"discard", OrphanHandling::discard},
}};

[[nodiscard]] const Spec* find_spec(std::string_view name, bool short_form) {
  const auto* found = std::ranges::find_if(specs, [&](const Spec& spec) {
    return spec.name == name && (spec.name.size() == 1) == short_form;
  });
  return found == specs.end() ? nullptr : found;
}

[[nodiscard]] Failure with_help_pointer(std::string line) {
  return {.file = {}, .lines = {std::move(line), "use the --help option for usage information"}};
}

[[nodiscard]] Failure refusal(std::string line) { return {.file = {}, .lines = {std::move(line)}}; }

template <typename Value, std::size_t count>
[[nodiscard]] std::optional<Value> named(
    const std::array<std::pair<std::string_view, Value>, count>& table, std::string_view name) {
  for (const auto& [known, value] : table) {
    if (known == name) return value;
  }
  return std::nullopt;
}

// One option applied to the command being read.
class Reader {
 public:
  [[nodiscard]] std::expected<void, Failure> apply(const Spec& spec, const std::string& written,
                                                   const std::string& value) {
    LinkRequest& request = command_.request;
    switch (spec.action) {
      case Action::library: request.inputs.push_back({.name = value, .library = true}); break;
      case Action::library_path: request.library_paths.push_back(value); break;
      case Action::sysroot: sysroot_ = value; break;
      case Action::script:
        request.script_positions.push_back(request.inputs.size());
        request.scripts.push_back(value);
        break;
      case Action::entry: request.options.entry = value; break;
      case Action::gc_sections: request.options.gc_sections = true; break;
      case Action::no_gc_sections: request.options.gc_sections = false; break;
      case Action::print_gc_sections: request.print_gc_sections = true; break;
      case Action::no_print_gc_sections: request.print_gc_sections = false; break;
      case Action::orphan_handling: {
        const auto mode = named(orphan_modes, value);
        if (!mode) return std::unexpected(refusal("unknown orphan handling: " + value));
        request.options.orphan_handling = *mode;
        break;
      }
      case Action::output:
        request.output = value;
        output_given_ = true;
        break;
      case Action::output_format: {
        const auto format = named(output_formats, value);
        if (!format) {
          return std::unexpected(refusal("cannot write format " + value +
                                         ": binary, ihex, srec, elf32-little or elf64-little"));
        }
        request.image.format = format;
        break;
      }
      case Action::strip_debug: request.image.strip_debug = true; break;
      case Action::strip_all: keep(SymbolsKept::none); break;
      case Action::discard_all: keep(SymbolsKept::globals); break;
      case Action::discard_locals: keep(SymbolsKept::without_temporary_locals); break;
      case Action::build_id:
        if (value != "none") {
          return std::unexpected(refusal(written + " is not taken yet: only --build-id=none"));
        }
        break;
      case Action::print_memory_usage: request.image.print_memory_usage = true; break;
      case Action::map_file: request.gnu_map = value; break;
      case Action::print_map: request.print_gnu_map = true; break;
      case Action::keyword: keyword(value); break;
      case Action::emulation:
        if (std::ranges::find(ld_emulations, value) == ld_emulations.end()) {
          std::string supported = "Supported emulations:";
          for (const std::string_view emulation : ld_emulations) {
            supported += ' ';
            supported += emulation;
          }
          return std::unexpected(
              Failure{.file = {}, .lines = {"unrecognised emulation mode: " + value, supported}});
        }
        break;
      case Action::ignored: break;
      case Action::refused:
      case Action::not_taken:
        return std::unexpected(refusal(written + " " + std::string(spec.text)));
      case Action::verbose: request.verbose = true; break;
      case Action::help: inform(LdInformation::help); break;
      case Action::version: inform(LdInformation::version); break;
      case Action::short_version: inform(LdInformation::short_version); break;
      case Action::emulations: inform(LdInformation::emulations); break;
    }
    return {};
  }

  void input(const std::string& file) { command_.request.inputs.push_back({.name = file}); }

  [[nodiscard]] std::expected<LdCommand, Failure> finish() && {
    // The last -o naming no file is no output, not the default a.out.
    if (output_given_ && command_.request.output.empty()) {
      return std::unexpected(refusal("cannot open output file : No such file or directory"));
    }
    // A leading = of a library directory stands for the sysroot, as in GNU ld.
    for (std::string& directory : command_.request.library_paths) {
      if (directory.starts_with('=')) directory = sysroot_ + directory.substr(1);
    }
    return std::move(command_);
  }

 private:
  // --help and --version stop at once; -v and -V only when nothing is to be linked.
  void inform(LdInformation information) {
    if (command_.information == LdInformation::none || information == LdInformation::help ||
        information == LdInformation::version) {
      command_.information = information;
    }
  }

  // -s, -x and -X together: the fewest symbols that any of them keeps.
  void keep(SymbolsKept kept) {
    SymbolsKept& current = command_.request.image.symbols_kept;
    current = std::max(current, kept);
  }

  void keyword(const std::string& value) {
    const bool known = std::ranges::find(ignored_keywords, value) != ignored_keywords.end() ||
                       std::ranges::any_of(ignored_keyword_prefixes, [&](std::string_view prefix) {
                         return value.starts_with(prefix);
                       });
    if (!known) command_.warnings.push_back("-z " + value + " ignored");
  }

  LdCommand command_;
  std::string sysroot_;
  bool output_given_ = false;
};

// An option as written, and its value when the argument holds it.
struct Written {
  const Spec* spec = nullptr;
  std::optional<std::string> value;
};

// Two dashes name a long option; one names a long option when one is so named (`-Map`,
// `-static`), else a short one, whose value may follow it (`-lc`, `-Tboard.ld`).
[[nodiscard]] std::expected<Written, Failure> option_of(const std::string& argument) {
  const bool two_dashes = argument.starts_with("--");
  const std::string_view body = std::string_view(argument).substr(two_dashes ? 2 : 1);
  const std::size_t equals = body.find('=');
  Written written{.spec = find_spec(body.substr(0, equals), false), .value = std::nullopt};
  if (written.spec != nullptr) {
    if (equals == std::string_view::npos) return written;
    if (written.spec->takes == Takes::nothing) {
      return std::unexpected(with_help_pointer("option '" + argument.substr(0, argument.find('=')) +
                                               "' doesn't allow an argument"));
    }
    written.value = std::string(body.substr(equals + 1));
    return written;
  }
  const Spec* short_form = two_dashes ? nullptr : find_spec(body.substr(0, 1), true);
  const bool attached = body.size() > 1;
  if (short_form == nullptr || (attached && short_form->takes == Takes::nothing)) {
    return std::unexpected(with_help_pointer("unrecognized option '" + argument + "'"));
  }
  written.spec = short_form;
  if (attached) written.value = std::string(body.substr(1));
  return written;
}

}  // namespace

std::expected<LdCommand, Failure> parse_ld_arguments(std::span<const std::string> arguments) {
  Reader reader;
  for (std::size_t at = 0; at < arguments.size(); ++at) {
    const std::string& argument = arguments[at];
    if (argument.size() < 2 || argument[0] != '-') {
      reader.input(argument);
      continue;
    }
    auto option = option_of(argument);
    if (!option) return std::unexpected(std::move(option.error()));
    if (!option->value && option->spec->takes == Takes::value) {
      if (at + 1 == arguments.size()) {
        return std::unexpected(with_help_pointer(argument + ": missing argument"));
      }
      option->value = arguments[++at];
    }
    const std::string written = argument.substr(0, argument.find('='));
    if (auto applied = reader.apply(*option->spec, written, option->value.value_or(std::string()));
        !applied) {
      return std::unexpected(std::move(applied.error()));
    }
  }
  return std::move(reader).finish();
}

std::string ld_help(std::string_view program) {
  std::string help = "Usage: " + std::string(program) + " [options] file...\nOptions:\n";
  for (const Spec& spec : specs) {
    std::string line =
        "  " + std::string(spec.name.size() == 1 ? "-" : "--") + std::string(spec.name);
    if (spec.takes == Takes::value) line += spec.name.size() == 1 ? " VALUE" : "=VALUE";
    if (spec.takes == Takes::optional_value) line += "[=VALUE]";
    line.resize(std::max<std::size_t>(line.size() + 1, 32), ' ');
    const bool refused = spec.action == Action::refused || spec.action == Action::not_taken;
    help += line + (refused ? "Refused: this option " : "") + std::string(spec.text) + '\n';
  }
  return help;
}

}  // namespace qorm_elf::tool
