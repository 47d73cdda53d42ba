/*
 * Reads a GNU ld style argument list into a link request, stopping at the first refusal. An
 * argument that is no option becomes an input at once; an option is looked up in the option table,
 * given its value from its own text or from the next argument, and applied to the command being
 * built. Order matters because the whole-archive state marks the inputs read while it is on. The
 * sysroot and the output name are settled only after the last argument. The help text is built
 * from the same table.
 */
#include "ld_options.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "image_options.hpp"
#include "ld_option_table.hpp"
#include "numbers.hpp"

namespace qorm_elf::tool {
namespace {

using ld_table::Action;
using ld_table::option_rows;
using ld_table::OptionRow;
using ld_table::Takes;

// Compared as prefixes, so whatever follows the equals sign is accepted unread: max-page-size=4096
// passes in silence, while max-page-size alone draws the warning.
constexpr std::array<std::string_view, 2> ignored_keyword_prefixes{"max-page-size=",
                                                                   "common-page-size="};
constexpr std::array<std::string_view, 2> ignored_keywords{"noexecstack", "norelro"};

// Both ELF names select the same format, so the word size in the name goes no further than this
// table.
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

// --sort-common alone sorts as --sort-common=descending does.
constexpr std::array<std::pair<std::string_view, CommonSort>, 3> common_sorts{{
    {"", CommonSort::descending},
    {"descending", CommonSort::descending},
    {"ascending", CommonSort::ascending},
}};

// A name of one character matches only as a short form and a longer one only as a long form. That
// is why --o does not find the row of -o. The result points into the table, or is null.
[[nodiscard]] const OptionRow* find_row(std::string_view name, bool short_form) {
  const auto* found = std::ranges::find_if(option_rows, [&](const OptionRow& row) {
    return row.name == name && (row.name.size() == 1) == short_form;
  });
  return found == option_rows.end() ? nullptr : found;
}

// For mistakes in how an option is written: unknown, missing its value, or given one it doesn't
// take. A value that is itself unacceptable goes through refusal, without the pointer to --help.
// Both leave the file empty, so the report names only the program.
[[nodiscard]] Failure with_help_pointer(std::string line) {
  return {.file = {}, .lines = {std::move(line), "use the --help option for usage information"}};
}

[[nodiscard]] Failure refusal(std::string line) { return {.file = {}, .lines = {std::move(line)}}; }

// Matches the whole name, case included. An empty name finds something only where the table has an
// empty entry, as common_sorts does.
template <typename Value, std::size_t count>
[[nodiscard]] std::optional<Value> named(
    const std::array<std::pair<std::string_view, Value>, count>& table, std::string_view name) {
  for (const auto& [known, value] : table) {
    if (known == name) return value;
  }
  return std::nullopt;
}

// -Ttext, -Tdata and -Tbss: the start of the section the option's name ends in.
[[nodiscard]] std::expected<std::pair<std::string, std::uint64_t>, std::string> text_start(
    const OptionRow& row, const std::string& value) {
  const auto address = parse_gnu_hex(value);
  if (!address) return std::unexpected(address.error());
  std::string section(".");
  // Dropping the leading T leaves the section's name: Ttext becomes .text.
  section += row.name.substr(1);
  return std::pair(std::move(section), *address);
}

// One option applied to the command being read.
class Reader {
 public:
  // Unless told otherwise, a link runs on every processor it may use.
  Reader() { command_.request.options.threads = 0; }

