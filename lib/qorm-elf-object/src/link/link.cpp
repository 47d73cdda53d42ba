#include "qorm_elf/link.hpp"

#include <elf.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "build_id.hpp"
#include "commons.hpp"
#include "inputs.hpp"
#include "parallel.hpp"
#include "plan.hpp"
#include "sections.hpp"

namespace qorm_elf {
namespace {

using linking::Global;

// What `step` gives, told to the observer as `phase` when there is one.
template <typename Step>
auto phase(const LinkOptions& options, std::string_view name, Step step) -> decltype(step()) {
  if (!options.observe_phase) return step();
  const auto start = std::chrono::steady_clock::now();
  if constexpr (std::is_void_v<decltype(step())>) {
    step();
    options.observe_phase(name, start, std::chrono::steady_clock::now());
  } else {
    auto result = step();
    options.observe_phase(name, start, std::chrono::steady_clock::now());
    return result;
  }
}

// Each global name's value once the link is laid out, and the symbols the result lists.
class GlobalValues final : public loading::GlobalNames {
 public:
  GlobalValues(const linking::LinkInputs& inputs, const linking::LinkLayout& layout,
               const LinkOptions& options)
      : wrapping_(inputs.wrapping.get()) {
    Sources sources{.inputs = inputs,
                    .layout = layout,
                    .resolver = options.resolve,
                    .commons = {},
                    .linker_defined = {}};
    for (const linking::AllocatedCommon& common : layout.commons) {
      sources.commons.emplace(common.name, &common);
    }
    for (const linking::LinkerSymbol& symbol : layout.linker_symbols) {
      sources.linker_defined.emplace(symbol.name, &symbol);
    }
    const std::size_t count = inputs.globals.all().size();
    values_.reserve(count);
    symbols_.reserve(count);
    // Only undefined names may ask the resolver, and it is asked in name order, whatever order
    // the table keeps; the others are valued as the table has them.
    std::vector<std::pair<std::string_view, const Global*>> undefined;
    for (const auto& [name, global] : inputs.globals.all()) {
      if (global.kind == Global::Kind::undefined) {
        undefined.emplace_back(name, &global);
      } else {
        value_global(name, global, sources);
      }
    }
    std::ranges::sort(undefined);
    for (const auto& [name, global] : undefined) value_global(name, *global, sources);
    // A script's symbols that no input names are the image's too.
    for (const linking::LinkerSymbol& symbol : layout.linker_symbols) {
      if (inputs.globals.find(symbol.name) == nullptr && symbol.overrides) {
        assign_script_symbol(symbol);
      }
    }
    sort_by_name(symbols_);
  }

  // By name, and a name a script assigns twice in the order assigned: sorting (name, place)
  // and moving each symbol once, rather than moving their strings at every swap.
  static void sort_by_name(std::vector<LinkedSymbol>& symbols) {
    std::vector<std::size_t> order;
    order.reserve(symbols.size());
    for (std::size_t at = 0; at < symbols.size(); ++at) order.push_back(at);
    std::ranges::sort(order, {}, [&symbols](std::size_t at) {
      return std::pair<std::string_view, std::size_t>(symbols[at].name, at);
    });
    std::vector<LinkedSymbol> sorted;
    sorted.reserve(symbols.size());
    for (const std::size_t at : order) sorted.push_back(std::move(symbols[at]));
    symbols = std::move(sorted);
  }

  // A symbol a script assigns, whatever the inputs say of it.
  void assign_script_symbol(const linking::LinkerSymbol& symbol) {
    values_.emplace(symbol.name, Valued{.value = {.value = symbol.value,
                                                  .refusal = {},
                                                  .name = {},
                                                  .dropped = false,
                                                  .pieces = nullptr},
                                        .defined = true});
    symbols_.push_back({.name = symbol.name,
                        .binding = Binding::global,
                        .address = symbol.value,
                        .size = 0,
                        .type = 0,
                        .section = symbol.section,
                        .input = {},
                        .common = false,
                        .hidden = symbol.hidden});
  }

