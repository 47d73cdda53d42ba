/*
 * Pins down which windows read_u32 and write accept at the edges of an image, and what they report
 * otherwise. Both are held to the same error, outside_section. Refusals are also tried near the
 * top of std::size_t, where offset plus length wraps to a small number, and the write tests
 * compare the whole image so that a stray change shows.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <limits>
#include <vector>

#include "qorm_elf/qorm_elf.hpp"

namespace qorm_elf {
namespace {

constexpr std::size_t largest_offset = std::numeric_limits<std::size_t>::max();
const ElfError outside_section = Link{"relocation outside section"};

TEST(ReadU32, AssemblesTheWordLittleEndian) {
  const std::array<std::uint8_t, 6> image{0xEF, 0xBE, 0xAD, 0xDE, 0x11, 0x22};
  EXPECT_EQ(read_u32(image, 0), 0xDEADBEEFU);
  EXPECT_EQ(read_u32(image, 2), 0x2211DEADU);
}

TEST(ReadU32, RefusesAWindowThatLeavesTheImage) {
  const std::array<std::uint8_t, 4> image{};
  // In a 4-byte image, offset 1 overruns by one byte and offset 4 starts at the end. Adding 4 to
  // the last two offsets wraps to 1 and 3, so a check of offset + 4 against the size would let
  // them through.
  for (const std::size_t offset :
       {std::size_t{1}, std::size_t{4}, std::size_t{5}, largest_offset - 2, largest_offset}) {
    const auto word = read_u32(image, offset);
    ASSERT_FALSE(word) << "offset " << offset;
    EXPECT_EQ(word.error(), outside_section) << "offset " << offset;
  }
  const auto empty = read_u32(std::span<const std::uint8_t>{}, 0);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), outside_section);
}

TEST(Write, ReplacesOnlyTheWindow) {
  std::vector<std::uint8_t> image{0xEF, 0xBE, 0xAD, 0xDE};
  const std::array<std::uint8_t, 2> bytes{0x34, 0x12};
  ASSERT_TRUE(write(image, 2, bytes));
  EXPECT_EQ(image, (std::vector<std::uint8_t>{0xEF, 0xBE, 0x34, 0x12}));
  // An empty write may sit exactly at the end, here offset 4 of 4; offset 5 is refused in the last
  // test even with no bytes.
  ASSERT_TRUE(write(image, 4, {}));
  EXPECT_EQ(image, (std::vector<std::uint8_t>{0xEF, 0xBE, 0x34, 0x12}));
}

// Bytes taken from the image itself, overlapping the window from before it and from after it:
// the window must end up holding them as they were before the call.
TEST(Write, CopiesBytesFromTheImageItselfAsTheyWere) {
  struct Move {
    std::size_t offset;
    std::size_t from;
    std::size_t length;
    std::vector<std::uint8_t> expected;
  };
  // A bytewise forward copy would smear 0x01 through the first window, and a backward one 0x00
  // through the second. The third writes bytes onto themselves.
  const std::vector<Move> moves{
      {1, 0, 8, {0x01, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x00}},
      {0, 1, 8, {0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x00, 0x00, 0x00}},
      {2, 2, 5, {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x00, 0x00}},
  };
  for (const Move& move : moves) {
    std::vector<std::uint8_t> image{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x00, 0x00};
    const std::span<const std::uint8_t> bytes = std::span(image).subspan(move.from, move.length);
    ASSERT_TRUE(write(image, move.offset, bytes)) << "offset " << move.offset;
    EXPECT_EQ(image, move.expected) << "offset " << move.offset << ", from " << move.from;
  }
}

TEST(Write, RefusesAWindowThatLeavesTheImageAndWritesNothing) {
  struct Attempt {
    std::size_t offset;
    std::size_t length;
  };
  // {5, 0} is empty yet starts past the end. The last two windows wrap, to ends of 1 and 2.
  for (const Attempt attempt : {Attempt{3, 2}, Attempt{0, 8}, Attempt{5, 0},
                                Attempt{largest_offset, 2}, Attempt{largest_offset - 1, 4}}) {
    std::vector<std::uint8_t> image{0xEF, 0xBE, 0xAD, 0xDE};
    const std::vector<std::uint8_t> bytes(attempt.length, 0x55);
    const auto written = write(image, attempt.offset, bytes);
    ASSERT_FALSE(written) << "offset " << attempt.offset << ", length " << attempt.length;
    EXPECT_EQ(written.error(), outside_section);
    EXPECT_EQ(image, (std::vector<std::uint8_t>{0xEF, 0xBE, 0xAD, 0xDE}));
  }
}

}  // namespace
}  // namespace qorm_elf
