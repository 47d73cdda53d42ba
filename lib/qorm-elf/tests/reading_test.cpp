/*
 * Runs read_relocation over a table of rows, each a named test of its own. A row gives the image
 * bytes, offset, code and image base, and either the 64-bit value expected back or the text of the
 * refusal. One parameterized body serves both kinds and picks its checks by which of the two the
 * row holds.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <variant>
#include <vector>

#include "qorm_elf/qorm_elf.hpp"

namespace qorm_elf {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Lays the word out low byte first, so word(0xDEADBEEF) is EF BE AD DE and a byte read at offset 1
// gives 0xBE.
Bytes word(std::uint32_t value) {
  return {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
          static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
}

struct Case {
  const char* name;
  std::uint32_t code;
  Bytes image;
  std::size_t offset;
  std::uint32_t image_base;
  // Rows spell out std::uint64_t because a plain int would narrow, which the variant's converting
  // constructor rejects; a string literal selects the refusal.
  std::variant<std::uint64_t, std::string> outcome;  // the value read, or the refusal
};

// GoogleTest finds this by argument-dependent lookup and shows the row's name instead of its raw
// contents.
void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class ReadRelocation : public testing::TestWithParam<Case> {};

TEST_P(ReadRelocation, ReadsWhatTheFieldEncodes) {
  const Case& c = GetParam();
  const auto read = read_relocation(c.image, c.offset, c.code, c.image_base);
  if (const auto* expected = std::get_if<std::uint64_t>(&c.outcome)) {
    // Must be an ASSERT: on a refusal it ends the body before *read is evaluated on the next line.
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(*read, *expected) << std::hex << "read 0x" << *read << ", expected 0x" << *expected;
  } else {
    // The streamed *read is evaluated only when the assertion fails, which is exactly when a value
    // exists.
    ASSERT_FALSE(read) << "read 0x" << std::hex << *read;
    EXPECT_EQ(read.error(), ElfError{Link{std::get<std::string>(c.outcome)}});
  }
}

// Adding a width near this offset wraps: largest_offset - 3 plus 4 bytes is 0, which would look
// like a field inside the image.
constexpr std::size_t largest_offset = std::numeric_limits<std::size_t>::max();
const Bytes deadbeef = word(0xDEADBEEF);
const Bytes doubleword{0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11};

// Code 9 on 0xFFF1F000 joins bits 16-19 (1) and bits 0-11 (0) into 0x1000, times 4 plus 0x4C000 is
// 0x50000. With base 0x4C002, field 0xFFF gives 0x3FFC + 0x4C002 = 0x4FFFE, rounded up to the
// aligned address 0x50000. Code 6 does not round: 1 * 4 + 0x4C001 stays 0x4C005.
INSTANTIATE_TEST_SUITE_P(
    Codes, ReadRelocation,
    testing::Values(
        Case{"none_reads_zero", 0, deadbeef, 0, 0x4C000, std::uint64_t{0}},
        Case{"none_reads_zero_at_any_offset", 0, deadbeef, largest_offset, 0x4C000,
             std::uint64_t{0}},
        Case{"byte", 1, deadbeef, 1, 0x4C000, std::uint64_t{0xBE}},
        Case{"byte_past_end_is_outside", 1, deadbeef, 4, 0x4C000, "relocation outside section"},
        Case{"halfword", 2, deadbeef, 2, 0x4C000, std::uint64_t{0xDEAD}},
        Case{"field20_leaves_out_the_top_bits", 3, word(0xFFFABCDE), 0, 0x4C000,
             std::uint64_t{0xABCDE}},
        Case{"word", 4, deadbeef, 0, 0x4C000, std::uint64_t{0xDEADBEEF}},
        Case{"doubleword", 5, doubleword, 0, 0x4C000, std::uint64_t{0x1122334455667788}},
        Case{"doubleword_needs_eight_bytes", 5, deadbeef, 0, 0x4C000, "relocation outside section"},
        Case{"relative_halfword_adds_the_base", 6, Bytes{0x10, 0x00, 0xAD, 0xDE}, 0, 0x4C000,
             std::uint64_t{0x4C040}},
        Case{"relative_halfword_unaligned_base", 6, Bytes{0x01, 0x00}, 0, 0x4C001,
             std::uint64_t{0x4C005}},
        Case{"field18_times_4", 7, word(0xFFFC0001), 0, 0x4C000, std::uint64_t{4}},
        Case{"field19_times_4", 8, word(0xFFF94048), 0, 0x4C000, std::uint64_t{0x50120}},
        Case{"run_joins_its_split", 9, word(0xFFF1F000), 0, 0x4C000, std::uint64_t{0x50000}},
        Case{"run_at_limit", 9, word(0xFFFFFFFF), 0, 0x4C000, std::uint64_t{0x8BFFC}},
        Case{"run_unaligned_base_rounds_up", 9, word(0x00000FFF), 0, 0x4C002,
             std::uint64_t{0x50000}},
        Case{"run_top_base_past_32_bits", 9, word(0x000F0FFF), 0, 0xFFFFFFFD,
             std::uint64_t{0x10003FFFC}},
        Case{"run_straddles_end", 9, deadbeef, 1, 0x4C000, "relocation outside section"},
        Case{"halfword_by_8", 14, Bytes{0x34, 0x12}, 0, 0x4C000, std::uint64_t{0x91A0}},
        Case{"halfword_by_16", 15, Bytes{0xFF, 0xFF}, 0, 0x4C000, std::uint64_t{0xFFFF0}},
        Case{"halfword_by_32", 16, Bytes{0x01, 0x00}, 0, 0x4C000, std::uint64_t{0x20}},
        Case{"field21_leaves_out_the_top_bits", 17, word(0x801FFFFF), 0, 0x4C000,
             std::uint64_t{0x1FFFFF}},
        Case{"field_at_largest_offset", 3, deadbeef, largest_offset - 3, 0x4C000,
             "relocation outside section"},
        Case{"code_10_rejected", 10, deadbeef, 0, 0x4C000, "unknown Zelkon relocation 10"},
        Case{"rejected_code_before_bounds", 13, Bytes{}, largest_offset, 0x4C000,
             "unknown Zelkon relocation 13"},
        Case{"largest_code_rejected", 0xFFFFFFFF, deadbeef, 0, 0x4C000,
             "unknown Zelkon relocation 4294967295"}),
    [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qorm_elf
