// Assignments in the words of GNU ld's map: each expected text was read from the map GNU ld
// 2.40 writes for the same assignment.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "qorm_elf/script.hpp"

namespace {

// The text of the one assignment `written` holds, at the top level of a script.
std::string map_text_of(const std::string& written) {
  // PROVIDE, PROVIDE_HIDDEN and HIDDEN statements also come back as an Assignment, so those rows
  // take the same path as plain ones.
  auto parsed = qorm_elf::script::parse_script(written, "map.ld");
  // The conditional matters because error() may be called only when the parse failed.
  EXPECT_TRUE(parsed.has_value()) << (parsed ? "" : parsed.error().to_string());
  // The empty string matches none of the expected texts, so a failed parse fails its row instead
  // of reaching front() on an empty list.
  if (!parsed || parsed->commands.empty()) return {};
  const auto* assignment = std::get_if<qorm_elf::script::Assignment>(&parsed->commands.front());
  return assignment != nullptr ? qorm_elf::script::map_text(*assignment) : std::string();
}

TEST(ScriptMapText, AsGnuLdWritesItsAssignments) {
  // Constant operands are folded in 64 bits where ld does so: ~4 becomes 0xfffffffffffffffb and
  // MIN(1, 2) becomes 0x1, while MAX(x, 3) stays a call because x has no value here. ABSOLUTE(4)
  // stays a call even with a constant argument. Compound assignments are written out, x += 4 as x
  // = (x + 0x4), and PROVIDE_HIDDEN shows as PROVIDE.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"_estack = ORIGIN(RAM) + LENGTH(RAM);", "_estack = (ORIGIN (RAM) + LENGTH (RAM))"},
      {"a1 = -x;", "a1 = - (x)"},
      {"a2 = ~4;", "a2 = 0xfffffffffffffffb"},
      {"a3 = !x;", "a3 = ! (x)"},
      {"a4 = CONSTANT(MAXPAGESIZE);", "a4 = CONSTANT (MAXPAGESIZE)"},
      {"a5 = CONSTANT(MAXPAGESIZE) * 2;", "a5 = (CONSTANT (MAXPAGESIZE) * 0x2)"},
      {"a6 = ALIGN(0x1001, 16);", "a6 = ALIGN (0x1001, 0x10)"},
      {"a8 = MAX(x, 3);", "a8 = MAX (x, 0x3)"},
      {"a9 = MIN(1, 2);", "a9 = 0x1"},
      {"b1 = x ? 1 : 2;", "b1 = x?0x1:0x2"},
      {"b4 = ABSOLUTE(4);", "b4 = ABSOLUTE (0x4)"},
      {"b5 = LOG2CEIL(9);", "b5 = 0x4"},
      {"b6 = BLOCK(8);", "b6 = ALIGN (0x8)"},
      {"b7 = NEXT(8);", "b7 = NEXT (0x8)"},
      {"b8 = SIZEOF(.text);", "b8 = SIZEOF (.text)"},
      {"b9 = ADDR(.text) + SIZEOF_HEADERS;", "b9 = (ADDR (.text) + SIZEOF_HEADERS)"},
      {"c1 = DEFINED(x) ? x : 0;", "c1 = DEFINED (x)?x:0x0"},
      {"c2 = SEGMENT_START(\"text-segment\", 0x400);",
       "c2 = SEGMENT_START (\"text-segment\", 0x400)"},
      {"c3 = x << 2 >> 1;", "c3 = ((x << 0x2) >> 0x1)"},
      {"c4 = 1 + 2 * x;", "c4 = (0x1 + (0x2 * x))"},
      {"c5 = x - 1 - 2;", "c5 = ((x - 0x1) - 0x2)"},
      {"c7 = x == 1 || x != 2 && x <= 3;", "c7 = ((x == 0x1) || ((x != 0x2) && (x <= 0x3)))"},
      {"c8 = ALIGNOF(.text);", "c8 = ALIGNOF (.text)"},
      {"c9 = -1;", "c9 = 0xffffffffffffffff"},
      {"d1 = 0xffffffff + 1;", "d1 = 0x100000000"},
      {"x += 4;", "x = (x + 0x4)"},
      {"x <<= 1;", "x = (x << 0x1)"},
      {"_sidata = LOADADDR(.data);", "_sidata = LOADADDR (.data)"},
      {". = ALIGN(4);", ". = ALIGN (0x4)"},
      {"PROVIDE(end = .);", "PROVIDE (end = .)"},
      {"PROVIDE_HIDDEN(ph = 8);", "PROVIDE (ph = 0x8)"},
      {"HIDDEN(hid = 4);", "hid = 0x4"},
  };
  // EXPECT_EQ lets the remaining rows run after a mismatch, and the source text names the row that
  // failed.
  for (const auto& [written, shown] : cases) EXPECT_EQ(map_text_of(written), shown) << written;
}

}  // namespace
