#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "inputs.hpp"
#include "loading.hpp"
#include "merge.hpp"
#include "qorm_elf/link.hpp"

// Where a link's sections go: unused ones dropped, the rest gathered into output sections by
// name, laid out from the base.
namespace qorm_elf::linking {

// The kinds of output section, in the order of the layout: an output section takes its first
// input section's.
enum class Kind : std::uint8_t { read_only, code, writable, no_bits };

[[nodiscard]] Kind kind_of(const elf::Section& section);

// The output section an input section of this name goes into.
[[nodiscard]] std::string_view output_name(std::string_view name);

// Roots of gc_sections besides the options': a script's KEEP sections (object and section
// index), its ENTRY (the entry when LinkOptions::entry is empty) and its EXTERN symbols.
struct GcRoots {
  std::vector<std::pair<std::size_t, std::size_t>> sections;
  std::string entry;
  // A script's link, rooted as GNU ld roots it: commons nothing kept refers to are left out too,
  // and arrays of constructors are kept only by KEEP.
  bool scripted = false;
};

// With gc_sections, marks every allocated section that no root reaches through relocations, and
// under a script the debug and named-only sections of an input that keeps none.
void drop_unused(LinkInputs& inputs, const LinkOptions& options, const GcRoots& roots);

// A common symbol the link allocates, at `address`.
struct AllocatedCommon {
  std::string_view name;
  std::uint64_t address = 0;
  std::uint32_t output = 0;  // its output section, in LinkLayout::output_names
};

// A symbol the link itself defines, and its value.
struct LinkerSymbol {
  std::string name;
  std::uint64_t value = 0;
  std::string
      section;  // the output section it lies in or ends, as GNU ld gives it; empty: absolute
  bool hidden = false;
  // A script's plain assignment, which wins over an input's definition; the others define only
  // what no input does.
  bool overrides = false;
};

// Bytes a script writes into the image's memory at `offset`: its data and the fill of gaps.
struct WrittenBytes {
  std::size_t offset = 0;
  std::vector<std::uint8_t> bytes;
};

struct LinkLayout {
  std::vector<OutputSection> sections;
  std::vector<std::size_t> section_offsets;  // where each one's bytes start in the memory
  std::vector<OutputSection> debug_sections;
  std::vector<std::size_t> debug_offsets;
  std::vector<loading::SectionLayout> objects;   // by object: each section's address
  std::vector<AllocatedCommon> commons;          // in the order placed
  std::vector<std::string_view> listed_commons;  // as LinkedImage::commons lists them
  std::vector<RegionUsage> regions;
  // Every group of merged pieces, which the objects' layouts point into, placed at its offset.
  std::vector<MergeGroup> merged;
  std::vector<LinkerSymbol> linker_symbols;
  std::vector<WrittenBytes> written;
  // By object and section index, the allocated output section it went into: an index into
  // output_names, or none.
  std::vector<std::vector<std::uint32_t>> output_of;
  std::vector<std::string> output_names;
  std::string entry;  // the script's ENTRY, if any
  // With a script, the image's base: the origin of the first region with x, else of the first
  // region, else the lowest address of an output section (0 for none, or past 2^32 - 1).
  std::optional<std::uint32_t> image_base;
  std::vector<std::string> warnings;
  std::vector<ScriptAssignment> assignments;  // of the scripts given, in layout order
  std::uint64_t image_size = 0;               // the image's bytes
  std::uint64_t memory_size = 0;              // with the debug sections after them
};

inline constexpr std::uint32_t no_output = 0xFFFFFFFF;

// The output section an input section went into: its allocated one, none (absolute) for an
// allocated one in an output left out for being empty, or its own name.
[[nodiscard]] std::string output_section_of(const LinkLayout& layout, std::size_t object,
                                            const elf::Section& section);

struct ScriptedLayout {
  script::Script script;  // the one laid out through: the options' or the built-in one
  LinkLayout layout;
};

// Drops the unused sections and lays out the rest through the options' scripts or the built-in
// one; refuses an image larger than the limit or past 2^64 - 1 ("image too large"), regions that
// cannot be used, regions too small, and what a script asks that cannot be done.
[[nodiscard]] std::expected<ScriptedLayout, LinkError> lay_out(LinkInputs& inputs,
                                                               std::uint32_t image_base,
                                                               const LinkOptions& options);

}  // namespace qorm_elf::linking
