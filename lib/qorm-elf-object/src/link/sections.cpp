#include "sections.hpp"

#include <elf.h>

#include <algorithm>
#include <array>
#include <limits>
#include <string>
#include <unordered_map>
#include <utility>

namespace qorm_elf::linking {
namespace {

constexpr std::uint64_t shf_gnu_retain = 0x200000;

// The order of output sections, by the kind of their first input section.
enum class Kind : std::uint8_t { read_only, code, writable, no_bits };

Kind kind_of(const elf::Section& section) {
  if (section.no_bits()) return Kind::no_bits;
  if ((section.flags & SHF_EXECINSTR) != 0) return Kind::code;
  if ((section.flags & SHF_WRITE) != 0) return Kind::writable;
  return Kind::read_only;
}

// Sections that a link keeps whatever refers to them, as lld does.
bool always_kept(const elf::Section& section, const LinkOptions& options) {
  if ((section.flags & shf_gnu_retain) != 0) return true;
  switch (section.type) {
    case SHT_INIT_ARRAY:
    case SHT_FINI_ARRAY:
    case SHT_PREINIT_ARRAY:
    case SHT_NOTE: return true;
    default: break;
  }
  return std::ranges::find(options.keep_sections, output_name(section.name)) !=
         options.keep_sections.end();
}

// The sections that relocations reach from the roots.
class Marker {
 public:
  explicit Marker(const LinkInputs& inputs) : inputs_(inputs) {
    live_.resize(inputs.objects.size());
    targets_.resize(inputs.objects.size());
    for (std::size_t object = 0; object < inputs.objects.size(); ++object) {
      const elf::File& file = inputs.objects[object].file;
      live_[object].resize(file.sections().size(), false);
      for (const elf::Section& section : file.sections()) {
        if (section.relocations()) targets_[object].emplace(section.info, &section);
      }
    }
  }

  void mark(std::size_t object, std::size_t section) {
    const LinkObject& linked = inputs_.objects[object];
    if (live_[object][section] || linked.is_dropped(section)) return;
    if (!linked.file.sections()[section].allocated()) return;
    live_[object][section] = true;
    pending_.emplace_back(object, section);
  }

  // Marks where a global name is defined.
  void mark_global(std::string_view name) {
    const Global* global = inputs_.globals.find(name);
    if (global == nullptr || global->kind < Global::Kind::weak) return;
    const elf::Symbol& symbol = inputs_.objects[global->object].symbols[global->symbol];
    if (symbol.place == elf::Place::section) mark(global->object, symbol.section);
  }

  void follow() {
    while (!pending_.empty()) {
      const auto [object, section] = pending_.back();
      pending_.pop_back();
      const auto [first, last] = targets_[object].equal_range(section);
      for (auto relocations = first; relocations != last; ++relocations) {
        follow_entries(object, *relocations->second);
      }
    }
  }

  [[nodiscard]] bool live(std::size_t object, std::size_t section) const {
    return live_[object][section];
  }

