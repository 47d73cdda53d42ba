#pragma once

#include <span>
#include <string>
#include <string_view>

#include "qorm_elf/link.hpp"

namespace qorm_elf::tool {

// What a GNU map says of the link besides the image: the files given to the link, in order, how
// many of them come before the first linker script (the others are loaded where it ends, as
// GNU ld lists them), and the output file and its format as `OUTPUT(FILE FORMAT)` names them.
struct GnuMapContext {
  std::span<const std::string> loaded;
  std::size_t loaded_first = 0;
  std::string_view output;
  std::string_view format;
  bool cross_references = false;  // the Cross Reference Table at the end
};

// The link as GNU ld's -Map writes it, in its columns, for the tools that read GNU ld's maps:
// "Archive member included to satisfy reference by file (symbol)" (when a member was),
// "Allocating common symbols" (when there were), "Discarded input sections" (when there were:
// each at address 0 with its size and input), "Memory Configuration" (the regions, then
// *default*), and "Linker script and memory map": LOAD lines for the files before the first
// script, each output section with its address, size and `load address` when it differs, its
// input sections with address, size and input, the global symbols defined in each by address,
// the given scripts' assignments where they stand with the value each gave (`[!provide]` for a
// PROVIDE that defined nothing), the other LOAD lines, then OUTPUT(...), and with
// cross_references the table of cross_reference_table. Addresses are 8
// hexadecimal digits for an ELF32 image, 16 for ELF64, as GNU ld writes them.
[[nodiscard]] std::string gnu_map(const LinkedImage& image, const GnuMapContext& context);

// GNU ld's --cref: "Cross Reference Table", each global name of the inputs by name in a column
// of 50, then the input that defines it and, a line each, the others that hold it, last linked
// first; from LinkedImage::cross_references.
[[nodiscard]] std::string cross_reference_table(const LinkedImage& image);

}  // namespace qorm_elf::tool