  // Here written is the option as typed, up to any equals sign, and serves the messages. An absent
  // value and an empty one both arrive as an empty string, so no case can tell them apart.
  [[nodiscard]] std::expected<void, Failure> apply(const OptionRow& row, const std::string& written,
                                                   const std::string& value) {
    LinkRequest& request = command_.request;
    switch (row.action) {
      case Action::library:
        // Copies the state as it stands now: in --whole-archive -la --no-whole-archive -lb only a
        // is marked.
        request.inputs.push_back({.name = value, .library = true, .whole_archive = whole_archive_});
        break;
      case Action::library_path: request.library_paths.push_back(value); break;
      case Action::sysroot: sysroot_ = value; break;
      case Action::script:
        // Records how many inputs came before the script, so a.o -T x.ld b.o stores 1. The two
        // vectors run in parallel and must grow together.
        request.script_positions.push_back(request.inputs.size());
        request.scripts.push_back(value);
        break;
      case Action::entry: request.options.entry = value; break;
      case Action::undefined: request.options.undefined_symbols.push_back(value); break;
      case Action::section_start: {
        // The value of --section-start holds both the section and the address; the -T forms hold
        // only the address and take the section from the option's name.
        auto start =
            row.name == "section-start" ? parse_section_start(value) : text_start(row, value);
        if (!start) return std::unexpected(refusal(std::move(start.error())));
        request.options.section_starts.push_back(std::move(*start));
        break;
      }
      case Action::whole_archive: whole_archive_ = true; break;
      case Action::no_whole_archive: whole_archive_ = false; break;
      case Action::wrap:
        if (value.empty()) return std::unexpected(refusal(written + " needs a symbol name"));
        request.options.wrapped_symbols.push_back(value);
        break;
      case Action::symbol_definition: {
        auto assignment = script::parse_symbol_definition(value, written);
        if (!assignment) return std::unexpected(refusal(assignment.error().to_string()));
        request.options.symbol_definitions.push_back(std::move(*assignment));
        break;
      }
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
      case Action::sort_common: {
        const auto sort = named(common_sorts, value);
        if (!sort)
          return std::unexpected(refusal("invalid common section sorting option: " + value));
        request.options.sort_commons = *sort;
        break;
      }
      case Action::output:
        request.output = value;
        // An empty output name alone could also mean that no -o was given; the flag tells finish
        // which it was.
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
      case Action::build_id: return take_build_id(value);
      case Action::print_memory_usage: request.image.print_memory_usage = true; break;
      case Action::map_file: request.gnu_map = value; break;
      case Action::print_map: request.print_gnu_map = true; break;
      case Action::cross_references: request.options.cross_references = true; break;
      case Action::keyword: keyword(value); break;
      case Action::emulation:
        // The emulation is only checked against the list and not stored, so either supported name
        // leaves the request unchanged.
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
        // The row's text completes a sentence begun by the option here, and by "Refused: this
        // option" in ld_help, so it has to read well after both.
        return std::unexpected(refusal(written + " " + std::string(row.text)));
      case Action::verbose: request.verbose = true; break;
      case Action::help: inform(LdInformation::help); break;
      case Action::version: inform(LdInformation::version); break;
      case Action::short_version: inform(LdInformation::short_version); break;
      case Action::emulations: inform(LdInformation::emulations); break;
      case Action::threads: {
        const auto threads = parse_number(value);
        // Zero passes and equals the constructor's default. The upper bound is tested before the
        // narrowing to size_t.
        if (!threads || *threads > max_threads) {
          return std::unexpected(refusal(written + ": invalid thread count: " + value));
        }
        request.options.threads = static_cast<std::size_t>(*threads);
        break;
      }
      case Action::no_threads: request.options.threads = 1; break;
    }
    return {};
  }

  void input(const std::string& file) {
    command_.request.inputs.push_back(
        {.name = file, .library = false, .whole_archive = whole_archive_});
  }

  // Moves the command out, so the reader is spent afterwards.
  [[nodiscard]] std::expected<LdCommand, Failure> finish() && {
    // The last -o naming no file is no output, not the default a.out.
    if (output_given_ && command_.request.output.empty()) {
      return std::unexpected(refusal("cannot open output file : No such file or directory"));
    }
    // A leading = of a library directory stands for the sysroot, as in GNU ld.
    for (std::string& directory : command_.request.library_paths) {
      // Done after all options are read, so the last --sysroot also reaches directories given
      // before it. With /opt/z, =/lib becomes /opt/z/lib; with no sysroot it becomes /lib.
      if (directory.starts_with('=')) directory = sysroot_ + directory.substr(1);
    }
    return std::move(command_);
  }

 private:
  // --build-id, GNU ld's sha1 when no style is given.
  [[nodiscard]] std::expected<void, Failure> take_build_id(const std::string& style) {
    auto build_id = parse_build_id(style.empty() ? "sha1" : style);
    if (!build_id) return std::unexpected(refusal(std::move(build_id.error())));
    command_.request.options.build_id = std::move(*build_id);
    return {};
  }

  // --help and --version stop at once; -v and -V only when nothing is to be linked.
  void inform(LdInformation information) {
    // A later --help or --version replaces whatever was asked before, but -v or -V only fills an
    // empty place: --version -V stays --version, and -v -V stays -v.
    if (command_.information == LdInformation::none || information == LdInformation::help ||
        information == LdInformation::version) {
      command_.information = information;
    }
  }

  // -s, -x and -X together: the fewest symbols that any of them keeps.
  void keep(SymbolsKept kept) {
    SymbolsKept& current = command_.request.image.symbols_kept;
    // Relies on SymbolsKept being declared from the most symbols kept to the fewest. A new
    // enumerator must go in its place in that order, or the result would depend on more than the
    // set of options given.
    current = std::max(current, kept);
  }

