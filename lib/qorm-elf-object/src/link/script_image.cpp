/*
 * Turns a script's finished placement into the link's layout records. make_parts lays stretches of
 * addresses end to end in one memory and fixes the offset of each; place_outputs then translates
 * every placed address into an offset through them. Region use, overlaps and linker symbols are
 * worked out from the sections recorded so, and place_debug appends the debug sections behind
 * everything else. The steps of build share the members of ImageBuilder and depend on this order.
 * Sums of sizes are checked against one limit, and the first failure ends the build.
 */
#include "script_image.hpp"

#include <elf.h>

#include <algorithm>
#include <cctype>
#include <iterator>
#include <limits>
#include <unordered_map>
#include <utility>

#include "image/load_chunks.hpp"
#include "section_overlaps.hpp"

namespace qorm_elf::linking {
namespace {

std::unexpected<LinkError> too_large() {
  LinkError error;
  error.error = LinkRefusal{.kind = LinkErrorKind::image_too_large, .message = "image too large"};
  return std::unexpected(std::move(error));
}

// Only letters before a `!` count, in either case: `rx!w` is readable and executable, while `!w`
// grants nothing. A second `!` does not switch back.
MemoryRegion described(const script::Region& region) {
  MemoryRegion described{.name = region.name, .origin = region.origin, .length = region.length};
  bool inverted = false;
  for (const char attribute : region.attributes) {
    const char lower = static_cast<char>(std::tolower(static_cast<unsigned char>(attribute)));
    if (attribute == '!') inverted = true;
    if (inverted) continue;
    described.readable = described.readable || lower == 'r';
    described.writable = described.writable || lower == 'w';
    described.executable = described.executable || lower == 'x';
  }
  return described;
}

// The casts to unsigned char matter: the ctype functions are undefined for negative values, which
// a plain char above 0x7f may have.
bool c_identifier(std::string_view name) {
  return !name.empty() && std::isdigit(static_cast<unsigned char>(name.front())) == 0 &&
         std::ranges::all_of(name, [](char c) {
           return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_';
         });
}

// A stretch of the image's memory: from `start`, `offset` bytes into it.
struct Part {
  std::uint64_t start = 0;
  // Exclusive: a part from 0x100 to 0x120 holds 0x20 bytes.
  std::uint64_t end = 0;
  std::size_t offset = 0;
};

class ImageBuilder {
 public:
  // From here on the inputs are read through `placed_`, since the parameter has been moved from.
  // The per-object tables are sized to the section count up front, so later steps can write by
  // section index; an `output_of` entry left at `no_output` means no emitted output took that
  // section.
  explicit ImageBuilder(PlacedScript placed) : placed_(std::move(placed)) {
    // Capped at what size_t holds, so a sum that passed the limit check can be cast to size_t
    // without losing bits.
    limit_ = std::min<std::uint64_t>(placed_.options.image_limit,
                                     std::numeric_limits<std::size_t>::max());
    const LinkInputs& inputs = placed_.inputs;
    result_.objects.resize(inputs.objects.size());
    for (std::size_t object = 0; object < inputs.objects.size(); ++object) {
      const LinkObject& linked = inputs.objects[object];
      loading::SectionLayout& layout = result_.objects[object];
      const std::size_t count = linked.file.sections().size();
      layout.address_of.resize(count);
      layout.offset_of.resize(count);
      layout.dropped.resize(count);
      result_.output_of.emplace_back(count, no_output);
      for (std::size_t section = 0; section < count; ++section) {
        layout.dropped[section] = linked.is_dropped(section);
      }
    }
  }

