/*
 * Checks describe_code from independent sides: against a hand-written table of named codes,
 * against the bytes that apply_relocation really changes, and against the reference model's list
 * of what is refused. Two parameterized suites run one case per table row and one per code the
 * model accepts, so a failure names its code. Plain tests cover the refused codes and the use of a
 * Code where a number is expected. Each test builds its own images, so none depends on another's
 * order.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "model/reference_model.hpp"
#include "qorm_elf/qorm_elf.hpp"

namespace qorm_elf {
namespace {

// Every named code and what it is, as docs/library.md's table states it.
struct Named {
  Code code;
  std::uint32_t number;
  std::string_view name;
  std::size_t bytes;
  // Bits of the field counted from its offset, lowest byte first: bit 16 is the lowest bit of the
  // third byte.
  std::uint64_t mask;
  std::uint64_t scale;
  bool image_relative;
  // Quantity bits from split_at upwards are stored split_gap places higher. For run, bit 12 lands
  // at bit 16, which is why its mask 0x000F0FFF skips bits 12 to 15. Both are 0 for an unsplit
  // field.
  unsigned split_at;
  unsigned split_gap;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Named;
// without it a failing case would print the struct as raw bytes.
void PrintTo(const Named& named, std::ostream* out) { *out << named.name; }

const auto named_codes = std::to_array<Named>({
    {Code::none, 0, "none", 0, 0, 1, false, 0, 0},
    {Code::byte, 1, "byte", 1, 0xFF, 1, false, 0, 0},
    {Code::halfword, 2, "halfword", 2, 0xFFFF, 1, false, 0, 0},
    {Code::field20, 3, "field20", 4, 0xFFFFF, 1, false, 0, 0},
    {Code::word, 4, "word", 4, 0xFFFFFFFF, 1, false, 0, 0},
    {Code::doubleword, 5, "doubleword", 8, 0xFFFFFFFFFFFFFFFF, 1, false, 0, 0},
    {Code::relative_halfword, 6, "relative_halfword", 2, 0xFFFF, 4, true, 0, 0},
    {Code::field18_by_4, 7, "field18_by_4", 4, 0x3FFFF, 4, false, 0, 0},
    {Code::field19_by_4, 8, "field19_by_4", 4, 0x7FFFF, 4, false, 0, 0},
    {Code::run, 9, "run", 4, 0x000F0FFF, 4, true, 12, 4},
    {Code::halfword_by_8, 14, "halfword_by_8", 2, 0xFFFF, 8, false, 0, 0},
    {Code::halfword_by_16, 15, "halfword_by_16", 2, 0xFFFF, 16, false, 0, 0},
    {Code::halfword_by_32, 16, "halfword_by_32", 2, 0xFFFF, 32, false, 0, 0},
    {Code::field21, 17, "field21", 4, 0x1FFFFF, 1, false, 0, 0},
});

class NamedCode : public testing::TestWithParam<Named> {};

TEST_P(NamedCode, IsDescribedAsTheTableStatesIt) {
  const Named& named = GetParam();
  // The number is written out beside the enumerator, so renumbering the enum fails here even if
  // describe_code follows the change.
  EXPECT_EQ(std::to_underlying(named.code), named.number);
  const CodeFacts facts = describe_code(named.code);
  EXPECT_TRUE(facts.accepted);
  EXPECT_EQ(facts.name, named.name);
  EXPECT_EQ(facts.bytes, named.bytes);
  EXPECT_EQ(facts.mask, named.mask) << std::hex << facts.mask;
  EXPECT_EQ(facts.scale, named.scale);
  EXPECT_EQ(facts.image_relative, named.image_relative);
  EXPECT_EQ(facts.split_at, named.split_at);
  EXPECT_EQ(facts.split_gap, named.split_gap);
}

// What describe_code says, held against what the code does: the value at the origin (the
// image base when image-relative, else 0) clears exactly the mask's bits of an image of all
// ones, which must be `bytes` long at least; a scale's multiple is accepted and half of it is
// not; a split quantity's bit at `split_at` lands `split_gap` bits higher.
class AcceptedCode : public testing::TestWithParam<std::uint32_t> {};

TEST_P(AcceptedCode, IsDescribedAsItWrites) {
  const std::uint32_t code = GetParam();
  // Not zero, so that a wrong image_relative shows: an image-relative code refuses origin 0, which
  // lies below this base.
  constexpr std::uint32_t base = 0x4C000;
  const CodeFacts facts = describe_code(code);
  const std::uint64_t origin = facts.image_relative ? base : 0;
  std::vector<std::uint8_t> image(8, 0xFF);
  ASSERT_TRUE(apply_relocation(image, 0, code, origin, base));
  std::uint64_t cleared = 0;
  for (std::size_t i = 0; i < image.size(); ++i) {
    // The complement turns cleared bits into ones. It is computed as an int, so the cast back to a
    // byte is needed to drop the high ones that would spill into later bytes.
    cleared |= std::uint64_t{static_cast<std::uint8_t>(~image[i])} << (8 * i);
  }
  EXPECT_EQ(cleared, facts.mask) << std::hex << cleared;
  // Code 0 takes no bytes, and bytes - 1 would wrap to an enormous vector size.
  if (facts.bytes > 0) {
    std::vector<std::uint8_t> short_image(facts.bytes - 1);
    std::vector<std::uint8_t> just_enough(facts.bytes);
    EXPECT_FALSE(apply_relocation(short_image, 0, code, origin, base));
    EXPECT_TRUE(apply_relocation(just_enough, 0, code, origin, base));
  }
  EXPECT_TRUE(apply_relocation(image, 0, code, origin + facts.scale, base));
  // With scale 1, half rounds down to 0 and gives the origin itself, which is accepted.
  if (facts.scale > 1) {
    EXPECT_FALSE(apply_relocation(image, 0, code, origin + (facts.scale / 2), base));
  }
  if (facts.split_gap != 0) {
    std::vector<std::uint8_t> zeros(8, 0);
    // For run this is 1 << 12; times scale 4 it is 0x4000 above the origin. The bit moves to 16,
    // so byte 2 must read 1.
    const std::uint64_t quantity = std::uint64_t{1} << facts.split_at;
    ASSERT_TRUE(apply_relocation(zeros, 0, code, origin + (quantity * facts.scale), base));
    const std::uint64_t moved_bit = facts.split_at + facts.split_gap;
    EXPECT_EQ(zeros[moved_bit / 8], 1U << (moved_bit % 8));
  }
}

INSTANTIATE_TEST_SUITE_P(Codes, NamedCode, testing::ValuesIn(named_codes),
                         [](const testing::TestParamInfo<Named>& info) {
                           // GoogleTest allows only letters, digits and underscores here, and no
                           // duplicates.
                           return std::string(info.param.name);
                         });
INSTANTIATE_TEST_SUITE_P(Codes, AcceptedCode, testing::ValuesIn(reference::accepted_codes),
                         [](const testing::TestParamInfo<std::uint32_t>& info) {
                           return reference::facts(info.param).name;
                         });

// Every code up to a few past the last accepted one that the model refuses, and two far beyond.
std::vector<std::uint32_t> rejected_codes() {
  std::vector<std::uint32_t> codes{0x80000000U, 0xFFFFFFFFU};
  // Relies on the last accepted code being the largest.
  for (std::uint32_t code = 0; code <= reference::accepted_codes.back() + 3; ++code) {
    if (!reference::facts(code).accepted) codes.push_back(code);
  }
  return codes;
}

TEST(RejectedCode, IsDescribedAsNothing) {
  for (const std::uint32_t code : rejected_codes()) {
    const CodeFacts facts = describe_code(code);
    EXPECT_FALSE(facts.accepted) << "code " << code;
    EXPECT_TRUE(facts.name.empty()) << "code " << code;
    // Scale must be 0 too, unlike the 1 that an accepted unscaled code reports.
    EXPECT_EQ(facts.bytes + facts.mask + facts.scale + facts.split_at + facts.split_gap, 0U);
    EXPECT_FALSE(facts.image_relative);
  }
}

// A named code goes wherever a number does: into a table, a call and a comparison.
TEST(NamedCode, TakesThePlaceOfItsNumber) {
  std::vector<std::uint8_t> by_name(8, 0);
  std::vector<std::uint8_t> by_number(8, 0);
  const std::vector<Relocation> named_table{{.offset = 0, .code = Code::word, .value = 0xDEADBEEF},
                                            {.offset = 4, .code = Code::run, .value = 0x50000}};
  const std::vector<Relocation> numbered_table{{0, 4, 0xDEADBEEF}, {4, 9, 0x50000}};
  ASSERT_TRUE(apply_relocations(by_name, named_table, 0x4C000));
  ASSERT_TRUE(apply_relocations(by_number, numbered_table, 0x4C000));
  EXPECT_EQ(by_name, by_number);
  // Holds only if the read succeeds: an expected carrying an error never equals a plain value.
  EXPECT_EQ(read_relocation(by_name, 4, Code::run, 0x4C000), 0x50000U);
  EXPECT_TRUE(named_table[1].code == Code::run);
  EXPECT_TRUE(named_table[1].code == 9U);
  EXPECT_FALSE(numbered_table[0].code == Code::run);
  const std::uint32_t number = named_table[1].code;
  EXPECT_EQ(number, 9U);
}

}  // namespace
}  // namespace qorm_elf
