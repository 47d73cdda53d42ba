#pragma once

// Objects as a compiler writes them with function sections and debug information: each function
// in a .text.NAME section of its own, one in a COMDAT group, and .debug_* sections that refer to
// every function by its section symbol and by its name. Written for Zelkon or for x86-64 with the
// same entries, so that a link's debug bytes can be held against another linker's.
#include <cstdint>
#include <string>
#include <vector>

namespace debug_objects {

// The machine and its absolute codes of 8 and 4 bytes.
struct Target {
  std::uint16_t machine = 0;
  std::uint32_t doubleword = 0;
  std::uint32_t word = 0;
};

inline constexpr Target zelkon{.machine = 0x5A4B, .doubleword = 5, .word = 4};

// Object `ordinal` (1 or 2) of a pair. Its .text.startN defines startN and holds the addresses of
// f and, in the first, of start2; .text.unusedN defines unusedN, which nothing allocated refers
// to; .text.f, in the COMDAT group f, defines f. Its debug sections hold, one field after another:
//   .debug_info     .text.unusedN+4 (8 bytes), .text.unusedN+4 (4 bytes), unusedN, .text.f+4, f,
//                   startN+2, each of 8 bytes but the second
//   .debug_ranges,  .text.unusedN+4 and .text.f+4, of 8 bytes each
//   .debug_loc, .debug_line
//   .debug_names    .text.unusedN+4 and .text.f+4, of 4 bytes each
[[nodiscard]] std::vector<std::uint8_t> write(const Target& target, int ordinal);

// The debug sections write() gives each object, in header order.
[[nodiscard]] std::vector<std::string> debug_section_names();

}  // namespace debug_objects