  // Consumes the builder: the result and much of `placed_` are moved out, so it can run only once.
  std::expected<LinkLayout, LinkError> build() && {
    if (auto parts = make_parts(); !parts) return std::unexpected(std::move(parts.error()));
    place_outputs();
    // Script bytes carry an address, so they need the part of their output, which make_parts has
    // already chosen.
    for (ScriptBytes& bytes : placed_.written) {
      const Part& part = parts_[part_of_[bytes.output]];
      result_.written.push_back(
          {.offset = static_cast<std::size_t>(part.offset + (bytes.address - part.start)),
           .bytes = std::move(bytes.bytes)});
    }
    // Runs after place_outputs because the report on an overflow lists inputs from
    // `result_.sections`.
    if (auto used = use_regions(); !used) return std::unexpected(std::move(used.error()));
    // Sections laid over each other, as GNU ld tells them; after an overflow they would only
    // repeat it (a region's sections pushed into the next), so it is told alone.
    const bool is64 = !placed_.inputs.objects.empty() && placed_.inputs.objects[0].file.is64();
    // `created_` runs parallel to `result_.sections`, with one rank for each section.
    if (auto overlaps = overlapping_sections(result_.sections, created_, is64)) {
      LinkError refused;
      refused.error = LinkRefusal{.kind = LinkErrorKind::layout, .message = std::move(*overlaps)};
      return std::unexpected(std::move(refused));
    }
    define_symbols();
    // Comes after the image and the unallocated parts are measured, since it continues from
    // `outside_end_` and sets the final memory size.
    if (auto debug = place_debug(); !debug) return std::unexpected(std::move(debug.error()));
    if (!placed_.options.scripts.empty()) result_.image_base = script_base();
    result_.entry = std::move(placed_.entry);
    result_.warnings = std::move(placed_.warnings);
    result_.assignments = std::move(placed_.assignments);
    return std::move(result_);
  }

 private:
  // Each region's part, then the runs outside regions: a run goes on while each section starts
  // where the one before it ended, before its own alignment. The image is these; a section not
  // allocated, such as a COPY or INFO one, takes a part of its own after it, as it is loaded
  // nowhere and may share its addresses with another.
  std::expected<void, LinkError> make_parts() {
    const std::vector<PlacedOutput>& outputs = placed_.outputs;
    part_of_.assign(outputs.size(), 0);
    // A region's part starts at its origin, not at its first section, so the gap before that
    // section takes memory too. With origin 0x8000 and one section of 0x20 bytes at 0x8010, the
    // part covers 0x8000 to 0x8030 and the section lies 0x10 bytes into it. A region without image
    // sections gets no part.
    for (std::size_t region = 0; region < placed_.regions.size(); ++region) {
      const script::Region& described = placed_.regions[region];
      std::optional<std::size_t> part;
      for (const std::size_t at : placed_.order) {
        const PlacedOutput& output = outputs[at];
        if (!in_image(output) || output.region != region) continue;
        // Below the origin, the subtraction in offset_in would wrap around. An address past the
        // region's end is let through here, as use_regions reports that with the amount.
        if (output.facts.address < described.origin) {
          return layout_refusal("address " + image::hex_address(output.facts.address) +
                                " of section `" + output.name + "' is not within region `" +
                                described.name + "'");
        }
        if (!part) {
          part = parts_.size();
          parts_.push_back({.start = described.origin, .end = described.origin, .offset = 0});
        }
        // The maximum is needed because layout order need not be address order within a region.
        parts_[*part].end = std::max(parts_[*part].end, output.facts.address + output.facts.size);
        part_of_[at] = *part;
      }
    }
    std::optional<std::size_t> run;
    for (const std::size_t at : placed_.order) {
      const PlacedOutput& output = outputs[at];
      if (!in_image(output) || output.region) continue;
      // Compares `base`, not the aligned address, so alignment padding stays inside the run. After
      // a section ending at 0x105, one with base 0x105 aligned to 0x108 continues the run with
      // three bytes between them; one with base 0x200 starts a new run, and the addresses skipped
      // take no memory.
      if (!run || output.base != parts_[*run].end) {
        run = parts_.size();
        parts_.push_back({.start = output.base, .end = output.base, .offset = 0});
      }
      parts_[*run].end = output.facts.address + output.facts.size;
      part_of_[at] = *run;
    }
    std::uint64_t memory = 0;
    // Offsets pile up in part order: parts of 0x30 and 0x10 bytes get offsets 0 and 0x30, and the
    // image is 0x40 bytes. Each offset is taken before its own size is added, from a total that
    // already passed the limit.
    for (Part& part : parts_) {
      part.offset = static_cast<std::size_t>(memory);
      if (__builtin_add_overflow(memory, part.end - part.start, &memory) || memory > limit_) {
        return too_large();
      }
    }
    // Fixed before the unallocated parts are added, so they count towards the limit but not
    // towards the image size.
    result_.image_size = memory;
    return add_unallocated_parts();
  }

