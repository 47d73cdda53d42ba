#include "sections.hpp"

#include <elf.h>

#include <algorithm>
#include <array>
#include <limits>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>

namespace qorm_elf::linking {
namespace {

constexpr std::uint64_t shf_gnu_retain = 0x200000;

// Sections that a link keeps whatever refers to them, as lld does; under a script, as GNU ld
// does, the arrays of constructors and destructors only when the script KEEPs them.
bool always_kept(const elf::Section& section, const LinkOptions& options, bool scripted) {
  if ((section.flags & shf_gnu_retain) != 0) return true;
  switch (section.type) {
    case SHT_INIT_ARRAY:
    case SHT_FINI_ARRAY:
    case SHT_PREINIT_ARRAY:
      if (scripted) break;
      return true;
    case SHT_NOTE: return true;
    default: break;
  }
  return std::ranges::find(options.keep_sections, output_name(section.name)) !=
         options.keep_sections.end();
}

// The sections that relocations reach from the roots.
class Marker {
 public:
  // Indexes relocation sections by the section they apply to, so that following a section needs no
  // search. The index points into the objects' files, which must not move while the marker is in
  // use.
  explicit Marker(const LinkInputs& inputs) : inputs_(inputs) {
    live_.resize(inputs.objects.size());
    targets_.resize(inputs.objects.size());
    for (std::size_t object = 0; object < inputs.objects.size(); ++object) {
      const elf::File& file = inputs.objects[object].file;
      live_[object].resize(file.sections().size(), false);
      for (const elf::Section& section : file.sections()) {
        // A multimap, since more than one relocation section may apply to the same target.
        if (section.relocations()) targets_[object].emplace(section.info, &section);
      }
    }
  }

  void mark(std::size_t object, std::size_t section) {
    const LinkObject& linked = inputs_.objects[object];
    if (live_[object][section] || linked.is_dropped(section)) return;
    if (!linked.file.sections()[section].allocated()) return;
    // Set before queuing, so a section is queued at most once and sections that refer to each
    // other do not loop forever.
    live_[object][section] = true;
    pending_.emplace_back(object, section);
  }

  // Marks where a global name is defined; as GNU ld, a kept reference to an undefined
  // `__start_NAME` or `__stop_NAME` keeps every section NAME.
  void mark_global(std::string_view name) {
    const Global* global = inputs_.globals.find(name);
    if (global == nullptr || global->kind == Global::Kind::undefined) {
      mark_bounded(name);
      return;
    }
    if (global->kind == Global::Kind::common) {
      commons_of_.insert(global->object);
      return;
    }
    const elf::Symbol& symbol = inputs_.objects[global->object].symbols[global->symbol];
    if (symbol.place == elf::Place::section) mark(global->object, symbol.section);
  }

  void follow() {
    while (!pending_.empty()) {
      // Copies the pair, since it is popped next and following its entries may grow the list.
      const auto [object, section] = pending_.back();
      pending_.pop_back();
      const auto [first, last] = targets_[object].equal_range(section);
      for (auto relocations = first; relocations != last; ++relocations) {
        follow_entries(object, *relocations->second);
      }
    }
  }

  // The objects whose commons something live refers to.
  [[nodiscard]] const std::set<std::size_t>& commons_reached() const { return commons_of_; }

  [[nodiscard]] bool live(std::size_t object, std::size_t section) const {
    return live_[object][section];
  }

 private:
  void mark_bounded(std::string_view name) {
    for (const std::string_view prefix : {"__start_", "__stop_"}) {
      if (!name.starts_with(prefix)) continue;
      const std::string_view bounded = name.substr(prefix.size());
      if (!bounded_.emplace(bounded).second) return;
      for (std::size_t object = 0; object < inputs_.objects.size(); ++object) {
        for (const elf::Section& section : inputs_.objects[object].file.sections()) {
          if (section.name == bounded) mark(object, section.index);
        }
      }
    }
  }

  // A malformed relocation section keeps nothing alive here; the load's checks refuse it.
  void follow_entries(std::size_t object, const elf::Section& relocations) {
    const LinkObject& linked = inputs_.objects[object];
    // Owns the symbols when the relocations use a table other than the one already read; `symbols`
    // then views it, so it must live until the loop ends.
    std::vector<elf::Symbol> other_table;
    std::span<const elf::Symbol> symbols = linked.symbols;
    if (relocations.link != linked.symbol_table) {
      const auto table = linked.file.section(relocations.link);
      if (!table) return;
      auto read = linked.file.symbols(**table);
      if (!read) return;
      other_table = std::move(*read);
      symbols = other_table;
    }
    const auto entries = linked.file.relocations(relocations);
    if (!entries) return;
    for (std::size_t index = 0; index < entries->size(); ++index) {
      const std::uint32_t at = (*entries)[index].symbol;
      // Index 0 is the null symbol and refers to nothing.
      if (at == 0 || at >= symbols.size()) continue;
      const elf::Symbol& symbol = symbols[at];
      // A global name goes through the link's table because the definition that won may be in
      // another object. A local symbol can only mean a section of this one.
      if (!symbol.local() && !symbol.name.empty()) {
        mark_global(symbol.name);
      } else if (symbol.place == elf::Place::section) {
        mark(object, symbol.section);
      }
    }
  }