  // A name only a second symbol table of an object holds was never resolved: it is undefined.
  [[nodiscard]] loading::SymbolValue value(const elf::Symbol& symbol) const override {
    const auto found = values_.find(wrapping_->name_of(symbol));
    if (found == values_.end()) {
      return {.value = 0, .refusal = "undefined symbol", .name = {}, .dropped = false};
    }
    return found->second.value;
  }
  [[nodiscard]] std::vector<LinkedSymbol> listed() && { return std::move(symbols_); }
  // The address of a name that an input, the link or the resolver defines.
  [[nodiscard]] std::optional<std::uint64_t> defined(std::string_view name) const {
    const auto found = values_.find(name);
    if (found == values_.end() || !found->second.defined) return std::nullopt;
    return found->second.value.value;
  }

 private:
  // What valuing a global looks at: the inputs, their layout, the resolver, and the commons and
  // script symbols by name.
  struct Sources {
    const linking::LinkInputs& inputs;
    const linking::LinkLayout& layout;
    const SymbolResolver& resolver;
    std::unordered_map<std::string_view, const linking::AllocatedCommon*> commons;
    std::unordered_map<std::string_view, const linking::LinkerSymbol*> linker_defined;
  };

  // Values one global and lists it unless it is refused; a script symbol that overrides it wins.
  void value_global(std::string_view name, const Global& global, const Sources& sources) {
    if (const auto defined = sources.linker_defined.find(name);
        defined != sources.linker_defined.end() && defined->second->overrides) {
      assign_script_symbol(*defined->second);
      return;
    }
    loading::SymbolValue value;
    LinkedSymbol listed{.name = std::string(name),
                        .binding = Binding::global,
                        .address = 0,
                        .size = 0,
                        .type = 0,
                        .section = {},
                        .input = {},
                        .common = false};
    bool defined = false;
    switch (global.kind) {
      case Global::Kind::strong:
      case Global::Kind::weak: defined = value_defined(global, sources, value, listed); break;
      case Global::Kind::common:
        defined = value_common(name, global, sources, value, listed);
        break;
      case Global::Kind::undefined:
        defined = value_undefined(name, global, sources, value, listed);
        break;
    }
    values_.emplace(name, Valued{.value = value, .defined = defined});
    if (value.refusal.empty()) {
      listed.address = value.value;
      symbols_.push_back(std::move(listed));
    }
  }

  // Each of these values one kind of global, and says whether the name is defined (the image's
  // entry may be it).
  static bool value_defined(const Global& global, const Sources& sources,
                            loading::SymbolValue& value, LinkedSymbol& listed) {
    const linking::LinkObject& object = sources.inputs.objects[global.object];
    const elf::Symbol& symbol = object.symbols[global.symbol];
    value = defined_value(object, sources.layout.objects[global.object], symbol);
    listed.binding = global.kind == Global::Kind::weak ? Binding::weak : Binding::global;
    listed.input = object.name;
    listed.size = symbol.size;
    listed.type = symbol.type;
    if (symbol.place == elf::Place::section) {
      listed.section = linking::output_section_of(sources.layout, global.object,
                                                  object.file.sections()[symbol.section]);
    }
    return true;
  }

  // A common left out of the link is refused as a symbol in a dropped section.
  static bool value_common(std::string_view name, const Global& global, const Sources& sources,
                           loading::SymbolValue& value, LinkedSymbol& listed) {
    const auto allocated = sources.commons.find(name);
    if (allocated == sources.commons.end()) {
      value.refusal = "symbol in a dropped section";
      value.dropped = true;
      return false;
    }
    value.value = allocated->second->address;
    listed.section = sources.layout.output_names[allocated->second->output];
    listed.input = sources.inputs.objects[global.object].name;
    listed.size = global.common_size;
    listed.type = STT_OBJECT;
    listed.common = true;
    return true;
  }

  // A script symbol, then the resolver, define an undefined name; one only weakly referred to
  // may stay undefined.
  static bool value_undefined(std::string_view name, const Global& global, const Sources& sources,
                              loading::SymbolValue& value, LinkedSymbol& listed) {
    if (const auto defined = sources.linker_defined.find(name);
        defined != sources.linker_defined.end()) {
      value.value = defined->second->value;
      listed.section = defined->second->section;
      listed.hidden = defined->second->hidden;
      return true;
    }
    if (const auto address = sources.resolver ? sources.resolver(name) : std::nullopt) {
      value.value = *address;
      if (global.strong_reference == linking::no_object) listed.binding = Binding::weak;
      return true;
    }
    if (global.strong_reference == linking::no_object) {
      listed.binding = Binding::weak;
    } else {
      value.refusal = "undefined symbol";
    }
    return false;
  }