  std::expected<void, LinkError> add_unallocated_parts() {
    std::uint64_t memory = result_.image_size;
    for (const std::size_t at : placed_.order) {
      const PlacedOutput& output = placed_.outputs[at];
      if (!output.emitted || in_image(output)) continue;
      part_of_[at] = parts_.size();
      parts_.push_back({.start = output.facts.address,
                        .end = output.facts.address + output.facts.size,
                        .offset = static_cast<std::size_t>(memory)});
      // The part's end was computed without a check, but the size itself is added with one here,
      // so sizes that cannot fit still end the build.
      if (__builtin_add_overflow(memory, output.facts.size, &memory) || memory > limit_) {
        return too_large();
      }
    }
    // The debug sections start here.
    outside_end_ = memory;
    return {};
  }

  [[nodiscard]] static bool in_image(const PlacedOutput& output) {
    return output.emitted && (output.flags & SHF_ALLOC) != 0;
  }

  // Prefers the first executable region in the script's order, then the first region of any kind.
  // Without regions it is the lowest address among the recorded sections, so place_outputs must
  // have run.
  [[nodiscard]] std::uint32_t script_base() const {
    std::optional<std::uint64_t> base;
    for (const script::Region& region : placed_.regions) {
      if (described(region).executable) {
        base = region.origin;
        break;
      }
    }
    if (!base && !placed_.regions.empty()) base = placed_.regions.front().origin;
    if (placed_.regions.empty()) {
      for (const OutputSection& section : result_.sections) {
        if (!base || section.address < *base) base = section.address;
      }
    }
    const std::uint64_t found = base.value_or(0);
    // The field has 32 bits; a larger base becomes 0 instead of being cut, so 0x100008000 does not
    // pass for 0x8000.
    return found > std::numeric_limits<std::uint32_t>::max() ? 0
                                                             : static_cast<std::uint32_t>(found);
  }

  static std::unexpected<LinkError> layout_refusal(std::string text) {
    LinkError error;
    error.error = LinkRefusal{.kind = LinkErrorKind::layout, .message = std::move(text)};
    return std::unexpected(std::move(error));
  }

  // Meant for emitted outputs, with an address not below the part's start. An output without a
  // part still has 0 in `part_of_` and would silently be measured against the first part. For a
  // part that starts at 0x8000 with offset 0x40, address 0x8010 gives 0x50.
  [[nodiscard]] std::size_t offset_in(std::size_t output, std::uint64_t address) const {
    const Part& part = parts_[part_of_[output]];
    return static_cast<std::size_t>(part.offset + (address - part.start));
  }