 private:
  // A malformed relocation section keeps nothing alive here; the load's checks refuse it.
  void follow_entries(std::size_t object, const elf::Section& relocations) {
    const LinkObject& linked = inputs_.objects[object];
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
      if (at == 0 || at >= symbols.size()) continue;
      const elf::Symbol& symbol = symbols[at];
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
};

// An output section being gathered: its inputs, as object and section index.
struct Gathered {
  OutputSection section;
  Kind kind = Kind::read_only;
  std::vector<std::pair<std::size_t, const elf::Section*>> members;
};

}  // namespace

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

void drop_unused(LinkInputs& inputs, const LinkOptions& options) {
  if (!options.gc_sections) return;
  Marker marker(inputs);
  if (!options.entry.empty()) marker.mark_global(options.entry);
  for (const std::string& name : options.keep_symbols) marker.mark_global(name);
  for (std::size_t object = 0; object < inputs.objects.size(); ++object) {
    for (const elf::Section& section : inputs.objects[object].file.sections()) {
      if (section.allocated() && always_kept(section, options)) marker.mark(object, section.index);
    }
  }
  marker.follow();
  for (std::size_t object = 0; object < inputs.objects.size(); ++object) {
    LinkObject& linked = inputs.objects[object];
    for (const elf::Section& section : linked.file.sections()) {
      if (section.allocated() && !linked.is_dropped(section.index) &&
          !marker.live(object, section.index)) {
        linked.dropped[section.index] = DroppedSection::Reason::unused;
      }
    }
  }
}

std::expected<LinkLayout, ElfError> lay_out(const LinkInputs& inputs, std::uint32_t image_base,
                                            const LinkOptions& options) {
  std::vector<Gathered> gathered;
  std::unordered_map<std::string_view, std::size_t> by_name;
  const auto output_for = [&](std::string_view name, const elf::Section& first) -> Gathered& {
    const auto [found, added] = by_name.try_emplace(name, gathered.size());
    if (added) {
      gathered.push_back({.section = {.name = std::string(name),
                                      .address = 0,
                                      .size = 0,
                                      .alignment = 1,
                                      .type = first.type,
                                      .flags = 0,
                                      .inputs = {}},
                          .kind = kind_of(first),
                          .members = {}});
    }
    return gathered[found->second];
  };
  for (std::size_t object = 0; object < inputs.objects.size(); ++object) {
    const LinkObject& linked = inputs.objects[object];
    for (const elf::Section& section : linked.file.sections()) {
      if (!section.allocated() || linked.is_dropped(section.index)) continue;
      Gathered& output = output_for(output_name(section.name), section);
      output.section.flags |= section.flags & (SHF_WRITE | SHF_ALLOC | SHF_EXECINSTR);
      output.members.emplace_back(object, &section);
    }
  }
  // Commons in the order their names first appeared.
  std::vector<std::pair<std::string_view, const Global*>> commons;
  for (const auto& [name, global] : inputs.globals.all()) {
    if (global.kind == Global::Kind::common) commons.emplace_back(name, &global);
  }
  std::ranges::sort(commons, {}, [](const auto& common) { return common.second->order; });
  std::size_t bss = gathered.size();
  if (!commons.empty()) {
    const auto found = by_name.find(".bss");
    if (found != by_name.end()) {
      bss = found->second;
    } else {
      bss = gathered.size();
      gathered.push_back({.section = {.name = ".bss",
                                      .address = 0,
                                      .size = 0,
                                      .alignment = 1,
                                      .type = SHT_NOBITS,
                                      .flags = SHF_ALLOC | SHF_WRITE,
                                      .inputs = {}},
                          .kind = Kind::no_bits,
                          .members = {}});
    }
  }

  LinkLayout result;
  result.objects.resize(inputs.objects.size());
  for (std::size_t object = 0; object < inputs.objects.size(); ++object) {
    const LinkObject& linked = inputs.objects[object];
    loading::SectionLayout& placed = result.objects[object];
    placed.layout.image_base = image_base;
    placed.address_of.resize(linked.file.sections().size());
    placed.dropped.resize(linked.file.sections().size());
    for (std::size_t section = 0; section < linked.dropped.size(); ++section) {
      placed.dropped[section] = linked.is_dropped(section);
    }
  }
  std::vector<std::size_t> order(gathered.size());
  for (std::size_t index = 0; index < order.size(); ++index) order[index] = index;
  std::ranges::stable_sort(order, {}, [&](std::size_t index) { return gathered[index].kind; });

  const std::uint64_t limit =
      std::min<std::uint64_t>(options.image_limit, std::numeric_limits<std::size_t>::max());
  const auto too_large = [] { return std::unexpected(elf::refusal("image too large")); };
  std::uint64_t end = image_base;
  for (const std::size_t index : order) {
    Gathered& output = gathered[index];
    std::uint64_t alignment = 1;
    for (const auto& [object, section] : output.members) {
      alignment = std::max(alignment, section->alignment);
    }
    if (index == bss) {
      for (const auto& common : commons) {
        alignment = std::max(alignment, common.second->common_alignment);
      }
    }
    const auto start = loading::aligned(end, alignment);
    if (!start) return too_large();
    std::uint64_t cursor = *start;
    // Places `size` bytes at `member_alignment`, or refuses past the limit.
    const auto place = [&](std::uint64_t member_alignment,
                           std::uint64_t size) -> std::optional<std::uint64_t> {
      const auto address = loading::aligned(cursor, member_alignment);
      if (!address || __builtin_add_overflow(*address, size, &cursor) ||
          cursor - image_base > limit) {
        return std::nullopt;
      }
      return address;
    };
    for (const auto& [object, section] : output.members) {
      const auto address = place(section->alignment, section->size);
      if (!address) return too_large();
      result.objects[object].address_of[section->index] = address;
      output.section.inputs.push_back({.input = inputs.objects[object].name,
                                       .name = std::string(section->name),
                                       .address = *address,
                                       .size = section->size});
    }
    if (index == bss) {
      for (const auto& [name, global] : commons) {
        const auto address = place(global->common_alignment, global->common_size);
        if (!address) return too_large();
        result.commons.push_back({.name = name, .address = *address});
        output.section.inputs.push_back({.input = inputs.objects[global->object].name,
                                         .name = "COMMON",
                                         .address = *address,
                                         .size = global->common_size});
      }
    }
    output.section.address = *start;
    output.section.size = cursor - *start;
    output.section.alignment = alignment;
    end = cursor;
    result.sections.push_back(std::move(output.section));
  }
  result.size = end - image_base;
  for (loading::SectionLayout& placed : result.objects) {
    placed.layout.size = static_cast<std::size_t>(result.size);
  }
  return result;
}

}  // namespace qorm_elf::linking