  static loading::SymbolValue defined_value(const linking::LinkObject& object,
                                            const loading::SectionLayout& layout,
                                            const elf::Symbol& symbol) {
    loading::SymbolValue value;
    switch (symbol.place) {
      case elf::Place::absolute: value.value = symbol.value; break;
      case elf::Place::section: {
        const std::optional<std::uint64_t>& start = layout.address_of[symbol.section];
        if (!start) {
          value.dropped = object.is_dropped(symbol.section);
          value.refusal = value.dropped ? "symbol in a dropped section"
                                        : "symbol in a section outside the image";
        } else if (symbol.is_section_symbol()) {
          // A section symbol stands for its section's start whatever its value, as in a load.
          value.value = *start;
          value.pieces = layout.pieces(symbol.section);
        } else if (const auto address = layout.address_in(symbol.section, symbol.value)) {
          value.value = *address;
        } else {
          value.refusal = loading::past_merged_section;
        }
        break;
      }
      default: value.refusal = "symbol in a section outside the image"; break;
    }
    return value;
  }

  const linking::Wrapping* wrapping_;
  // A global's value, and whether it is defined; one table, so a name is hashed once here.
  struct Valued {
    loading::SymbolValue value;
    bool defined = false;
  };
  std::unordered_map<std::string_view, Valued> values_;
  std::vector<LinkedSymbol> symbols_;
};

// The named local symbols that have an address: defined in a placed section, or absolute.
std::vector<LinkedSymbol> locals(const linking::LinkInputs& inputs,
                                 std::span<const loading::ObjectPlan> plans,
                                 const linking::LinkLayout& layout) {
  std::vector<LinkedSymbol> listed;
  for (std::size_t object = 0; object < inputs.objects.size(); ++object) {
    const linking::LinkObject& linked = inputs.objects[object];
    for (const elf::Symbol& symbol : linked.symbols) {
      if (!symbol.local() || symbol.name.empty() || symbol.is_section_symbol() ||
          symbol.is_file_symbol()) {
        continue;
      }
      std::optional<std::uint64_t> address;
      std::string section_name;
      if (symbol.place == elf::Place::absolute) address = symbol.value;
      if (symbol.place == elf::Place::section) {
        const loading::SectionLayout& placed = plans[object].layout;
        if (placed.address_of[symbol.section]) {
          address = placed.address_in(symbol.section, symbol.value);
          section_name = linking::output_section_of(layout, object,
                                                    plans[object].file.sections()[symbol.section]);
        }
      }
      if (!address) continue;
      listed.push_back({.name = std::string(symbol.name),
                        .binding = Binding::local,
                        .address = *address,
                        .size = symbol.size,
                        .type = symbol.type,
                        .section = std::move(section_name),
                        .input = linked.name,
                        .common = false});
    }
  }
  return listed;
}

LinkError refusing_input(InputError input) {
  LinkError error;
  error.input = std::move(input);
  return error;
}

}  // namespace

// Builds LinkedImage, whose constructor is private to it.
class LinkBuilder {
 public:
  static std::expected<LinkedImage, LinkError> link(std::span<const LinkInput> inputs,
                                                    std::uint32_t image_base,
                                                    const LinkOptions& options) {
    // Every phase that runs on threads shares these, started once and joined on return.
    parallel::Pool pool(parallel::thread_count(options.threads));
    auto read = phase(options, "resolve symbols",
                      [&] { return linking::read_inputs(inputs, options, pool); });
    if (!read) return std::unexpected(refusing_input(std::move(read.error())));
    // The build ID note is a section of the first object, as GNU ld makes it; its bytes stay
    // here until the image is filled.
    const std::vector<std::uint8_t> note_object = build_id_object(*read, options.build_id);
    if (!note_object.empty()) {
      auto note = linking::read_object(read->objects.front().name, note_object);
      if (!note)
        return std::unexpected(refusing_input(
            linking::input_refused(read->objects.front().name, std::move(note.error()))));
      note->input = read->objects.front().input;
      read->objects.push_back(std::move(*note));
    }
    // The layout tells the observer of its gc and layout phases itself.
    auto scripted = linking::lay_out(*read, image_base, options);
    if (!scripted) return std::unexpected(std::move(scripted.error()));
    linking::LinkLayout* const layout = &scripted->layout;
    const auto values = phase(options, "symbol values", [&] {
      return std::make_unique<GlobalValues>(*read, *layout, options);
    });
    const GlobalValues& globals = *values;
    LinkedImage image;
    image.script_ = std::move(scripted->script);
    image.warnings_ = std::move(layout->warnings);
    image.assignments_ = std::move(layout->assignments);
    if (!note_object.empty()) image.build_id_ = build_id_note(*layout, options.build_id);
    const auto script_entry = !layout->entry.empty() && options.entry.empty()
                                  ? globals.defined(layout->entry)
                                  : std::nullopt;
    const auto given_entry = options.entry.empty() ? std::nullopt : globals.defined(options.entry);
    if (!options.entry.empty() && !given_entry && !options.missing_entry_defaults) {
      LinkError error;
      error.error = LinkRefusal{.kind = LinkErrorKind::options,
                                .message = "entry symbol " + options.entry + " not defined"};
      return std::unexpected(std::move(error));
    }
    const auto start = options.entry.empty() ? globals.defined(default_entry_symbol) : std::nullopt;
    if (script_entry) {
      image.entry_ = *script_entry;
    } else if (given_entry) {
      image.entry_ = *given_entry;
    } else if (start) {
      image.entry_ = *start;
    } else {
      // GNU ld's fallback: the start of .text, else 0.
      const auto text = std::ranges::find(layout->sections, ".text", &OutputSection::name);
      image.entry_ = text != layout->sections.end() ? text->address : 0;
      image.entry_defaulted_ = true;

      image.collected_without_roots_ =
          options.gc_sections && options.keep_symbols.empty() && options.keep_sections.empty();
    }
    // A script gives the addresses; the base that codes relative to the image take is its.
    const std::uint32_t base = layout->image_base.value_or(image_base);
    image.image_base_ = base;
    image.is64_ = !read->objects.empty() && read->objects.front().file.is64();
    image.machine_ =
        read->objects.empty() ? options.machine.value_or(0) : read->objects.front().file.machine();
    auto plans = phase(options, "plan relocations",
                       [&] { return plan_objects(*read, *layout, globals, base, options, pool); });
    if (!plans) return std::unexpected(std::move(plans.error()));
    if (auto refused = phase(options, "apply relocations",
                             [&] { return fill(image, *read, *layout, *plans, pool); });
        refused) {
      return std::unexpected(std::move(*refused));
    }
    describe(image, *read, *plans, *layout);
    image.sections_ = std::move(layout->sections);
    image.section_offsets_ = std::move(layout->section_offsets);
    image.debug_sections_ = std::move(layout->debug_sections);
    image.debug_offsets_ = std::move(layout->debug_offsets);
    image.regions_ = std::move(layout->regions);
    image.symbols_ = std::move(*values).listed();
    if (options.cross_references)
      image.cross_references_ = linking::cross_references(read->objects);
    image.extracted_ = std::move(read->extracted);
    return image;
  }

