#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "inputs.hpp"
#include "qorm_elf/script.hpp"

// Which rule of a linker script takes each input section, as GNU ld decides it: the first rule in
// script order whose file and section patterns match, where `*`, `?` and `[...]` are fnmatch's and
// a file pattern matches an object's name, an archive member's name or its archive's name
// (`archive:member` both, `:name` only a file outside archives). COMMON stands for the common
// symbols an input defines.
namespace qorm_elf::linking {

// The output section statements of a script, in order, whatever SECTIONS command holds them.
[[nodiscard]] std::vector<const script::OutputSection*> output_statements(
    const script::Script& script);

// An input section or a common symbol: `section` for the one, `common` for the other.
struct InputPiece {
  std::size_t object = 0;
  const elf::Section* section = nullptr;
  std::string_view common;
  const Global* global = nullptr;
  // A common's alignment where it is placed: its own, or the largest of its input's commons for
  // the first of them, where GNU ld's COMMON section of that input starts.
  std::uint64_t common_alignment = 1;
};

// The commons a link allocates, in the order they are placed (commons.hpp orders them).
struct Commons {
  std::vector<InputPiece> pieces;
  // Whether each input's commons follow its own sections, as GNU ld's COMMON section of the input
  // does; else they all follow every input section.
  bool with_their_input = false;
};

struct Routes {
  // By output statement and command index: the input pieces that rule takes, in the order they
  // are placed (input order, then the sorted ones sorted), and whether it is under KEEP.
  std::vector<std::vector<std::vector<InputPiece>>> taken;
  std::vector<std::vector<bool>> kept;
  // The allocated input sections and commons no rule takes, in input order, with the
  // unallocated ones of contents (.comment) that a link only names.
  std::vector<InputPiece> orphans;
  // The debug sections no rule takes (a link places them by name at address 0).
  std::vector<InputPiece> debug;
  // Output statements whose ONLY_IF_RO or ONLY_IF_RW their sections do not meet: left out.
  std::vector<bool> left_out;
};

// The objects in the order GNU ld's rules see them: the inputs as given, an archive's members
// where the archive stands, in the order GNU ld extracts them (passes over the archive, each
// member taken when it defines a name the files before it leave undefined), then any member
// only a later input needed.
[[nodiscard]] std::vector<std::size_t> file_order(const LinkInputs& inputs);

// What each rule of `statements` takes of the allocated and debug input sections the link
// keeps, of the objects seen in `order` (link order when empty), and of `commons`.
[[nodiscard]] Routes route_sections(const std::vector<const script::OutputSection*>& statements,
                                    const LinkInputs& inputs, const Commons& commons,
                                    const std::vector<std::size_t>& order = {});

// The name of an input for patterns: its file name, and for an archive member the archive's.
struct InputNames {
  std::string_view file;
  std::string_view archive;  // empty outside archives
};
[[nodiscard]] InputNames input_names(std::string_view name);

}  // namespace qorm_elf::linking
