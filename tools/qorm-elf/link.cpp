/*
 * Registers the options of `link` and turns what was parsed into one LinkRequest. setup_link binds
 * an option straight to a field of `command.request` where the parsed value can be used as it is,
 * and to a raw field of the command where it still has to be parsed or compared with another
 * option. run_link, called after the parse, converts those raw fields into a copy of the request,
 * refuses what cannot go together and hands the copy to run_link_request. The bindings refer into
 * the LinkCommand, which must therefore stay alive and in place until the parse is over.
 */
#include <CLI/CLI.hpp>
#include <algorithm>
#include <map>
#include <string>
#include <utility>

#include "command.hpp"
#include "driver.hpp"
#include "image_options.hpp"
#include "numbers.hpp"
#include "paths.hpp"

namespace qorm_elf::tool {
namespace {

// The keys are the spellings the command line takes. CLI11 swaps a key for its enumerator before
// the field is assigned, and refuses a word that is neither a key nor a mapped value.
const std::map<std::string, OrphanHandling> orphan_modes{{"place", OrphanHandling::place},
                                                         {"warn", OrphanHandling::warn},
                                                         {"error", OrphanHandling::error},
                                                         {"discard", OrphanHandling::discard}};

}  // namespace

void setup_link(CLI::App& app, LinkCommand& command) {
  LinkRequest& request = command.request;
  LinkOptions& options = request.options;
  // Set while the options are registered, ahead of the parse, so that run_link copies it along
  // with the rest of the request.
  options.problem_limit = default_max_errors;
  CLI::App* link = app.add_subcommand("link",
                                      "Link objects and archives at a base address or into memory "
                                      "regions, into a binary, HEX, S-record or ELF image");
  link->add_option("INPUT", command.inputs, "The relocatable objects and archives, in link order")
      ->required()
      ->check(file_name());
  // Whether --base was given is recorded apart from its value, since the value alone cannot tell a
  // default from the same address written out; run_link needs the difference for its conflict
  // check.
  add_placement_options(*link, request.base, request.symbols, options.machine, &command.base_given);
  // The handle is kept because --keep and --keep-section below depend on this flag.
  CLI::Option* gc_sections =
      link->add_flag("--gc-sections", options.gc_sections,
                     "Drop the allocated sections that no root reaches through relocations");
  // The flag is negative and the field positive, hence a callback rather than a binding. It
  // captures the options inside `command`, not the local reference, so it is still valid when the
  // parse runs after this function has returned.
  link->add_flag_callback(
      "--no-merge", [&options] { options.merge_duplicates = false; },
      "Copy SHF_MERGE sections whole, their duplicate strings and constants too");
  link->add_option("--entry", options.entry,
                   "The entry symbol, which an input must define; a root of --gc-sections")
      ->type_name("SYM");
  // A vector option of CLI11 would go on taking the words after it. With extra arguments off,
  // `--undefined start main.o` takes `start` and leaves `main.o` to INPUT; the other repeatable
  // options are limited for the same reason.
  link->add_option("--undefined", options.undefined_symbols,
                   "A name undefined from the start, as a script's EXTERN: it extracts the archive "
                   "member that defines it and is a root of --gc-sections (repeatable)")
      ->type_name("SYM")
      ->allow_extra_args(false);
  link->add_option("--wrap", options.wrapped_symbols,
                   "Undefined references to SYM go to __wrap_SYM, those to __real_SYM to SYM "
                   "(repeatable)")
      ->type_name("SYM")
      ->allow_extra_args(false)
      ->check(CLI::Validator(
          [](const std::string& name) {
            // To CLI11 an empty result means the value is accepted, so the text is returned for
            // the empty name and the empty string for a good one.
            return name.empty() ? std::string("needs a symbol name") : std::string();
          },
          ""));
  link->add_option("--whole-archive", command.whole_archives,
                   "An archive of the INPUTs whose every member is included, in member order "
                   "(repeatable)")
      ->type_name("ARCHIVE")
      ->allow_extra_args(false);
  // Kept as text, like --defsym: run_link parses both, so that a malformed one is reported as a
  // usage failure with the parser's own message.
  link->add_option("--section-start", command.section_starts,
                   "NAME=ADDRESS, ADDRESS hexadecimal as in GNU ld: where that output section "
                   "starts, over a script's address (repeatable)")
      ->type_name("NAME=ADDR")
      ->allow_extra_args(false);
  link->add_option("--defsym", command.symbol_definitions,
                   "SYMBOL=EXPRESSION: an assignment of the script language, before the scripts' "
                   "first statement or the built-in layout's (repeatable)")
      ->type_name("DEF")
      ->allow_extra_args(false);
  // `needs` makes CLI11 refuse this option when --gc-sections is absent, where keeping a symbol
  // would mean nothing.
  link->add_option("--keep", options.keep_symbols, "A symbol --gc-sections keeps (repeatable)")
      ->type_name("SYM")
      ->allow_extra_args(false)
      ->needs(gc_sections);
  link->add_option("--keep-section", options.keep_sections,
                   "An output section --gc-sections keeps (repeatable)")
      ->type_name("NAME")
      ->allow_extra_args(false)
      ->needs(gc_sections);
  link->add_option("-T,--script", request.scripts,
                   "A linker script that lays the link out (repeatable, read in order)")
      ->type_name("FILE")
      ->allow_extra_args(false)
      ->check(file_name());
  link->add_option(
          "-L,--library-path", request.library_paths,
          "Where scripts, INCLUDE, INPUT and -l files are looked for (repeatable, in order)")
      ->type_name("DIR")
      ->allow_extra_args(false);
  link->add_option("--orphan-handling", options.orphan_handling,
                   "What a script does with input sections no rule places: place (the default), "
                   "warn, error or discard")
      ->type_name("MODE")
      ->transform(CLI::CheckedTransformer(orphan_modes).description(""));
  // A flag, so that `--build-id INPUT` leaves INPUT alone: a STYLE only after `=`.
  link->add_flag("--build-id{sha1}", command.build_id,
                 "A .note.gnu.build-id note in an ELF image: --build-id=STYLE, STYLE sha1 (the "
                 "default), md5, uuid, 0xHEX or none");
  link->add_flag("--verbose", request.verbose,
                 "Print the linker script the link was laid out through");
  add_image_options(*link, request.image, options);
  add_output_options(*link, request.map, request.time_trace, request.output, true);
}

// The first failure ends the function, so the order of the steps decides which of several errors
// is told. Nothing is handed to the link until every step has passed.
Outcome run_link(const LinkCommand& command) {
  LinkRequest request = command.request;
  for (const std::string& input : command.inputs) {
    // Names are compared as spelt: `--whole-archive ./libx.a` does not match an INPUT `libx.a`. An
    // archive given twice as an INPUT is marked both times.
    const bool whole =
        std::ranges::find(command.whole_archives, input) != command.whole_archives.end();
    request.inputs.push_back({.name = input, .library = false, .whole_archive = whole});
  }
  // The loop above only looks up INPUTs, so a --whole-archive that matches none would pass without
  // effect. With INPUTs `main.o liba.a` and `--whole-archive libb.a`, this one refuses `libb.a`.
  for (const std::string& archive : command.whole_archives) {
    if (std::ranges::find(command.inputs, archive) == command.inputs.end()) {
      return std::unexpected(usage_failure({}, "--whole-archive names no INPUT: " + archive));
    }
  }
  for (const std::string& start : command.section_starts) {
    auto named = parse_section_start(start);
    if (!named) return std::unexpected(usage_failure({}, std::move(named.error())));
    request.options.section_starts.push_back(std::move(*named));
  }
  // The script language's own parser reads the definition, and the results are appended in command
  // line order.
  for (const std::string& definition : command.symbol_definitions) {
    auto assignment = script::parse_symbol_definition(definition, "--defsym");
    if (!assignment) return std::unexpected(usage_failure({}, assignment.error().to_string()));
    request.options.symbol_definitions.push_back(std::move(*assignment));
  }
  // The optional keeps three cases apart: no --build-id leaves it empty and the request's default
  // untouched, a bare `--build-id` stores `sha1`, and `--build-id=none` stores `none`, which
  // parse_build_id still has to interpret.
  if (command.build_id) {
    auto build_id = parse_build_id(*command.build_id);
    if (!build_id) return std::unexpected(usage_failure({}, std::move(build_id.error())));
    request.options.build_id = std::move(*build_id);
  }
  // Without a script nothing can name the output: the same usage error as a missing -o.
  if (request.output.empty() && request.scripts.empty()) {
    return std::unexpected(usage_failure({}, "--output is required"));
  }
  // Comes after the conversions because it looks at the options they filled in. A text returned is
  // the conflict to report; an empty optional lets the link go on.
  if (auto conflict = image_options_conflict(
          request.image, request.options,
          {.base_given = command.base_given, .scripted = !request.scripts.empty()})) {
    return std::unexpected(usage_failure({}, std::move(*conflict)));
  }
  return run_link_request(request);
}

}  // namespace qorm_elf::tool
