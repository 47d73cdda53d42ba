#include <CLI/CLI.hpp>
#include <string>
#include <utility>

#include "command.hpp"
#include "driver.hpp"
#include "image_options.hpp"
#include "paths.hpp"

namespace qorm_elf::tool {

void setup_link(CLI::App& app, LinkCommand& command) {
  LinkRequest& request = command.request;
  LinkOptions& options = request.options;
  options.problem_limit = default_max_errors;
  CLI::App* link = app.add_subcommand("link",
                                      "Link objects and archives at a base address or into memory "
                                      "regions, into a binary, HEX, S-record or ELF image");
  link->add_option("INPUT", request.inputs, "The relocatable objects and archives, in link order")
      ->required()
      ->check(file_name());
  add_placement_options(*link, request.base, request.symbols, options.machine, &command.base_given);
  CLI::Option* gc_sections =
      link->add_flag("--gc-sections", options.gc_sections,
                     "Drop the allocated sections that no root reaches through relocations");
  link->add_flag_callback(
      "--no-merge", [&options] { options.merge_duplicates = false; },
      "Copy SHF_MERGE sections whole, their duplicate strings and constants too");
  link->add_option("--entry", options.entry,
                   "The entry symbol, which an input must define; a root of --gc-sections")
      ->type_name("SYM");
  link->add_option("--keep", options.keep_symbols, "A symbol --gc-sections keeps (repeatable)")
      ->type_name("SYM")
      ->allow_extra_args(false)
      ->needs(gc_sections);
  link->add_option("--keep-section", options.keep_sections,
                   "An output section --gc-sections keeps (repeatable)")
      ->type_name("NAME")
      ->allow_extra_args(false)
      ->needs(gc_sections);
  add_image_options(*link, request.image, options);
  add_output_options(*link, request.map, request.output);
}

Outcome run_link(const LinkCommand& command) {
  const LinkRequest& request = command.request;
  if (auto conflict =
          image_options_conflict(request.image, request.options, command.base_given, false)) {
    return std::unexpected(usage_failure({}, std::move(*conflict)));
  }
  return run_link_request(request);
}

}  // namespace qorm_elf::tool