  void place_outputs() {
    for (const std::size_t at : placed_.order) {
      PlacedOutput& output = placed_.outputs[at];
      // An output left out has no part, so this must come before any use of offset_in.
      if (!output.emitted) {
        place_empty_inputs(output);
        continue;
      }
      for (MergeGroup& group : output.groups) {
        if (group.address) group.offset = offset_in(at, *group.address);
      }
      // Looks up the merged pieces by input section, so the walk over the members below need not
      // search the groups each time.
      std::unordered_map<const elf::Section*, const loading::MergedPieces*> pieces;
      for (const MergeGroup& group : output.groups) {
        for (std::size_t member = 0; member < group.members.size(); ++member) {
          pieces.emplace(group.members[member].second, &group.pieces[member]);
        }
      }
      // One name and one section are pushed for each emitted output, so this index fits both
      // `output_names` and `sections`.
      const auto name_index = static_cast<std::uint32_t>(result_.output_names.size());
      result_.output_names.push_back(output.name);
      for (const PlacedPiece& piece : output.members) {
        // A null section marks a common symbol, which has no input section whose layout could be
        // filled in.
        if (piece.section == nullptr) {
          result_.commons.push_back(
              {.name = piece.common, .address = piece.address, .output = name_index});
          continue;
        }
        loading::SectionLayout& layout = result_.objects[piece.object];
        const std::size_t index = piece.section->index;
        result_.output_of[piece.object][index] = name_index;
        layout.address_of[index] = piece.address;
        layout.offset_of[index] = offset_in(at, piece.address);
        if (const auto merged = pieces.find(piece.section); merged != pieces.end()) {
          // Sized only once something of this object is merged; for an object without merged
          // sections the list stays as it was. Repeating the resize changes nothing.
          layout.pieces_of.resize(layout.address_of.size(), nullptr);
          layout.pieces_of[index] = merged->second;
        }
      }
      const std::string region =
          output.region ? placed_.regions[*output.region].name : std::string{};
      // The name is copied because later steps look outputs up by it, while `inputs` is moved and
      // is empty in emitted outputs from here on. define_symbols reads `inputs` only of outputs
      // left out, which keep theirs.
      result_.sections.push_back({.name = output.name,
                                  .address = output.facts.address,
                                  .load_address = output.facts.load_address,
                                  .region = region,
                                  .size = output.facts.size,
                                  .alignment = output.alignment,
                                  .type = output.type,
                                  .flags = output.flags,
                                  .entry_size = output.entry_size,
                                  .inputs = std::move(output.inputs)});
      result_.section_offsets.push_back(offset_in(at, output.facts.address));
      created_.push_back(made_rank(at));
      // `pieces_of` now points into these groups, so their pieces must keep their place in memory
      // through this move, as a vector's elements do.
      std::ranges::move(output.groups, std::back_inserter(result_.merged));
    }
  }

  // Where GNU ld makes an output section among the others: a script's in the order they are
  // first named, an orphan's after them all, in the order placed.
  [[nodiscard]] std::size_t made_rank(std::size_t output) const {
    const std::vector<std::string>& made = placed_.made;
    const auto named = std::ranges::find(made, placed_.outputs[output].name);
    if (placed_.outputs[output].statement != nullptr && named != made.end()) {
      return static_cast<std::size_t>(named - made.begin());
    }
    // Adding `made.size()` puts these ranks behind every named one: with three names made, output
    // 4 gets rank 7.
    return made.size() + output;
  }

  // An output section left out for being empty holds only empty inputs; as GNU ld, their
  // symbols keep the address where they would have been.
  void place_empty_inputs(const PlacedOutput& output) {
    for (const PlacedPiece& piece : output.members) {
      if (piece.section == nullptr) continue;
      loading::SectionLayout& layout = result_.objects[piece.object];
      layout.address_of[piece.section->index] = piece.address;
      // Only a placeholder, since an empty input has no bytes to find. `output_of` stays at
      // `no_output`.
      layout.offset_of[piece.section->index] = 0;
    }
  }

  // Walks all regions before refusing, so one error tells every overflow. With origin 0x1000,
  // length 0x400 and the next free byte at 0x1500, 0x500 bytes are used and the region overflows
  // by 0x100.
  std::expected<void, LinkError> use_regions() {
    LinkError overflowed;
    for (std::size_t region = 0; region < placed_.regions.size(); ++region) {
      const script::Region& given = placed_.regions[region];
      const std::uint64_t used = placed_.region_current[region] - given.origin;
      result_.regions.push_back({.region = described(given), .used = used});
      if (used > given.length) {
        overflowed.overflows.push_back(
            {.region = given.name, .by = used - given.length, .largest = largest_in(region)});
      }
    }
    if (!overflowed.overflows.empty()) return std::unexpected(std::move(overflowed));
    return {};
  }

