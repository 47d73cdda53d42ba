#include <elf.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <iterator>
#include <limits>
#include <string>
#include <unordered_map>
#include <utility>

#include "merge.hpp"
#include "sections.hpp"

namespace qorm_elf::linking {
namespace {

using Member = std::pair<std::size_t, const elf::Section*>;  // object and section

// A member's merge group and its place there; none for a member copied whole.
struct Merged {
  std::size_t group = 0;
  std::size_t member = 0;
};

// An output section being gathered: its inputs, and whether the commons follow them.
struct Gathered {
  OutputSection section;
  Kind kind = Kind::read_only;
  std::vector<Member> members;
  bool holds_commons = false;
  std::size_t region = 0;
  std::vector<std::optional<Merged>> merged;  // by member
  std::vector<MergeGroup> groups;
};

OutputSection named(std::string_view name, std::uint32_t type, std::uint64_t flags) {
  return {.name = std::string(name),
          .address = 0,
          .load_address = 0,
          .region = {},
          .size = 0,
          .alignment = 1,
          .type = type,
          .flags = flags,
          .entry_size = 0,
          .inputs = {}};
}

constexpr std::uint64_t kept_flags = SHF_WRITE | SHF_ALLOC | SHF_EXECINSTR;
constexpr std::uint64_t merge_flags = SHF_MERGE | SHF_STRINGS;

// Gathers sections into output sections by name, in order of first appearance.
class Gatherer {
 public:
  Gathered& output_for(std::string_view name, const elf::Section& first) {
    const auto [found, added] = by_name_.try_emplace(name, gathered_.size());
    if (added) {
      gathered_.push_back({.section = named(name, first.type, 0),
                           .kind = kind_of(first),
                           .members = {},
                           .holds_commons = false,
                           .region = 0,
                           .merged = {},
                           .groups = {}});
    }
    return gathered_[found->second];
  }
  // `merging`: the section's pieces go into the group of its kind.
  void add(std::size_t object, const elf::Section& section, std::string_view name, bool merging) {
    Gathered& output = output_for(name, section);
    output.section.flags |= section.flags & kept_flags;
    keep_merging(output, section);
    output.merged.emplace_back();
    if (merging) {
      auto group = std::ranges::find_if(
          output.groups, [&](const MergeGroup& kind) { return kind.holds(section); });
      if (group == output.groups.end()) {
        group = output.groups.insert(
            output.groups.end(),
            MergeGroup{.flags = section.flags & merge_flags,
                       .entry_size = section.entry_size,
                       .alignment = std::max<std::uint64_t>(section.alignment, 1),
                       .members = {},
                       .bytes = {},
                       .pieces = {},
                       .address = std::nullopt,
                       .offset = 0});
      }
      output.merged.back() =
          Merged{.group = static_cast<std::size_t>(group - output.groups.begin()),
                 .member = group->members.size()};
      group->members.emplace_back(object, &section);
    }
    output.members.emplace_back(object, &section);
  }
  // An output section of its own, whatever its name.
  void add_alone(std::size_t object, const elf::Section& section) {
    Gathered& output = gathered_.emplace_back(
        Gathered{.section = named(section.name, section.type, section.flags & kept_flags),
                 .kind = kind_of(section),
                 .members = {},
                 .holds_commons = false,
                 .region = 0,
                 .merged = {},
                 .groups = {}});
    keep_merging(output, section);
    output.merged.emplace_back();
    output.members.emplace_back(object, &section);
  }
  // The `.bss` that commons go into, made when no input has one.
  void add_commons() {
    const auto found = by_name_.find(".bss");
    if (found != by_name_.end()) {
      gathered_[found->second].holds_commons = true;
      return;
    }
    gathered_.push_back({.section = named(".bss", SHT_NOBITS, SHF_ALLOC | SHF_WRITE),
                         .kind = Kind::no_bits,
                         .members = {},
                         .holds_commons = true,
                         .region = 0,
                         .merged = {},
                         .groups = {}});
  }
  // Every group's pieces merged, or the first member refused.
  [[nodiscard]] std::expected<void, LinkError> merge_groups(const LinkInputs& inputs,
                                                            std::uint64_t limit) {
    for (Gathered& output : gathered_) {
      for (MergeGroup& group : output.groups) {
        if (auto merged = merge(group, inputs, limit); !merged) {
          LinkError error;
          error.input = std::move(merged.error());
          return std::unexpected(std::move(error));
        }
      }
    }
    return {};
  }
  std::vector<Gathered> take() && { return std::move(gathered_); }

