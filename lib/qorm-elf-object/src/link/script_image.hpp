#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "merge.hpp"
#include "qorm_elf/link.hpp"
#include "qorm_elf/script_eval.hpp"
#include "script_rules.hpp"
#include "sections.hpp"

// The image's memory and the link's layout records, made from where a script's layout put
// every output section, input piece and symbol.
namespace qorm_elf::linking {

// An input piece where the last pass put it.
struct PlacedPiece {
  std::size_t object = 0;
  const elf::Section* section = nullptr;
  std::string_view common;
  std::uint64_t address = 0;
};

// An output section of the layout: a statement of the script or an orphan's.
struct PlacedOutput {
  const script::OutputSection* statement = nullptr;  // none for an orphan's
  std::size_t statement_index = 0;
  std::string name;
  std::vector<InputPiece> orphans;  // placed after the statement's own rules
  std::optional<std::size_t> region;
  std::optional<std::size_t> load_region;
  Kind kind = Kind::read_only;
  std::uint32_t type = 0;
  std::uint64_t flags = 0;
  std::uint64_t entry_size = 0;
  std::uint64_t alignment = 1;
  bool emitted = false;    // it holds something: not left out as empty
  std::uint64_t base = 0;  // where it would start before its alignment
  script::SectionFacts facts;
  std::vector<PlacedInputSection> inputs;
  std::vector<PlacedPiece> members;
  std::vector<MergeGroup> groups;
};

// A symbol the script defines, where the last pass left it.
struct PlacedSymbol {
  std::string name;
  script::Value value;
  std::uint64_t address = 0;
  bool hidden = false;
  bool overrides = false;
};

// Bytes the script itself writes into an output section: its data and the fill of gaps.
struct ScriptBytes {
  std::size_t output = 0;
  std::uint64_t address = 0;
  std::vector<std::uint8_t> bytes;
};

struct PlacedScript {
  const LinkInputs& inputs;
  const LinkOptions& options;
  const std::vector<script::Region>& regions;
  const std::vector<std::uint64_t>& region_current;  // each region's next free byte
  std::vector<PlacedOutput>& outputs;
  std::vector<std::size_t> order;  // of `outputs`, as laid out
  std::vector<PlacedSymbol> symbols;
  std::vector<ScriptBytes>& written;
  const std::vector<InputPiece>& debug;
  std::string entry;
  std::vector<std::string> warnings;
  std::vector<ScriptAssignment> assignments;
  const std::vector<std::string>& made;  // the script's output sections in the order made
};

// The memory: each region's part from its origin to the end of its last section, in the order
// MEMORY gives them, then each run of sections outside regions from where the location counter
// stood. Refuses a section below its region's origin, regions too small and an image larger
// than the limit.
[[nodiscard]] std::expected<LinkLayout, LinkError> build_image(PlacedScript placed);

}  // namespace qorm_elf::linking
