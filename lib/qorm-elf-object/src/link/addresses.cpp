/*
 * Gives a link's sections their addresses by way of a linker script, either built from the inputs
 * or joined from the scripts in the options. Both paths add the options' symbol definitions and
 * section starts to the script, drop unused sections, route the inputs to output statements and
 * pass the result to lay_out_script. The order differs: the built-in script is made after unused
 * sections are dropped, while a given script has to be routed first to learn what its KEEP rules
 * root. The inputs are changed on the way, as dropped sections are marked in them.
 */
#include <elf.h>

#include <chrono>
#include <string>
#include <utility>
#include <variant>

#include "builtin_script.hpp"
#include "commons.hpp"
#include "script_layout.hpp"
#include "sections.hpp"

namespace qorm_elf::linking {
namespace {

// The options' symbol definitions before the script's first statement, as GNU ld places them.
void definitions_first(script::Script& script, const LinkOptions& options) {
  script.commands.insert(script.commands.begin(), options.symbol_definitions.begin(),
                         options.symbol_definitions.end());
}

// The options' section starts as the addresses of the output sections they name.
void place_section_starts(script::Script& script, const LinkOptions& options) {
  if (options.section_starts.empty()) return;
  for (script::Command& command : script.commands) {
    auto* sections = std::get_if<script::Sections>(&command);
    if (sections == nullptr) continue;
    for (script::SectionsCommand& statement : sections->commands) {
      auto* output = std::get_if<script::OutputSection>(&statement);
      if (output == nullptr) continue;
      // Each output statement of that name gets the start, replacing an address the script gave;
      // if the options name a section twice, the later start wins.
      for (const auto& [name, start] : options.section_starts) {
        if (name != output->name) continue;
        script::Expression address;
        address.number = start;
        output->address = std::move(address);
      }
    }
  }
}

std::unexpected<LinkError> options_refusal(std::string text) {
  LinkError error;
  error.error = LinkRefusal{.kind = LinkErrorKind::options, .message = std::move(text)};
  return std::unexpected(std::move(error));
}

// The symbol definitions, then the scripts given one after another, as GNU ld reads several -T.
script::Script joined(const std::vector<script::Script>& scripts, const LinkOptions& options) {
  script::Script script;
  definitions_first(script, options);
  for (const script::Script& given : scripts) {
    script.commands.insert(script.commands.end(), given.commands.begin(), given.commands.end());
  }
  return script;
}

// The script's roots for gc_sections: what KEEP takes and its ENTRY (its EXTERN names are
// undefined from the start, rooted as -u names are).
GcRoots script_roots(const script::Script& script, const Routes& routes) {
  GcRoots roots;
  roots.scripted = true;
  for (std::size_t statement = 0; statement < routes.taken.size(); ++statement) {
    for (std::size_t command = 0; command < routes.taken[statement].size(); ++command) {
      // taken and kept run in parallel: the same statement and command indexes give the pieces a
      // rule took and whether it was under KEEP.
      if (!routes.kept[statement][command]) continue;
      for (const InputPiece& piece : routes.taken[statement][command]) {
        if (piece.section != nullptr)
          roots.sections.emplace_back(piece.object, piece.section->index);
      }
    }
  }
  for (const script::Command& command : script.commands) {
    // With several ENTRY commands the last one wins, since each overwrites the one before.
    if (const auto* entry = std::get_if<script::Entry>(&command)) roots.entry = entry->symbol;
  }
  return roots;
}

// Sections a /DISCARD/ rule takes, and orphans under OrphanHandling::discard, are left out.
void discard(LinkInputs& inputs, const std::vector<const script::OutputSection*>& statements,
             Routes& routes, OrphanHandling orphans) {
  const auto drop = [&](const InputPiece& piece) {
    if (piece.section == nullptr) return;
    LinkObject& object = inputs.objects[piece.object];
    // A section already dropped, for instance as unused, keeps its first reason.
    if (!object.is_dropped(piece.section->index)) {
      object.dropped[piece.section->index] = DroppedSection::Reason::discarded;
    }
  };
  for (std::size_t at = 0; at < statements.size(); ++at) {
    // statements and routes.taken share their index, so the routes must come from these same
    // statements.
    if (statements[at]->name != "/DISCARD/") continue;
    for (const auto& pieces : routes.taken[at]) {
      for (const InputPiece& piece : pieces) drop(piece);
    }
  }
  if (orphans != OrphanHandling::discard) return;
  for (const InputPiece& piece : routes.orphans) {
    if (piece.section == nullptr || piece.section->allocated()) drop(piece);
  }
  // Orphans that are sections lose their route here; pieces without a section, such as commons,
  // stay and are still laid out.
  std::erase_if(routes.orphans, [](const InputPiece& piece) { return piece.section != nullptr; });
}

void observe(const LinkOptions& options, std::string_view phase,
             std::chrono::steady_clock::time_point start) {
  // The phase ends at the moment of this call. lay_out returns its errors before reaching it, so a
  // failed layout is not reported.
  if (options.observe_phase) options.observe_phase(phase, start, std::chrono::steady_clock::now());
}

// drop_unused, told to the phase observer as "gc sections" when it runs.
void collect(LinkInputs& inputs, const LinkOptions& options, const GcRoots& roots) {
  // drop_unused is called in either case, even with gc_sections off; only the timing depends on
  // the options.
  if (!options.gc_sections || !options.observe_phase) {
    drop_unused(inputs, options, roots);
    return;
  }
  const auto start = std::chrono::steady_clock::now();
  drop_unused(inputs, options, roots);
  options.observe_phase("gc sections", start, std::chrono::steady_clock::now());
}

}  // namespace

Kind kind_of(const elf::Section& section) {
  // The order of the tests decides: a writable section without file bytes is no_bits, and one both
  // writable and executable (flags 1 and 4) is code. The built-in script sorts merged sections and
  // picks regions by this kind.
  if (section.no_bits()) return Kind::no_bits;
  if ((section.flags & SHF_EXECINSTR) != 0) return Kind::code;
  if ((section.flags & SHF_WRITE) != 0) return Kind::writable;
  return Kind::read_only;
}

std::string output_section_of(const LinkLayout& layout, std::size_t object,
                              const elf::Section& section) {
  // output_of is indexed by the object's position in the link, then by the section's index in that
  // object.
  const std::uint32_t output = layout.output_of[object][section.index];
  // An allocated section in no output lies in one left out for being empty: absolute.
  if (output == no_output) return section.allocated() ? std::string{} : std::string(section.name);
  return layout.output_names[output];
}

std::expected<ScriptedLayout, LinkError> lay_out(LinkInputs& inputs, std::uint32_t image_base,
                                                 const LinkOptions& options) {
  ScriptedLayout result;
  if (options.scripts.empty()) {
    // Has to run before builtin_script, which plans output sections only for inputs not yet
    // dropped. The clock starts afterwards, so collection is not counted in "lay out".
    collect(inputs, options, {});
    const auto start = std::chrono::steady_clock::now();
    auto built = builtin_script(inputs, image_base, options);
    if (!built) return std::unexpected(std::move(built.error()));
    BuiltinScript& builtin = *built;
    result.script = std::move(builtin.script);
    // The script must be complete before output_statements, which yields pointers to the
    // statements inside it; inserting commands later could move them.
    definitions_first(result.script, options);
    place_section_starts(result.script, options);
    // The built-in script brings its own routes when sections are not merged, since several output
    // sections may then share a name and patterns could not tell them apart. Merged, the routes
    // come from matching its patterns.
    const Routes routes = builtin.routes
                              ? std::move(*builtin.routes)
                              : route_sections(output_statements(result.script), inputs,
                                               commons_in_link_order(inputs, options.sort_commons));
    auto layout = lay_out_script(inputs, result.script, routes, options, builtin.listing);
    if (!layout) return std::unexpected(std::move(layout.error()));
    result.layout = std::move(*layout);
    // GNU ld's map lists commons in its own order, which needs the order it loads objects in.
    if (has_commons(inputs)) {
      result.layout.listed_commons =
          commons_in_gnu_order(inputs, file_order(inputs), options.sort_commons).listed;
    }
    observe(options, "lay out", start);
    return result;
  }
  if (image_base != 0 || !options.regions.empty() || !options.section_regions.empty()) {
    return options_refusal(
        "a linker script gives the addresses: no base, regions or section regions");
  }
  result.script = joined(options.scripts, options);
  place_section_starts(result.script, options);
  // These pointers refer into result.script and serve both routings and discard, so the script's
  // commands must not change from here on.
  const auto statements = output_statements(result.script);
  const std::vector<std::size_t> order = file_order(inputs);
  // KEEP keeps sections only: the roots need no commons, and without gc_sections no roots.
  if (options.gc_sections) {
    // This routing only finds what KEEP takes and is then thrown away.
    collect(inputs, options,
            script_roots(result.script, route_sections(statements, inputs, {}, order)));
  }
  const auto start = std::chrono::steady_clock::now();
  GnuCommons commons = commons_in_gnu_order(inputs, order, options.sort_commons);
  // Routed afresh, now with the commons and after collection may have dropped sections. discard
  // follows because it needs the routes to see what /DISCARD/ took, and it must finish before the
  // layout uses them.
  Routes routes = route_sections(statements, inputs, commons.placed, order);
  discard(inputs, statements, routes, options.orphan_handling);
  auto layout = lay_out_script(inputs, result.script, routes, options);
  if (!layout) return std::unexpected(std::move(layout.error()));
  result.layout = std::move(*layout);
  result.layout.listed_commons = std::move(commons.listed);
  observe(options, "lay out", start);
  return result;
}

}  // namespace qorm_elf::linking