 private:
  // An output section stays mergeable while its inputs all are, alike: the first input gives
  // SHF_MERGE, SHF_STRINGS and the entry size; any other input that differs drops them.
  static void keep_merging(Gathered& output, const elf::Section& section) {
    const std::uint64_t merging = section.flags & merge_flags;
    const std::uint64_t entry_size = (merging & SHF_MERGE) != 0 ? section.entry_size : 0;
    OutputSection& kept = output.section;
    if (output.members.empty()) {
      kept.flags |= merging;
      kept.entry_size = entry_size;
    } else if ((kept.flags & merge_flags) != merging || kept.entry_size != entry_size) {
      kept.flags &= ~merge_flags;
      kept.entry_size = 0;
    }
  }

  std::vector<Gathered> gathered_;
  std::unordered_map<std::string_view, std::size_t> by_name_;
};

// By section index, whether a relocation section patches it.
std::vector<bool> relocated_sections(const elf::File& file) {
  std::vector<bool> relocated(file.sections().size(), false);
  for (const elf::Section& section : file.sections()) {
    if (section.relocations() && section.info < relocated.size()) relocated[section.info] = true;
  }
  return relocated;
}

bool is_debug(const elf::Section& section) {
  return !section.allocated() && section.name.starts_with(".debug_");
}

// Places sections one after another at their alignments from a start, within a limit.
class Cursor {
 public:
  Cursor(std::uint64_t at, std::uint64_t floor, std::uint64_t limit)
      : at_(at), floor_(floor), limit_(limit) {}

  [[nodiscard]] std::optional<std::uint64_t> place(std::uint64_t alignment, std::uint64_t size) {
    const auto address = loading::aligned(at_, alignment);
    std::uint64_t end = 0;
    if (!address || __builtin_add_overflow(*address, size, &end) || end - floor_ > limit_) {
      return std::nullopt;
    }
    at_ = end;
    return address;
  }
  [[nodiscard]] std::uint64_t at() const { return at_; }