 private:
  // The object that holds the build ID note, or none without a style or an object to join.
  static std::vector<std::uint8_t> build_id_object(const linking::LinkInputs& read,
                                                   const BuildId& build_id) {
    if (build_id.style == BuildId::Style::none || read.objects.empty()) return {};
    const elf::File& first = read.objects.front().file;
    return linking::build_id_object(first.is64(), first.machine(), build_id);
  }

  // Where the layout put the note, the last object's only section; none when it was discarded.
  static std::optional<BuildIdNote> build_id_note(const linking::LinkLayout& layout,
                                                  const BuildId& build_id) {
    const loading::SectionLayout& note = layout.objects.back();
    constexpr std::size_t note_section = 1;
    if (note.is_dropped(note_section) || note_section >= note.address_of.size()) {
      return std::nullopt;
    }
    const std::optional<std::uint64_t>& address = note.address_of[note_section];
    if (!address) return std::nullopt;
    const std::size_t descriptor = linking::build_id_size(build_id);
    return BuildIdNote{.style = build_id.style,
                       .address = *address,
                       .size = linking::note_header_size + descriptor,
                       .descriptor_size = descriptor};
  }

  // Every object's entries checked against the link's symbols, an object a task; the objects'
  // files move into the plans. Refuses with the first object refused in link order, else with
  // every duplicate and every problem, merged in link order.
  static std::expected<std::vector<loading::ObjectPlan>, LinkError> plan_objects(
      linking::LinkInputs& read, linking::LinkLayout& layout, const GlobalValues& globals,
      std::uint32_t image_base, const LinkOptions& options, parallel::Pool& pool) {
    const std::size_t count = read.objects.size();
    // The caller's resolver sees one call at a time, whichever thread makes it.
    std::mutex resolving;
    const SymbolResolver serialised = pool.threads() > 1 && options.resolve
                                          ? SymbolResolver([&](std::string_view name) {
                                              const std::scoped_lock lock(resolving);
                                              return options.resolve(name);
                                            })
                                          : options.resolve;
    std::vector<loading::Problems> found;
    found.reserve(count);
    for (std::size_t object = 0; object < count; ++object) {
      found.emplace_back(options.problem_limit);
      found.back().checking_input(object);
    }
    std::vector<std::optional<std::expected<loading::ObjectPlan, loading::ObjectRefusal>>> planned(
        count);
    pool.for_each_index(count, [&](std::size_t object) {
      planned[object] = loading::plan_object(
          std::move(read.objects[object].file), std::move(layout.objects[object]),
          {.resolver = serialised, .globals = &globals}, image_base, found[object]);
    });
    loading::Problems problems(options.problem_limit);
    std::vector<loading::ObjectPlan> plans;
    plans.reserve(count);
    for (std::size_t object = 0; object < count; ++object) {
      // Every object's task set its slot.
      std::optional<std::expected<loading::ObjectPlan, loading::ObjectRefusal>>& slot =
          planned[object];
      if (!slot) continue;
      std::expected<loading::ObjectPlan, loading::ObjectRefusal>& plan = *slot;
      if (!plan) {
        return std::unexpected(refusing_input(linking::input_refused(
            read.objects[object].name, std::move(plan.error().error), std::move(plan.error().at))));
      }
      plans.push_back(std::move(*plan));
      problems.append(std::move(found[object]));
    }
    if (!problems.any() && read.globals.duplicates().empty()) return plans;
    LinkError error;
    error.duplicates = read.globals.duplicates();
    for (std::size_t at = 0; at < problems.kept().size(); ++at) {
      error.problems.push_back({.input = read.objects[problems.inputs()[at]].name,
                                .problem = std::move(problems.kept()[at])});
    }
    error.omitted = problems.omitted();
    return std::unexpected(std::move(error));
  }