  void keyword(const std::string& value) {
    // No keyword changes the request or fails the link; an unknown one only adds a warning.
    const bool known = std::ranges::find(ignored_keywords, value) != ignored_keywords.end() ||
                       std::ranges::any_of(ignored_keyword_prefixes, [&](std::string_view prefix) {
                         return value.starts_with(prefix);
                       });
    if (!known) command_.warnings.push_back("-z " + value + " ignored");
  }

  LdCommand command_;
  std::string sysroot_;
  bool output_given_ = false;
  bool whole_archive_ = false;  // within --whole-archive
};

// An option as written, and its value when the argument holds it.
struct Written {
  const OptionRow* row = nullptr;
  // Empty optional and empty string differ: --opt= holds an empty value, which keeps the parser
  // from taking the next argument as the value.
  std::optional<std::string> value;
};

// Two dashes name a long option; one names a long option when one is so named (`-Map`,
// `-static`), else a short one, whose value may follow it (`-lc`, `-Tboard.ld`).
[[nodiscard]] std::expected<Written, Failure> option_of(const std::string& argument) {
  const bool two_dashes = argument.starts_with("--");
  const std::string_view body = std::string_view(argument).substr(two_dashes ? 2 : 1);
  const std::size_t equals = body.find('=');
  // The long form has to be tried first: otherwise -Ttext=0x100 would be read as -T with the value
  // text=0x100. Without an equals sign the whole body is looked up.
  Written written{.row = find_row(body.substr(0, equals), false), .value = std::nullopt};
  if (written.row != nullptr) {
    if (equals == std::string_view::npos) return written;
    if (written.row->takes == Takes::nothing) {
      return std::unexpected(with_help_pointer("option '" + argument.substr(0, argument.find('=')) +
                                               "' doesn't allow an argument"));
    }
    written.value = std::string(body.substr(equals + 1));
    return written;
  }
  const OptionRow* short_form = two_dashes ? nullptr : find_row(body.substr(0, 1), true);
  const bool attached = body.size() > 1;
  // Short options that take nothing cannot be run together: extra characters after one make the
  // whole argument unrecognized.
  if (short_form == nullptr || (attached && short_form->takes == Takes::nothing)) {
    return std::unexpected(with_help_pointer("unrecognized option '" + argument + "'"));
  }
  written.row = short_form;
  // Any equals sign stays in a short option's value, so -L=/lib yields =/lib, the form finish
  // resolves against the sysroot.
  if (attached) written.value = std::string(body.substr(1));
  return written;
}

}  // namespace

std::expected<LdCommand, Failure> parse_ld_arguments(std::span<const std::string> arguments) {
  Reader reader;
  for (std::size_t at = 0; at < arguments.size(); ++at) {
    const std::string& argument = arguments[at];
    // An empty argument and a lone dash count as inputs, so option_of always has at least one
    // character after the first dash.
    if (argument.size() < 2 || argument[0] != '-') {
      reader.input(argument);
      continue;
    }
    auto option = option_of(argument);
    if (!option) return std::unexpected(std::move(option.error()));
    // Only a required value is fetched from the next argument; an option whose value is optional
    // leaves that argument to be read on its own.
    if (!option->value && option->row->takes == Takes::value) {
      if (at + 1 == arguments.size()) {
        return std::unexpected(with_help_pointer(argument + ": missing argument"));
      }
      // Takes the next argument whatever it looks like, even with a leading dash, and advances the
      // index so that it is not read again.
      option->value = arguments[++at];
    }
    const std::string written = argument.substr(0, argument.find('='));
    if (auto applied = reader.apply(*option->row, written, option->value.value_or(std::string()));
        !applied) {
      return std::unexpected(std::move(applied.error()));
    }
  }
  return std::move(reader).finish();
}

std::string ld_help(std::string_view program) {
  std::string help = "Usage: " + std::string(program) + " [options] file...\nOptions:\n";
  for (const OptionRow& row : option_rows) {
    std::string line =
        "  " + std::string(row.name.size() == 1 ? "-" : "--") + std::string(row.name);
    if (row.takes == Takes::value) line += row.name.size() == 1 ? " VALUE" : "=VALUE";
    if (row.takes == Takes::optional_value) line += "[=VALUE]";
    // Descriptions start at column 32, or one space after a longer option: 20 characters are
    // padded to 32, 35 to 36.
    line.resize(std::max<std::size_t>(line.size() + 1, 32), ' ');
    const bool refused = row.action == Action::refused || row.action == Action::not_taken;
    help += line + (refused ? "Refused: this option " : "") + std::string(row.text) + '\n';
  }
  return help;
}

}  // namespace qorm_elf::tool