 private:
  std::uint64_t at_;
  std::uint64_t floor_;
  std::uint64_t limit_;
};

std::unexpected<LinkError> refusal(ElfError error) {
  LinkError refused;
  refused.error = std::move(error);
  return std::unexpected(std::move(refused));
}

std::unexpected<LinkError> too_large() { return refusal(elf::refusal("image too large")); }

// Text naming what cannot be used: `words` one after another.
std::unexpected<LinkError> tool_refusal(std::initializer_list<std::string_view> words) {
  std::string text;
  for (const std::string_view word : words) text += word;
  return refusal(Tool{std::move(text)});
}

std::string hex(std::uint64_t value) {
  std::array<char, 16> digits{};
  char* const end = std::to_chars(digits.begin(), digits.end(), value, 16).ptr;
  return "0x" + std::string(digits.data(), end);
}

// `NAME (0x8000000 to 0x80003ff)`: a region of at least one byte, by its first and last byte.
std::string region_span(const MemoryRegion& region) {
  return region.name + " (" + hex(region.origin) + " to " +
         hex(region.origin + (region.length - 1)) + ")";
}

// Regions that end past 2^64 - 1, share a name or overlap cannot be used. Regions that only
// touch, one ending where the next begins, do not overlap; nor does a region of no bytes.
std::expected<void, LinkError> check_regions(const std::vector<MemoryRegion>& regions) {
  for (const MemoryRegion& region : regions) {
    if (region.length > std::numeric_limits<std::uint64_t>::max() - region.origin) {
      return tool_refusal({"region ", region.name, " ends past 2^64 - 1"});
    }
  }
  for (std::size_t first = 0; first < regions.size(); ++first) {
    const MemoryRegion& region = regions[first];
    for (std::size_t second = first + 1; second < regions.size(); ++second) {
      const MemoryRegion& other = regions[second];
      if (region.name == other.name) return tool_refusal({"region ", other.name, " given twice"});
      if (other.length != 0 && region.length != 0 && other.origin < region.origin + region.length &&
          region.origin < other.origin + other.length) {
        return tool_refusal(
            {"regions ", region_span(region), " and ", region_span(other), " overlap"});
      }
    }
  }
  return {};
}

// Which region each output section goes into, by its kind or by name.
std::expected<void, LinkError> assign_regions(std::vector<Gathered>& outputs,
                                              const LinkOptions& options) {
  const std::vector<MemoryRegion>& regions = options.regions;
  if (auto checked = check_regions(regions); !checked) return checked;
  const auto first_region = [&](auto wanted) -> std::optional<std::size_t> {
    const auto found = std::ranges::find_if(regions, wanted);
    if (found == regions.end()) return std::nullopt;
    return static_cast<std::size_t>(found - regions.begin());
  };
  const auto code = first_region([](const MemoryRegion& region) { return region.executable; });
  const auto read_only =
      first_region([](const MemoryRegion& region) { return region.readable && !region.writable; });
  const auto writable = first_region([](const MemoryRegion& region) { return region.writable; });
  for (const auto& [section, region] : options.section_regions) {
    if (!std::ranges::any_of(regions, [&](const MemoryRegion& r) { return r.name == region; })) {
      return tool_refusal({"no region ", region, " for section ", section});
    }
  }
  for (Gathered& output : outputs) {
    const auto named_region = std::ranges::find(options.section_regions, output.section.name,
                                                &std::pair<std::string, std::string>::first);
    std::optional<std::size_t> region;
    if (named_region != options.section_regions.end()) {
      region = first_region([&](const MemoryRegion& r) { return r.name == named_region->second; });
    } else {
      switch (output.kind) {
        case Kind::code: region = code; break;
        case Kind::read_only: region = read_only ? read_only : code; break;
        case Kind::writable:
        case Kind::no_bits: region = writable; break;
      }
    }
    if (!region) return tool_refusal({"no region for section ", output.section.name});
    output.region = *region;
    output.section.region = regions[*region].name;
  }
  return {};
}

// Builds the layout from the gathered output sections.
class Layouter {
 public:
  Layouter(const LinkInputs& inputs, std::uint32_t image_base, const LinkOptions& options)
      : inputs_(inputs), image_base_(image_base), options_(options) {
    limit_ = std::min<std::uint64_t>(options.image_limit, std::numeric_limits<std::size_t>::max());
    result_.objects.resize(inputs.objects.size());
    for (std::size_t object = 0; object < inputs.objects.size(); ++object) {
      const LinkObject& linked = inputs.objects[object];
      loading::SectionLayout& placed = result_.objects[object];
      const std::size_t count = linked.file.sections().size();
      placed.layout.image_base = image_base;
      placed.address_of.resize(count);
      placed.offset_of.resize(count);
      placed.dropped.resize(count);
      for (std::size_t section = 0; section < count; ++section) {
        placed.dropped[section] = linked.is_dropped(section);
      }
    }
    for (const auto& [name, global] : inputs.globals.all()) {
      if (global.kind == Global::Kind::common) commons_.emplace_back(name, &global);
    }
    std::ranges::sort(commons_, {}, [](const auto& common) { return common.second->common_order; });
  }

  std::expected<LinkLayout, LinkError> lay_out() && {
    Gatherer debug;
    auto gathered = gather(debug);
    if (!gathered) return std::unexpected(std::move(gathered.error()));
    std::vector<Gathered> outputs = std::move(*gathered);
    if (options_.regions.empty()) {
      if (auto placed = place_flat(outputs); !placed) return std::unexpected(placed.error());
    } else {
      if (auto assigned = assign_regions(outputs, options_); !assigned) {
        return std::unexpected(std::move(assigned.error()));
      }
      if (auto placed = place_in_regions(outputs); !placed) return std::unexpected(placed.error());
    }
    for (Gathered& output : outputs) {
      result_.sections.push_back(std::move(output.section));
      std::ranges::move(output.groups, std::back_inserter(result_.merged));
    }
    if (auto placed = place_debug(std::move(debug).take()); !placed) {
      return std::unexpected(placed.error());
    }
    define_symbols();
    return std::move(result_);
  }