  // Where a script placed bytes of two sections, fills or merged pieces over each other: the
  // offset of the later in the image's memory. Such a layout would lose bytes: it is refused.
  static std::optional<std::size_t> overlapping_copy(
      const linking::LinkLayout& layout, const std::vector<loading::ObjectPlan>& plans) {
    std::vector<std::pair<std::size_t, std::size_t>> copied;  // offset, end
    for_each_copy(layout, plans, [&](std::span<const std::uint8_t> bytes, std::size_t offset) {
      if (!bytes.empty()) copied.emplace_back(offset, offset + bytes.size());
    });
    std::ranges::sort(copied);
    const auto found = std::ranges::adjacent_find(
        copied, [](const auto& before, const auto& after) { return after.first < before.second; });
    if (found == copied.end()) return std::nullopt;
    return std::next(found)->first;
  }

  // Hands `copy` the bytes of `plans[object]`'s placed sections, or with no object the merged
  // pieces and the script's fills, each with its offset in the image's memory.
  template <typename Copy>
  static void for_each_copy_of(const linking::LinkLayout& layout,
                               const std::vector<loading::ObjectPlan>& plans,
                               std::optional<std::size_t> object, Copy copy) {
    if (!object) {
      for (const linking::MergeGroup& group : layout.merged) copy(group.bytes, group.offset);
      for (const linking::WrittenBytes& written : layout.written) {
        copy(written.bytes, written.offset);
      }
      return;
    }
    const loading::ObjectPlan& plan = plans[*object];
    for (const elf::Section& section : plan.file.sections()) {
      if (plan.layout.address_of[section.index] && plan.layout.pieces(section.index) == nullptr &&
          !section.no_bits()) {
        copy(section.bytes, plan.layout.image_offset(section));
      }
    }
  }
  template <typename Copy>
  static void for_each_copy(const linking::LinkLayout& layout,
                            const std::vector<loading::ObjectPlan>& plans, Copy copy) {
    for (std::size_t object = 0; object < plans.size(); ++object) {
      for_each_copy_of(layout, plans, object, copy);
    }
    for_each_copy_of(layout, plans, std::nullopt, copy);
  }

