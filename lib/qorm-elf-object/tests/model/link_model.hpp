#pragma once

// A second statement of the link's rules, written from the public headers alone: it works on
// the writer's descriptions of the objects and archive members rather than on their bytes,
// computes every address in 128 bits, and places each field with the applier's reference model.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "model/load_model.hpp"
#include "qorm_elf/link.hpp"
#include "support/archive_writer.hpp"
#include "support/elf_writer.hpp"

namespace link_model {

struct Member {
  std::string name;
  elf_writer::Object object;
  std::vector<std::string> defines;  // what the archive's index names this member for
};

// An object, or an archive of members.
struct Input {
  std::string name;
  bool archive = false;
  elf_writer::Object object;    // an object's
  std::vector<Member> members;  // an archive's
};

// The bytes a link takes for the input: the written object, or the archive of written members.
[[nodiscard]] std::vector<std::uint8_t> bytes(const Input& input);

// A refused entry: its input, and the load's description of it with the error rendered.
struct Problem {
  std::string input;
  load_model::Problem problem;
  std::string text;  // the line message() gives, with the error's plain text
};

struct Outcome {
  std::optional<qorm_elf::InputError> input_error;
  std::vector<qorm_elf::DuplicateSymbol> duplicates;
  std::vector<Problem> problems;                    // at most the options' limit
  std::optional<std::string> tool_error;            // regions that cannot take the sections
  std::vector<qorm_elf::RegionOverflow> overflows;  // input sections by size, addresses aside
  std::size_t omitted = 0;                          // the problems past the limit

  std::vector<std::uint8_t> image;  // empty when refused
  std::vector<std::string> inputs;
  std::vector<qorm_elf::OutputSection> sections;
  std::vector<qorm_elf::RegionUsage> regions;  // with regions
  std::vector<qorm_elf::LinkedSymbol> symbols;
  std::vector<qorm_elf::Extraction> extracted;
  std::vector<qorm_elf::DroppedSection> dropped;
  std::vector<std::string> skipped;
  std::vector<std::string> asked;  // the names the resolver is asked about, sorted

  // For aiming relocations: each link input's symbol values S, by symbol index (0 first), with
  // 0 for a symbol that is refused. The link inputs are the objects, then the extracted members,
  // each given by its place in the caller's inputs (and member, or none for an object).
  struct LinkInput {
    std::size_t input = 0;
    std::optional<std::size_t> member;
    std::vector<std::uint64_t> values;
  };
  std::vector<LinkInput> link_inputs;

  [[nodiscard]] bool linked() const {
    return !input_error && !tool_error && overflows.empty() && duplicates.empty() &&
           problems.empty() && omitted == 0;
  }
};

// Where the link's header leaves a rule open, the reading the model takes.
struct Readings {
  // A common symbol's input (and its COMMON input section's) is the first input with the largest
  // size, as lld shows it; otherwise the first input with a common symbol of the name.
  bool common_input_largest = true;
  // Common symbols are allocated in `.bss` in the order of each name's first common symbol in
  // link order, as lld does; otherwise in the order of each name's first symbol of any kind.
  bool commons_in_order_of_common_symbols = true;
  // A name the resolver gives an address is weak when every reference to it is weak, as a weak
  // undefined symbol is; otherwise global.
  bool resolved_binding_from_references = true;
  // Without writable data, __data_start and __data_end are __bss_start when there are SHT_NOBITS
  // sections (aligned as they are); otherwise where the sections before them end.
  bool absent_data_at_bss = true;
};

[[nodiscard]] Outcome link(const std::vector<Input>& inputs, std::uint32_t image_base,
                           const qorm_elf::LinkOptions& options, const Readings& readings = {});

}  // namespace link_model