 private:
  // The output sections in layout order, and the debug sections into `debug`, their merge
  // groups merged.
  std::expected<std::vector<Gathered>, LinkError> gather(Gatherer& debug) {
    Gatherer gatherer;
    const bool merging = options_.merge_sections && options_.merge_duplicates;
    for (std::size_t object = 0; object < inputs_.objects.size(); ++object) {
      const LinkObject& linked = inputs_.objects[object];
      const std::vector<bool> relocated = relocated_sections(linked.file);
      for (const elf::Section& section : linked.file.sections()) {
        if (linked.is_dropped(section.index)) continue;
        const bool merged = merging && mergeable(section, relocated[section.index]);
        if (section.allocated() && !options_.merge_sections) {
          gatherer.add_alone(object, section);
        } else if (section.allocated()) {
          gatherer.add(object, section, output_name(section.name), merged);
        } else if (is_debug(section)) {
          debug.add(object, section, section.name, merged);
        }
      }
    }
    if (!commons_.empty()) gatherer.add_commons();
    if (auto merged = gatherer.merge_groups(inputs_, limit_); !merged) {
      return std::unexpected(std::move(merged.error()));
    }
    if (auto merged = debug.merge_groups(inputs_, limit_); !merged) {
      return std::unexpected(std::move(merged.error()));
    }
    std::vector<Gathered> outputs = std::move(gatherer).take();
    if (!options_.merge_sections) return outputs;
    // By kind, each kind in order of first appearance.
    std::vector<std::pair<Kind, std::size_t>> keys;
    keys.reserve(outputs.size());
    for (std::size_t index = 0; index < outputs.size(); ++index) {
      keys.emplace_back(outputs[index].kind, index);
    }
    std::ranges::sort(keys);
    std::vector<Gathered> sorted;
    sorted.reserve(keys.size());
    for (const auto& key : keys) sorted.push_back(std::move(outputs[key.second]));
    return sorted;
  }

  // Places an output section's inputs (and commons) from `cursor`, noting where each lands in
  // the memory: its address plus `offset_from_address`, modulo 2^64 (an offset below the address
  // is a shift that wraps).
  std::expected<void, LinkError> place_members(Gathered& output, Cursor& cursor,
                                               std::uint64_t offset_from_address) {
    std::uint64_t alignment = 1;
    for (const auto& [object, section] : output.members) {
      alignment = std::max(alignment, section->alignment);
    }
    if (output.holds_commons) {
      for (const auto& common : commons_) {
        alignment = std::max(alignment, common.second->common_alignment);
      }
    }
    const auto start = cursor.place(alignment, 0);
    if (!start) return too_large();
    for (std::size_t member = 0; member < output.members.size(); ++member) {
      const auto [object, section] = output.members[member];
      loading::SectionLayout& placed = result_.objects[object];
      std::uint64_t address = 0;
      if (const auto& merged = output.merged[member]) {
        MergeGroup& group = output.groups[merged->group];
        if (!group.address) {
          if (auto groups = place_groups(output, cursor, offset_from_address); !groups) {
            return groups;
          }
        }
        address = group.address.value_or(0);  // place_groups placed every group
        placed.pieces_of.resize(placed.address_of.size(), nullptr);
        placed.pieces_of[section->index] = &group.pieces[merged->member];
      } else {
        const auto at = cursor.place(section->alignment, section->size);
        if (!at) return too_large();
        address = *at;
      }
      placed.address_of[section->index] = address;
      placed.offset_of[section->index] = static_cast<std::size_t>(address + offset_from_address);
      output.section.inputs.push_back({.input = inputs_.objects[object].name,
                                       .name = std::string(section->name),
                                       .address = address,
                                       .size = section->size});
    }
    if (output.holds_commons) {
      for (const auto& [name, global] : commons_) {
        const auto address = cursor.place(global->common_alignment, global->common_size);
        if (!address) return too_large();
        result_.commons.push_back({.name = name, .address = *address});
        output.section.inputs.push_back({.input = inputs_.objects[global->object].name,
                                         .name = "COMMON",
                                         .address = *address,
                                         .size = global->common_size});
      }
    }
    output.section.address = *start;
    output.section.load_address = *start;
    output.section.size = cursor.at() - *start;
    output.section.alignment = alignment;
    return {};
  }