  // The image's memory, its sections placed and patched: an object a task, each object's
  // sections copied and then its entries applied while they are in cache. The memory comes
  // zeroed, so gaps and SHT_NOBITS need no writing (sections of no bytes may overlap); bytes
  // over bytes are refused first, so the tasks write disjoint ranges.
  static std::optional<LinkError> fill(LinkedImage& image, const linking::LinkInputs& read,
                                       const linking::LinkLayout& layout,
                                       const std::vector<loading::ObjectPlan>& plans,
                                       parallel::Pool& pool) {
    if (const auto overlap = overlapping_copy(layout, plans)) {
      LinkError error;
      error.error = LinkRefusal{
          .kind = LinkErrorKind::layout,
          .message = "sections overlap in the image at offset " + std::to_string(*overlap)};
      return error;
    }
    image.owned_ = ImageMemory(static_cast<std::size_t>(layout.memory_size), pool);
    const std::span<std::uint8_t> memory = image.owned_.bytes();
    image.bytes_ = memory.first(static_cast<std::size_t>(layout.image_size));
    const auto copy = [memory](std::span<const std::uint8_t> bytes, std::size_t offset) {
      std::ranges::copy(bytes, memory.begin() + static_cast<std::ptrdiff_t>(offset));
    };
    std::vector<std::optional<Problem>> refused(plans.size());
    pool.for_each_index(plans.size() + 1, [&](std::size_t task) {
      if (task == plans.size()) {
        for_each_copy_of(layout, plans, std::nullopt, copy);
        return;
      }
      for_each_copy_of(layout, plans, task, copy);
      refused[task] = loading::apply_batches(plans[task].batches, memory, image.image_base_);
    });
    for (std::size_t object = 0; object < plans.size(); ++object) {
      if (const std::optional<Problem>& problem = refused[object]) {
        LinkError error;
        error.problems.push_back({.input = read.objects[object].name, .problem = *problem});
        return error;
      }
    }
    return std::nullopt;
  }

  // The inputs, the sections dropped and the relocation sections skipped, and the locals.
  static void describe(LinkedImage& image, const linking::LinkInputs& read,
                       const std::vector<loading::ObjectPlan>& plans,
                       const linking::LinkLayout& layout) {
    const std::vector<std::optional<std::uint64_t>> unused_commons =
        linking::unused_common_sections(read, layout.listed_commons);
    for (std::size_t object = 0; object < plans.size(); ++object) {
      const linking::LinkObject& linked = read.objects[object];
      image.inputs_.push_back(linked.name);
      for (const elf::Section& section : plans[object].file.sections()) {
        const auto& reason = linked.dropped[section.index];
        // Unallocated sections are named when gc_sections drops them, as GNU ld names them.
        const bool named = section.allocated() || reason == DroppedSection::Reason::unused;
        if (reason && named && !section.relocations()) {
          image.dropped_.push_back({.input = linked.name,
                                    .name = std::string(section.name),
                                    .reason = *reason,
                                    .size = section.size});
        }
      }
      if (const std::optional<std::uint64_t> size = unused_commons[object]) {
        image.dropped_.push_back({.input = linked.name,
                                  .name = "COMMON",
                                  .reason = DroppedSection::Reason::unused,
                                  .size = *size});
      }
      for (const std::string& skipped : plans[object].skipped) {
        image.skipped_.push_back(linked.name + ": " + skipped);
      }
    }
    image.locals_ = locals(read, plans, layout);
    for (const std::string_view name : layout.listed_commons) {
      const Global& global = *read.globals.find(name);
      image.commons_.push_back({.name = std::string(name),
                                .size = global.common_size,
                                .input = read.objects[global.object].name});
    }
  }
};

// `index` is a position in `sections_`, with its offset at the same position in
// `section_offsets_`. It is not checked, so the caller must keep it in range.
std::span<const std::uint8_t> LinkedImage::section_bytes(std::size_t index) const {
  const OutputSection& section = sections_[index];
  return bytes_.subspan(section_offsets_[index], static_cast<std::size_t>(section.size));
}

std::span<const std::uint8_t> LinkedImage::debug_bytes(std::size_t index) const {
  return owned_.bytes().subspan(debug_offsets_[index],
                                static_cast<std::size_t>(debug_sections_[index].size));
}

std::expected<LinkedImage, LinkError> link(std::span<const LinkInput> inputs,
                                           std::uint32_t image_base, const LinkOptions& options) {
  return LinkBuilder::link(inputs, image_base, options);
}

}  // namespace qorm_elf