  // The largest input sections whose bytes or load image lie in a region.
  [[nodiscard]] std::vector<PlacedInputSection> largest_in(std::size_t region) const {
    constexpr std::size_t shown = 5;
    std::vector<PlacedInputSection> inside;
    for (const OutputSection& section : result_.sections) {
      // The search finds a match because each recorded section took its name from an output in
      // this list.
      const auto output = std::ranges::find(placed_.outputs, section.name, &PlacedOutput::name);
      // A section that runs in one region and is loaded from another takes room in both, so it
      // counts for each. A SHT_NOBITS one has no load image and counts only where it runs.
      const bool here =
          output->region == region || (output->load_region == region && output->type != SHT_NOBITS);
      if (here) inside.insert(inside.end(), section.inputs.begin(), section.inputs.end());
    }
    std::vector<std::pair<std::uint64_t, std::size_t>> keys;
    keys.reserve(inside.size());
    for (std::size_t index = 0; index < inside.size(); ++index) {
      // Inverting the size makes an ascending sort put the largest first, while the index keeps
      // equal sizes in input order: sizes 16, 64 and 64 come out as indexes 1, 2, 0.
      keys.emplace_back(~inside[index].size, index);
    }
    std::ranges::sort(keys);
    std::vector<PlacedInputSection> largest;
    for (std::size_t at = 0; at < std::min(keys.size(), shown); ++at) {
      largest.push_back(inside[keys[at].second]);
    }
    return largest;
  }

  // The script's symbols, then `__start_NAME` and `__stop_NAME` of the output sections whose
  // names are C identifiers, for references nothing else defines; of one left out for holding
  // only empty inputs, where it would have started, as GNU ld bounds the inputs of that name.
  void define_symbols() {
    // The script's symbols go in first, so that bound finds them and leaves a `__start_` or
    // `__stop_` name the script defined as it is.
    for (const PlacedSymbol& symbol : placed_.symbols) {
      // A symbol of a section left out for being empty is listed as absolute.
      const bool emitted = std::ranges::find(result_.sections, symbol.value.section,
                                             &OutputSection::name) != result_.sections.end();
      result_.linker_symbols.push_back({.name = symbol.name,
                                        .value = symbol.address,
                                        .section = emitted ? symbol.value.section : std::string{},
                                        .hidden = symbol.hidden,
                                        .overrides = symbol.overrides});
    }
    for (const OutputSection& section : result_.sections) {
      bound(section.name, section.address, section.address + section.size, section.name);
    }
    for (const std::size_t at : placed_.order) {
      const PlacedOutput& output = placed_.outputs[at];
      if (!output.emitted && !output.inputs.empty()) {
        // Both bounds get the same address, so a loop from start to stop runs zero times. The
        // empty section name keeps the symbols from naming an output that was not recorded.
        bound(output.name, output.facts.address, output.facts.address, {});
      }
    }
  }

  // For `my_data` at 0x100 with 0x20 bytes this adds `__start_my_data` at 0x100 and
  // `__stop_my_data` at 0x120; `.text` gets neither because of its dot. Each name is looked up by
  // itself, so a script that defines one of them still gets the other.
  void bound(const std::string& section, std::uint64_t start, std::uint64_t end,
             const std::string& lying_in) {
    if (!c_identifier(section)) return;
    for (const auto& [prefix, value] : {std::pair{"__start_", start}, std::pair{"__stop_", end}}) {
      std::string name = prefix + section;
      if (std::ranges::find(result_.linker_symbols, name, &LinkerSymbol::name) !=
          result_.linker_symbols.end()) {
        continue;
      }
      result_.linker_symbols.push_back(
          {.name = std::move(name), .value = value, .section = lying_in});
    }
  }