  // Every merge group of an output section where its first merged member would have gone,
  // largest alignment first (then in order of first appearance), so that none pads another.
  static std::expected<void, LinkError> place_groups(Gathered& output, Cursor& cursor,
                                                     std::uint64_t offset_from_address) {
    std::vector<std::pair<std::uint64_t, std::size_t>> order;  // ~alignment, first appearance
    order.reserve(output.groups.size());
    for (std::size_t index = 0; index < output.groups.size(); ++index) {
      order.emplace_back(~output.groups[index].alignment, index);
    }
    std::ranges::sort(order);
    for (const auto& [alignment, index] : order) {
      MergeGroup& group = output.groups[index];
      const auto address = cursor.place(group.alignment, group.bytes.size());
      if (!address) return too_large();
      group.address = address;
      group.offset = static_cast<std::size_t>(*address + offset_from_address);
    }
    return {};
  }

  std::expected<void, LinkError> place_flat(std::vector<Gathered>& outputs) {
    Cursor cursor(image_base_, image_base_, limit_);
    for (Gathered& output : outputs) {
      if (auto placed = place_members(output, cursor, 0 - std::uint64_t{image_base_}); !placed) {
        return placed;
      }
      result_.section_offsets.push_back(
          static_cast<std::size_t>(output.section.address - image_base_));
    }
    result_.image_size = cursor.at() - image_base_;
    writable_end_ = cursor.at();
    return {};
  }

  // Where SHT_NOBITS sections that a link lacks would have gone: after everything in the first
  // writable region, not after the last section of another; without one, after the last section.
  [[nodiscard]] std::uint64_t writable_end(const std::vector<Gathered>& outputs,
                                           const std::vector<Cursor>& cursors) const {
    const auto writable = std::ranges::find_if(options_.regions, &MemoryRegion::writable);
    if (writable != options_.regions.end()) {
      return cursors[static_cast<std::size_t>(writable - options_.regions.begin())].at();
    }
    return outputs.empty() ? 0 : outputs.back().section.address + outputs.back().section.size;
  }

  std::expected<void, LinkError> place_in_regions(std::vector<Gathered>& outputs) {
    const std::vector<MemoryRegion>& regions = options_.regions;
    std::vector<Cursor> cursors;
    cursors.reserve(regions.size());
    for (const MemoryRegion& region : regions) {
      cursors.emplace_back(region.origin, region.origin, std::numeric_limits<std::uint64_t>::max());
    }
    // Each region's part of the memory follows the one before; its size is known only once
    // its sections are placed, so offsets are first taken from the origin and moved after.
    for (Gathered& output : outputs) {
      const MemoryRegion& region = regions[output.region];
      if (auto placed = place_members(output, cursors[output.region], 0 - region.origin); !placed) {
        return placed;
      }
      result_.section_offsets.push_back(
          static_cast<std::size_t>(output.section.address - region.origin));
    }
    writable_end_ = writable_end(outputs, cursors);
    std::vector<std::uint64_t> region_offset(regions.size());
    std::uint64_t memory = 0;
    for (std::size_t region = 0; region < regions.size(); ++region) {
      region_offset[region] = memory;
      if (__builtin_add_overflow(memory, cursors[region].at() - regions[region].origin, &memory) ||
          memory > limit_) {
        return too_large();
      }
    }
    result_.image_size = memory;
    for (std::size_t at = 0; at < outputs.size(); ++at) {
      result_.section_offsets[at] += region_offset[outputs[at].region];
      for (const auto& [object, section] : outputs[at].members) {
        result_.objects[object].offset_of[section->index] += region_offset[outputs[at].region];
      }
      for (MergeGroup& group : outputs[at].groups)
        group.offset += region_offset[outputs[at].region];
    }
    if (auto loaded = place_load_images(outputs, cursors); !loaded) return loaded;
    follow_load_offsets(outputs);
    LinkError overflowed;
    for (std::size_t region = 0; region < regions.size(); ++region) {
      const std::uint64_t used = cursors[region].at() - regions[region].origin;
      result_.regions.push_back({.region = regions[region], .used = used});
      if (used > regions[region].length) {
        overflowed.overflows.push_back({.region = regions[region].name,
                                        .by = used - regions[region].length,
                                        .largest = largest_in(outputs, region)});
      }
    }
    if (!overflowed.overflows.empty()) return std::unexpected(std::move(overflowed));
    return {};
  }