  const LinkInputs& inputs_;
  std::vector<std::vector<bool>> live_;
  std::vector<std::unordered_multimap<std::size_t, const elf::Section*>> targets_;
  std::vector<std::pair<std::size_t, std::size_t>> pending_;
  std::set<std::size_t> commons_of_;
  std::set<std::string_view> bounded_;  // the NAMEs whose sections are marked already
};

}  // namespace

// A stem matches alone or before a dot: `.text.hot` gives `.text`, but `.textual` stays as it is.
// In that case the result views the argument's own characters, so they must outlive it.
std::string_view output_name(std::string_view name) {
  static constexpr std::array<std::string_view, 8> stems{".text",  ".rodata", ".data",  ".bss",
                                                         ".tdata", ".tbss",   ".sdata", ".sbss"};
  for (const std::string_view stem : stems) {
    if (name == stem ||
        (name.starts_with(stem) && name.size() > stem.size() && name[stem.size()] == '.')) {
      return stem;
    }
  }
  return name;
}

namespace {

// Marks the roots: the entry, `_start` when none is named as GNU ld roots its default entry,
// the symbols kept, those undefined from the start, and the sections the script keeps.
void mark_roots(Marker& marker, const LinkOptions& options, const GcRoots& roots) {
  std::string_view entry = options.entry.empty() ? std::string_view(roots.entry) : options.entry;
  marker.mark_global(entry.empty() ? default_entry_symbol : entry);
  for (const std::string& name : options.keep_symbols) marker.mark_global(name);
  for (const std::string_view name : undefined_from_start(options)) marker.mark_global(name);
  for (const auto& [object, section] : roots.sections) marker.mark(object, section);
}

void mark_always_kept(Marker& marker, const LinkInputs& inputs, const LinkOptions& options,
                      bool scripted) {
  for (std::size_t object = 0; object < inputs.objects.size(); ++object) {
    for (const elf::Section& section : inputs.objects[object].file.sections()) {
      if (section.allocated() && always_kept(section, options, scripted))
        marker.mark(object, section.index);
    }
  }
}

// GNU ld keeps an input's commons together, as the one section they are: only where
// something kept refers to one of them. A link without a script keeps every common.
void note_unused_commons(const Marker& marker, LinkInputs& inputs, bool scripted) {
  if (!scripted) return;
  for (const auto& [name, global] : inputs.globals.all()) {
    if (global.kind == Global::Kind::common && !marker.commons_reached().contains(global.object)) {
      inputs.unused_commons.insert(name);
    }
  }
}

// As GNU ld, a scripted link's input none of whose allocated sections (notes aside) or commons
// is kept loses its debug and named-only sections (.comment) too. The built-in layout keeps them.
void drop_unplaced_of_unused(const Marker& marker, std::size_t object, LinkObject& linked,
                             bool scripted) {
  if (!scripted || marker.commons_reached().contains(object)) return;
  const auto& sections = linked.file.sections();
  if (std::ranges::any_of(sections, [&](const elf::Section& section) {
        return section.allocated() && section.type != SHT_NOTE &&
               marker.live(object, section.index);
      })) {
    return;
  }
  for (const elf::Section& section : sections) {
    if ((is_debug(section) || is_named_only(section)) && !linked.is_dropped(section.index)) {
      linked.dropped[section.index] = DroppedSection::Reason::unused;
    }
  }
}

}  // namespace

void drop_unused(LinkInputs& inputs, const LinkOptions& options, const GcRoots& roots) {
  if (!options.gc_sections) return;
  Marker marker(inputs);
  mark_roots(marker, options, roots);
  mark_always_kept(marker, inputs, options, roots.scripted);
  marker.follow();
  note_unused_commons(marker, inputs, roots.scripted);
  for (std::size_t object = 0; object < inputs.objects.size(); ++object) {
    LinkObject& linked = inputs.objects[object];
    for (const elf::Section& section : linked.file.sections()) {
      if (section.allocated() && !linked.is_dropped(section.index) &&
          !marker.live(object, section.index)) {
        linked.dropped[section.index] = DroppedSection::Reason::unused;
      }
    }
    drop_unplaced_of_unused(marker, object, linked, roots.scripted);
  }
}

}  // namespace qorm_elf::linking
