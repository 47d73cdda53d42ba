/*
 * Runs apply_relocation over a table of rows and compares either the patched bytes or the refusal,
 * with the image required to be unchanged after a refusal. The rows also fix the order of the
 * checks: an unknown code is reported whatever the offset, and an unplaceable value is reported
 * before an offset outside the image. A separate loop then tries offsets at and beyond the end for
 * the codes that refuse them as outside the section.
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

// Rows for codes 0 and 13 use this to show that the offset has no say there: code 0 still succeeds
// and code 13 is still reported as unknown.
constexpr std::size_t largest_offset = std::numeric_limits<std::size_t>::max();
// Expected when the value fits but the field does not lie within the image. Rows for code 1 expect
// the unrepresentable message instead, even when only the offset is at fault.
constexpr const char* outside = "relocation outside section";

// Lets a row state a field as a 32-bit number while the image holds it low byte first:
// word(0x0003FFFF) is FF FF 03 00.
Bytes word(std::uint32_t value) {
  return {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
          static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
}

// The four bytes all differ, so a store that lands at the wrong offset or spills into a neighbour
// changes the comparison.
const Bytes deadbeef{0xEF, 0xBE, 0xAD, 0xDE};

// The number in an unrepresentable message depends on which check failed. A value too large for a
// scaled field is reported after division: 0x100000 under code 7 shows as 0x40000. A misaligned
// one is reported undivided, as its distance from the base for code 6 (0x2) but as the address
// itself for code 9 (0x4c002). An address below the base is reported as given.
struct Case {
  const char* name;
  std::uint32_t code;
  Bytes image;
  std::size_t offset;
  // Kept at 64 bits so that rows can overshoot a field: 0x100000000 under code 4 would become 0,
  // and fit, if it were cut to 32 bits.
  std::uint64_t value;
  // Rows still write the base out despite the default, because the initializers are positional and
  // the outcome comes after it.
  std::uint32_t image_base = 0x4C000;
  // The image after the call, or the message of the refusal that leaves it untouched.
  std::variant<Bytes, std::string> outcome;
};

// Found by argument-dependent lookup, so GoogleTest prints the row's name rather than its raw
// contents.
void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class ApplyRelocation : public testing::TestWithParam<Case> {};

TEST_P(ApplyRelocation, EncodesOrRefusesLeavingTheImageUntouched) {
  const Case& c = GetParam();
  // The call patches this copy; the row keeps the original bytes for the comparison after a
  // refusal.
  Bytes image = c.image;
  const auto applied = apply_relocation(image, c.offset, c.code, c.value, c.image_base);
  // Yields null when the row holds a message, which sends it to the refusal checks.
  if (const auto* expected_image = std::get_if<Bytes>(&c.outcome)) {
    ASSERT_TRUE(applied) << applied.error();
    EXPECT_EQ(image, *expected_image);
  } else {
    ASSERT_FALSE(applied);
    // Compares the error objects, not just their rendered text.
    EXPECT_EQ(applied.error(), ElfError{Link{std::get<std::string>(c.outcome)}});
    // A refusal must come before any byte is written, so even a partial store fails here.
    EXPECT_EQ(image, c.image);
  }
}

// Code 9 stores a word distance: (0x50000 - 0x4C000) / 4 = 0x1000, whose high 4 bits go to bits
// 16-19 and low 12 to bits 0-11, turning 0xFFF0F000 into 0xFFF1F000. Its alignment check is on the
// address, so base 0x4C002 is accepted and 0x3FFE / 4 drops the remainder to give 0xFFF. Code 6
// checks the distance instead: 0x4C005 from base 0x4C001 is 4 and stores 1, while the aligned
// address 0x4C004 is refused with 0x3. For both, 0x8C000 gives 0x10000, one past the 16-bit limit.
INSTANTIATE_TEST_SUITE_P(
    Codes, ApplyRelocation,
    testing::Values(
        Case{"none_ignores_value", 0, deadbeef, 0, ~std::uint64_t{0}, 0x4C000, deadbeef},
        Case{"none_ignores_offset", 0, deadbeef, largest_offset, 0, 0x4C000, deadbeef},
        // Far past the image, where even forming the field's address would be undefined.
        Case{"none_ignores_offset_past_end", 0, deadbeef, 4096, 0, 0x4C000, deadbeef},

        Case{"byte_stores", 1, deadbeef, 1, 0x7F, 0x4C000, Bytes{0xEF, 0x7F, 0xAD, 0xDE}},
        Case{"byte_too_wide", 1, deadbeef, 0, 0x100, 0x4C000,
             "unrepresentable relocation type 1 value 0x100"},
        Case{"byte_past_end_is_unrepresentable", 1, deadbeef, 4, 1, 0x4C000,
             "unrepresentable relocation type 1 value 0x1"},
        Case{"byte_at_largest_offset", 1, deadbeef, largest_offset, 0, 0x4C000,
             "unrepresentable relocation type 1 value 0x0"},

        Case{"halfword_stores", 2, deadbeef, 2, 0x1234, 0x4C000, Bytes{0xEF, 0xBE, 0x34, 0x12}},
        Case{"halfword_straddles_end", 2, deadbeef, 3, 0x1234, 0x4C000, outside},
        Case{"halfword_too_wide", 2, deadbeef, 0, 0x10000, 0x4C000,
             "unrepresentable relocation type 2 value 0x10000"},
        Case{"halfword_value_checked_before_bounds", 2, deadbeef, 3, 0x10000, 0x4C000,
             "unrepresentable relocation type 2 value 0x10000"},
        // The largest value fits: only the offset is at fault.
        Case{"halfword_limit_straddles_end", 2, deadbeef, 3, 0xFFFF, 0x4C000, outside},

        Case{"field20_keeps_top_bits", 3, word(0x12345678), 0, 0xFFFFF, 0x4C000, word(0x123FFFFF)},
        Case{"field20_fills_low_bits", 3, word(0xFFF00000), 0, 0xABCDE, 0x4C000, word(0xFFFABCDE)},
        Case{"field20_too_wide", 3, deadbeef, 0, 0x100000, 0x4C000,
             "unrepresentable relocation type 3 value 0x100000"},
        Case{"field20_value_checked_before_bounds", 3, deadbeef, 8, 0x100000, 0x4C000,
             "unrepresentable relocation type 3 value 0x100000"},
        Case{"field20_straddles_end", 3, deadbeef, 1, 0xFFFFF, 0x4C000, outside},

        Case{"word_stores", 4, deadbeef, 0, 0xFFFFFFFF, 0x4C000, word(0xFFFFFFFF)},
        Case{"word_too_wide", 4, deadbeef, 0, 0x100000000, 0x4C000,
             "unrepresentable relocation type 4 value 0x100000000"},

        Case{"doubleword_stores", 5, Bytes(8, 0), 0, 0x1122334455667788, 0x4C000,
             Bytes{0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11}},
        Case{"doubleword_needs_eight_bytes", 5, deadbeef, 0, 0x1122334455667788, 0x4C000, outside},

        Case{"relative_halfword_stores", 6, deadbeef, 0, 0x4C040, 0x4C000,
             Bytes{0x10, 0x00, 0xAD, 0xDE}},
        Case{"relative_halfword_at_limit", 6, deadbeef, 0, 0x8BFFC, 0x4C000,
             Bytes{0xFF, 0xFF, 0xAD, 0xDE}},
        Case{"relative_halfword_misaligned_reports_distance", 6, deadbeef, 0, 0x4C002, 0x4C000,
             "unrepresentable relocation type 6 value 0x2"},
        Case{"relative_halfword_below_base", 6, deadbeef, 0, 0x4BFFC, 0x4C000,
             "unrepresentable relocation type 6 value 0x4bffc"},
        Case{"relative_halfword_past_limit", 6, deadbeef, 0, 0x8C000, 0x4C000,
             "unrepresentable relocation type 6 value 0x10000"},
        Case{"relative_halfword_aligns_distance_not_address", 6, deadbeef, 0, 0x4C005, 0x4C001,
             Bytes{0x01, 0x00, 0xAD, 0xDE}},
        Case{"relative_halfword_unaligned_distance", 6, deadbeef, 0, 0x4C004, 0x4C001,
             "unrepresentable relocation type 6 value 0x3"},

        Case{"field18_keeps_top_bits", 7, word(0xFFFFFFFF), 0, 4, 0x4C000, word(0xFFFC0001)},
        Case{"field18_at_limit", 7, word(0), 0, 0xFFFFC, 0x4C000, word(0x0003FFFF)},
        Case{"field18_too_wide_reports_quotient", 7, deadbeef, 0, 0x100000, 0x4C000,
             "unrepresentable relocation type 7 value 0x40000"},
        Case{"field18_misaligned", 7, deadbeef, 0, 2, 0x4C000,
             "unrepresentable relocation type 7 value 0x2"},

        Case{"field19_keeps_top_bits", 8, word(0xFFF80000), 0, 0x50120, 0x4C000, word(0xFFF94048)},
        Case{"field19_at_limit", 8, word(0), 0, 0x1FFFFC, 0x4C000, word(0x0007FFFF)},
        Case{"field19_too_wide_reports_quotient", 8, deadbeef, 0, 0x200000, 0x4C000,
             "unrepresentable relocation type 8 value 0x80000"},

        Case{"run_splits_word_offset", 9, word(0xFFF0F000), 0, 0x50000, 0x4C000, word(0xFFF1F000)},
        Case{"run_at_limit", 9, word(0xFFFFFFFF), 0, 0x8BFFC, 0x4C000, word(0xFFFFFFFF)},
        Case{"run_at_limit_on_zero", 9, word(0), 0, 0x8BFFC, 0x4C000, word(0x000F0FFF)},
        Case{"run_keeps_bits_12_to_15_and_20_up", 9, word(0xFFFFFFFF), 0, 0x4C000, 0x4C000,
             word(0xFFF0F000)},
        Case{"run_past_limit", 9, deadbeef, 0, 0x8C000, 0x4C000,
             "unrepresentable relocation type 9 value 0x10000"},
        Case{"run_misaligned_reports_address", 9, deadbeef, 0, 0x4C002, 0x4C000,
             "unrepresentable relocation type 9 value 0x4c002"},
        Case{"run_below_base", 9, deadbeef, 0, 0x4BFFC, 0x4C000,
             "unrepresentable relocation type 9 value 0x4bffc"},
        Case{"run_straddles_end", 9, deadbeef, 1, 0x50000, 0x4C000, outside},
        Case{"run_aligns_address_not_distance", 9, word(0), 0, 0x50000, 0x4C002, word(0x00000FFF)},
        Case{"run_measures_from_base_past_32_bits", 9, word(0), 0, 0x10003FFF8, 0xFFFFFFFC,
             word(0x000F0FFF)},

        Case{"halfword_by_8_stores", 14, deadbeef, 0, 0x91A0, 0x4C000,
             Bytes{0x34, 0x12, 0xAD, 0xDE}},
        Case{"halfword_by_8_misaligned", 14, deadbeef, 0, 4, 0x4C000,
             "unrepresentable relocation type 14 value 0x4"},
        Case{"halfword_by_8_too_wide", 14, deadbeef, 0, 0x80000, 0x4C000,
             "unrepresentable relocation type 14 value 0x10000"},
        Case{"halfword_by_16_at_limit", 15, deadbeef, 0, 0xFFFF0, 0x4C000,
             Bytes{0xFF, 0xFF, 0xAD, 0xDE}},
        Case{"halfword_by_16_too_wide", 15, deadbeef, 0, 0x100000, 0x4C000,
             "unrepresentable relocation type 15 value 0x10000"},
        Case{"halfword_by_32_stores", 16, deadbeef, 0, 0x20, 0x4C000,
             Bytes{0x01, 0x00, 0xAD, 0xDE}},
        Case{"halfword_by_32_misaligned", 16, deadbeef, 0, 0x10, 0x4C000,
             "unrepresentable relocation type 16 value 0x10"},
        Case{"halfword_by_32_too_wide", 16, deadbeef, 0, 0x200000, 0x4C000,
             "unrepresentable relocation type 16 value 0x10000"},

        Case{"field21_keeps_top_bits", 17, word(0x80000000), 0, 0x1FFFFF, 0x4C000,
             word(0x801FFFFF)},
        Case{"field21_too_wide", 17, deadbeef, 0, 0x200000, 0x4C000,
             "unrepresentable relocation type 17 value 0x200000"},

        Case{"code_10_rejected", 10, deadbeef, 0, 0, 0x4C000, "unknown Zelkon relocation 10"},
        Case{"code_11_rejected", 11, deadbeef, 0, 0, 0x4C000, "unknown Zelkon relocation 11"},
        Case{"code_12_rejected", 12, deadbeef, 0, 0, 0x4C000, "unknown Zelkon relocation 12"},
        Case{"code_13_rejected", 13, deadbeef, largest_offset, 0, 0x4C000,
             "unknown Zelkon relocation 13"},
        Case{"code_18_rejected", 18, deadbeef, 0, 0, 0x4C000, "unknown Zelkon relocation 18"},
        Case{"largest_code_rejected", 0xFFFFFFFF, deadbeef, 0, 0, 0x4C000,
             "unknown Zelkon relocation 4294967295"}),
    [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// Offsets at and past the end, and near the largest offset where a careless offset + width
// would wrap, must all be refused without a byte written.
TEST(ApplyRelocationBounds, RefusesEveryFieldThatLeavesTheImage) {
  // Code 0 is left out because it accepts any offset, and code 1 because its refusal past the end
  // carries the other message.
  for (const std::uint32_t code : {2U, 3U, 4U, 5U, 6U, 7U, 8U, 9U, 14U, 15U, 16U, 17U}) {
    // The image has 4 bytes, so 4 is the first offset past it. The last three offsets wrap to
    // exactly 0 when a width of 2, 4 or 8 is added.
    for (const std::size_t offset : {std::size_t{4}, std::size_t{5}, largest_offset,
                                     largest_offset - 1, largest_offset - 3, largest_offset - 7}) {
      // A fresh copy for each pair keeps a stray write by one call from being blamed on the next.
      Bytes image = deadbeef;
      // Value 0 with base 0 is aligned, in range and not below the base for each of these codes,
      // so only the offset can cause the refusal.
      const auto applied = apply_relocation(image, offset, code, 0, 0);
      // Ends the whole test at the first accepted pair, so the message has to name the code and
      // offset.
      ASSERT_FALSE(applied) << "code " << code << ", offset " << offset;
      EXPECT_EQ(applied.error(), ElfError{Link{outside}})
          << "code " << code << ", offset " << offset;
      EXPECT_EQ(image, deadbeef) << "code " << code << ", offset " << offset;
    }
  }
}

}  // namespace
}  // namespace qorm_elf