  // Debug sections after the image, merged by name in order of first appearance, each at 0;
  // merged pieces where the first merged input would have gone, largest alignment first.
  std::expected<void, LinkError> place_debug() {
    std::vector<PlacedOutput> outputs;
    for (const InputPiece& piece : placed_.debug) {
      auto output = std::ranges::find(outputs, piece.section->name, &PlacedOutput::name);
      const std::uint64_t merging = piece.section->flags & (SHF_MERGE | SHF_STRINGS);
      // An entry size means something here only with SHF_MERGE; taking 0 otherwise keeps inputs
      // that do not merge from counting as a mismatch.
      const std::uint64_t entry_size = (merging & SHF_MERGE) != 0 ? piece.section->entry_size : 0;
      if (output == outputs.end()) {
        output = outputs.insert(outputs.end(), PlacedOutput{});
        output->name = std::string(piece.section->name);
        output->type = piece.section->type;
        output->flags = merging;
        output->entry_size = entry_size;
      } else if (output->flags != merging || output->entry_size != entry_size) {
        // One differing input clears the merge flags of the whole output, and no later input
        // brings them back. This changes only what the output declares: group_mergeable goes by
        // each input's own flags, so inputs that agree can still merge.
        output->flags = 0;
        output->entry_size = 0;
      }
      output->members.push_back(
          {.object = piece.object, .section = piece.section, .common = {}, .address = 0});
    }
    std::uint64_t memory = outside_end_;
    for (PlacedOutput& output : outputs) {
      auto placed = place_debug_output(output, memory);
      if (!placed) return std::unexpected(std::move(placed.error()));
      // The offset of the debug section pushed below, so both lists keep the same order.
      result_.debug_offsets.push_back(static_cast<std::size_t>(memory));
      if (__builtin_add_overflow(memory, placed->size, &memory) || memory > limit_) {
        return too_large();
      }
      result_.debug_sections.push_back(std::move(*placed));
      std::ranges::move(output.groups, std::back_inserter(result_.merged));
    }
    // Covers the image, the unallocated parts and the debug sections, whereas `image_size` stops
    // after the first of these.
    result_.memory_size = memory;
    return {};
  }

  // Where each member of a debug output went into a merge group, if it did: (group, member).
  using MergeSlots = std::vector<std::optional<std::pair<std::size_t, std::size_t>>>;

  // A debug output's offsets, from 0: each piece is aligned and must end within the limit.
  struct DebugCursor {
    std::uint64_t at = 0;
    std::uint64_t limit = 0;

    [[nodiscard]] std::optional<std::uint64_t> place(std::uint64_t align, std::uint64_t size) {
      const auto address = loading::aligned(at, align);
      // A failed addition leaves a wrapped value in `at`, so the cursor must not be used after a
      // failure; the callers give up at once. From 5, placing 6 bytes aligned to 4 returns 8 and
      // moves `at` to 14.
      if (!address || __builtin_add_overflow(*address, size, &at) || at > limit) {
        return std::nullopt;
      }
      return address;
    }
  };

  // Works in three steps: gather the groups, merge each, then walk the members in order. Merging
  // has to precede the walk because a group's size is known only from its merged bytes. `memory`
  // is where the output starts, so an offset is `memory` plus the address.
  std::expected<OutputSection, LinkError> place_debug_output(PlacedOutput& output,
                                                             std::uint64_t memory) {
    MergeSlots merged;
    const std::uint64_t alignment = group_mergeable(output, merged);
    for (MergeGroup& group : output.groups) {
      if (auto done = merge(group, placed_.inputs, limit_); !done) {
        LinkError error;
        error.input = std::move(done.error());
        return std::unexpected(std::move(error));
      }
    }
    OutputSection section{.name = output.name,
                          .address = 0,
                          .load_address = 0,
                          .region = {},
                          .size = 0,
                          .alignment = alignment,
                          .type = output.type,
                          .flags = output.flags,
                          .entry_size = output.entry_size,
                          .inputs = {}};
    DebugCursor cursor{.at = 0, .limit = limit_};
    for (std::size_t index = 0; index < output.members.size(); ++index) {
      const PlacedPiece& piece = output.members[index];
      loading::SectionLayout& layout = result_.objects[piece.object];
      const std::size_t section_index = piece.section->index;
      std::optional<std::uint64_t> address;
      if (const auto& slot = merged[index]) {
        MergeGroup& group = output.groups[slot->first];
        // The first merged member to come up places all the groups; later ones find their group's
        // address already set.
        if (!group.address && !place_groups(output, cursor, memory)) return too_large();
        address = group.address;
        layout.pieces_of.resize(layout.address_of.size(), nullptr);
        // Points into a group that place_debug moves to the result afterwards; the list of groups
        // no longer grows at this point.
        layout.pieces_of[section_index] = &group.pieces[slot->second];
      } else {
        address = cursor.place(piece.section->alignment, piece.section->size);
      }
      // Placing the groups gives each an address, so only an unmerged piece fails here.
      if (!address) return too_large();
      layout.address_of[section_index] = address;
      layout.offset_of[section_index] = static_cast<std::size_t>(memory + *address);
      // Records the size the input had before merging, so the sizes may add up to more than the
      // section. Two inputs of 100 bytes merged into 120 both appear at their group's address with
      // 100 bytes each.
      section.inputs.push_back({.input = placed_.inputs.objects[piece.object].name,
                                .name = std::string(piece.section->name),
                                .address = *address,
                                .size = piece.section->size});
    }
    section.size = cursor.at;
    return section;
  }