  // Writable data outside the code's region is loaded after everything in the code's region.
  std::expected<void, LinkError> place_load_images(std::vector<Gathered>& outputs,
                                                   std::vector<Cursor>& cursors) const {
    const std::vector<MemoryRegion>& regions = options_.regions;
    const auto code = std::ranges::find_if(regions, &MemoryRegion::executable);
    if (code == regions.end()) return {};
    Cursor& load = cursors[static_cast<std::size_t>(code - regions.begin())];
    for (Gathered& output : outputs) {
      if (output.kind != Kind::writable || &regions[output.region] == &*code) continue;
      if (output.section.size == 0) continue;  // loads nothing: follows the section before it
      const auto address = load.place(output.section.alignment, output.section.size);
      if (!address) return too_large();
      output.section.load_address = *address;
    }
    return {};
  }

  // SHT_NOBITS and empty sections keep the load offset of the section before them in their
  // region, as GNU ld's do, so that they share that section's segment; they load no bytes there.
  void follow_load_offsets(std::vector<Gathered>& outputs) const {
    std::vector<std::optional<std::uint64_t>> load_offset(options_.regions.size());
    for (Gathered& output : outputs) {
      std::optional<std::uint64_t>& offset = load_offset[output.region];
      if (output.kind == Kind::no_bits || output.section.size == 0) {
        if (offset) output.section.load_address = output.section.address + *offset;
        continue;
      }
      offset = output.section.load_address - output.section.address;
    }
  }

  // The largest input sections whose bytes or load image lie in a region.
  [[nodiscard]] std::vector<PlacedInputSection> largest_in(const std::vector<Gathered>& outputs,
                                                           std::size_t region) const {
    constexpr std::size_t shown = 5;
    const auto code = std::ranges::find_if(options_.regions, &MemoryRegion::executable);
    std::vector<PlacedInputSection> inside;
    for (const Gathered& output : outputs) {
      const bool loaded_here = output.kind == Kind::writable && output.section.size != 0 &&
                               output.section.load_address != output.section.address &&
                               code != options_.regions.end() &&
                               static_cast<std::size_t>(code - options_.regions.begin()) == region;
      if (output.region != region && !loaded_here) continue;
      for (const PlacedInputSection& input : output.section.inputs) inside.push_back(input);
    }
    // Largest first, in layout order among equals.
    std::vector<std::pair<std::uint64_t, std::size_t>> keys;
    keys.reserve(inside.size());
    for (std::size_t index = 0; index < inside.size(); ++index) {
      keys.emplace_back(~inside[index].size, index);
    }
    std::ranges::sort(keys);
    std::vector<PlacedInputSection> largest;
    largest.reserve(shown);
    for (std::size_t at = 0; at < std::min(keys.size(), shown); ++at) {
      largest.push_back(std::move(inside[keys[at].second]));
    }
    return largest;
  }

  // Debug sections after the image, each output at address 0.
  std::expected<void, LinkError> place_debug(std::vector<Gathered> outputs) {
    std::uint64_t memory = result_.image_size;
    for (Gathered& output : outputs) {
      Cursor cursor(0, 0, limit_);
      if (auto placed = place_members(output, cursor, memory); !placed) {
        return placed;
      }
      result_.debug_offsets.push_back(static_cast<std::size_t>(memory));
      if (__builtin_add_overflow(memory, output.section.size, &memory) || memory > limit_) {
        return too_large();
      }
      output.section.region.clear();
      result_.debug_sections.push_back(std::move(output.section));
      std::ranges::move(output.groups, std::back_inserter(result_.merged));
    }
    result_.memory_size = memory;
    return {};
  }

  // What startup code asks of the layout. Each symbol but the load address and the regions'
  // bounds is relative to the output section it starts or ends, as GNU ld's are; one that stands
  // for a kind the link lacks takes the place, and the section, of the one it follows.
  void define_symbols() {
    const OutputSection* first_data = nullptr;
    const OutputSection* last_data = nullptr;
    const OutputSection* first_bss = nullptr;
    const OutputSection* last_bss = nullptr;
    for (const OutputSection& section : result_.sections) {
      const bool writable = (section.flags & SHF_WRITE) != 0;
      if (section.type == SHT_NOBITS) {
        if (first_bss == nullptr) first_bss = &section;
        last_bss = &section;
      } else if (writable) {
        if (first_data == nullptr) first_data = &section;
        last_data = &section;
      }
    }
    const auto start_of = [](const OutputSection* section) {
      return LinkerSymbol{.name = {}, .value = section->address, .section = section->name};
    };
    const auto end_of = [](const OutputSection* section) {
      return LinkerSymbol{
          .name = {}, .value = section->address + section->size, .section = section->name};
    };
    // Without SHT_NOBITS, __bss_start stands where it would have gone, relative to the section
    // that ends there, if any.
    const auto ending_at = [this](std::uint64_t end) {
      LinkerSymbol symbol{.name = {}, .value = end, .section = {}};
      for (const OutputSection& section : result_.sections) {
        if (section.address + section.size == end) symbol.section = section.name;
      }
      return symbol;
    };
    const LinkerSymbol bss_start =
        first_bss != nullptr ? start_of(first_bss) : ending_at(writable_end_);
    const LinkerSymbol data_start = first_data != nullptr ? start_of(first_data) : bss_start;
    const LinkerSymbol data_end = last_data != nullptr ? end_of(last_data) : data_start;
    const LinkerSymbol bss_end = last_bss != nullptr ? end_of(last_bss) : bss_start;
    const std::uint64_t data_load =
        first_data != nullptr ? first_data->load_address : data_start.value;
    const auto named = [](std::string name, LinkerSymbol symbol) {
      symbol.name = std::move(name);
      return symbol;
    };
    result_.linker_symbols = {{.name = "__data_load_start", .value = data_load, .section = {}},
                              named("__data_start", data_start),
                              named("__data_end", data_end),
                              named("__bss_start", bss_start),
                              named("__bss_end", bss_end)};
    for (const MemoryRegion& region : options_.regions) {
      result_.linker_symbols.push_back(
          {.name = "__" + region.name + "_start", .value = region.origin, .section = {}});
      result_.linker_symbols.push_back({.name = "__" + region.name + "_end",
                                        .value = region.origin + region.length,
                                        .section = {}});
    }
  }

  const LinkInputs& inputs_;
  std::uint32_t image_base_;
  const LinkOptions& options_;
  std::uint64_t limit_ = 0;
  // The end of the sections where writable data goes (the first region with w): where the
  // writable data and SHT_NOBITS that a link lacks would have gone.
  std::uint64_t writable_end_ = 0;
  std::vector<std::pair<std::string_view, const Global*>> commons_;
  LinkLayout result_;
};

}  // namespace

Kind kind_of(const elf::Section& section) {
  if (section.no_bits()) return Kind::no_bits;
  if ((section.flags & SHF_EXECINSTR) != 0) return Kind::code;
  if ((section.flags & SHF_WRITE) != 0) return Kind::writable;
  return Kind::read_only;
}

std::expected<LinkLayout, LinkError> lay_out(const LinkInputs& inputs, std::uint32_t image_base,
                                             const LinkOptions& options) {
  return Layouter(inputs, image_base, options).lay_out();
}

}  // namespace qorm_elf::linking