  // Gathers a debug output's mergeable members into groups by kind, when duplicates merge, and
  // gives the output's alignment: the largest of its members'.
  std::uint64_t group_mergeable(PlacedOutput& output, MergeSlots& merged) {
    const bool merging = placed_.options.merge_duplicates;
    // Starts at 1 because a section's own alignment may be 0, which means no constraint.
    std::uint64_t alignment = 1;
    merged.reserve(output.members.size());
    for (const PlacedPiece& piece : output.members) {
      const elf::Section& section = *piece.section;
      alignment = std::max<std::uint64_t>(alignment, section.alignment);
      // Every member gets a slot, empty unless filled below, so that slots and members share their
      // index.
      merged.emplace_back();
      if (!merging || !mergeable(section, relocated_(piece.object, section.index))) continue;
      auto group = std::ranges::find_if(
          output.groups, [&](const MergeGroup& kind) { return kind.holds(section); });
      if (group == output.groups.end()) {
        group = output.groups.insert(
            output.groups.end(),
            MergeGroup{.flags = section.flags & (SHF_MERGE | SHF_STRINGS),
                       .entry_size = section.entry_size,
                       .alignment = std::max<std::uint64_t>(section.alignment, 1),
                       .members = {},
                       .bytes = {},
                       .pieces = {},
                       .address = std::nullopt,
                       .offset = 0});
      }
      // Taken before the member is added, so the size is the index it is about to get. The group
      // is stored as an index because a later insert may move the groups and invalidate iterators.
      merged.back() =
          std::pair{static_cast<std::size_t>(group - output.groups.begin()), group->members.size()};
      group->members.emplace_back(piece.object, piece.section);
    }
    return alignment;
  }

  // Every merge group goes in where the first member of one would, the most aligned first;
  // false when one does not fit.
  [[nodiscard]] static bool place_groups(PlacedOutput& output, DebugCursor& cursor,
                                         std::uint64_t memory) {
    // Groups placed before a failure keep their addresses, which does no harm as the caller then
    // refuses the whole link.
    for (const std::size_t at_group : placing_order(output.groups)) {
      MergeGroup& kind = output.groups[at_group];
      kind.address = cursor.place(kind.alignment, kind.bytes.size());
      if (!kind.address) return false;
      kind.offset = static_cast<std::size_t>(memory + *kind.address);
    }
    return true;
  }

  // Must stay declared before `relocated_`, which is built from its inputs: members are
  // initialised in the order of declaration.
  PlacedScript placed_;
  RelocatedSections relocated_{placed_.inputs};
  std::uint64_t limit_ = 0;
  // Regions first, then runs, then unallocated outputs; their offsets rise in that order.
  std::vector<Part> parts_;
  std::uint64_t outside_end_ = 0;  // the end of the parts after the image
  // By output index, the part it lies in; meaningful only for emitted outputs.
  std::vector<std::size_t> part_of_;
  std::vector<std::size_t> created_;  // of each of result_.sections, its index in the outputs
  LinkLayout result_;
};

}  // namespace

std::expected<LinkLayout, LinkError> build_image(PlacedScript placed) {
  return ImageBuilder(std::move(placed)).build();
}

}  // namespace qorm_elf::linking
