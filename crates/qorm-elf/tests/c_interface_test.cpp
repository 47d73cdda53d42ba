/*
 * Exercises the C functions for their status codes, the text they leave in the caller's buffer,
 * the index of a refused table entry and the bytes they patch. Expected results are spelled out in
 * the first two tests, while the last one runs the same table through the C++ functions and
 * compares.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "qorm_elf/qorm_elf.h"
#include "qorm_elf/qorm_elf.hpp"

namespace {

// Does not occur in the message expected below, so a surviving mark means a byte that was not
// written.
constexpr char untouched = '#';

// The four spare bytes catch a write just past the stated size even when that size is the full
// QORM_ELF_MESSAGE_SIZE.
std::array<char, QORM_ELF_MESSAGE_SIZE + 4> fresh_buffer() {
  std::array<char, QORM_ELF_MESSAGE_SIZE + 4> buffer{};
  buffer.fill(untouched);
  return buffer;
}

// A message cut to every buffer size from 0 up: the longest prefix that fits with its NUL,
// and not a byte written past it.
TEST(CInterface, CutsTheMessageToEveryBufferSize) {
  for (std::size_t size = 0; size <= QORM_ELF_MESSAGE_SIZE; ++size) {
    std::array<std::uint8_t, 4> image{1, 2, 3, 4};
    auto buffer = fresh_buffer();
    // Among the longest messages the module gives: all 64 bits of the value reported.
    ASSERT_EQ(qorm_elf_apply_relocation(image.data(), image.size(), 0, 3, 0xFFFFFFFFFFFFFFFF, 0,
                                        buffer.data(), size),
              QORM_ELF_LINK);
    const std::string expected = "unrepresentable relocation type 3 value 0xffffffffffffffff";
    if (size == 0) {
      EXPECT_EQ(buffer[0], untouched);
      continue;
    }
    // One byte goes to the NUL: size 1 keeps no text, size 10 keeps "unreprese", and from size 59
    // up all 58 characters fit.
    const std::size_t kept = std::min(expected.size(), size - 1);
    EXPECT_EQ(std::string(buffer.data()), expected.substr(0, kept)) << "size " << size;
    // Index `kept` holds the NUL, so the untouched bytes start one after it.
    for (std::size_t i = kept + 1; i < buffer.size(); ++i) {
      ASSERT_EQ(buffer[i], untouched) << "size " << size << ", byte " << i;
    }
  }
}

TEST(CInterface, RefusesNullPointersThatPromiseData) {
  std::array<char, QORM_ELF_MESSAGE_SIZE> message{};
  EXPECT_EQ(qorm_elf_apply_relocation(nullptr, 4, 0, 4, 1, 0, message.data(), message.size()),
            QORM_ELF_ARGUMENT);
  EXPECT_STREQ(message.data(), "null image with a nonzero size");
  EXPECT_EQ(qorm_elf_read_relocation(nullptr, 1, 0, 1, 0, nullptr, nullptr, 0), QORM_ELF_ARGUMENT);
  std::array<std::uint8_t, 4> image{};
  // A marker no entry of this one-entry table could yield, so the later check shows that an
  // argument error leaves the index alone.
  std::size_t failed = 7;
  EXPECT_EQ(qorm_elf_apply_relocations(image.data(), image.size(), nullptr, 1, 0, &failed,
                                       message.data(), message.size()),
            QORM_ELF_ARGUMENT);
  EXPECT_STREQ(message.data(), "null relocation table with a nonzero count");
  EXPECT_EQ(failed, 7U) << "no entry was refused";
  // Null with nothing promised is an empty image or table.
  EXPECT_EQ(qorm_elf_apply_relocation(nullptr, 0, 0, 0, 1, 0, nullptr, 0), QORM_ELF_OK);
  // Code 4 needs four bytes and the empty image has none, so this is a link refusal, not an
  // argument error.
  EXPECT_EQ(qorm_elf_apply_relocation(nullptr, 0, 0, 4, 1, 0, nullptr, 0), QORM_ELF_LINK);
  EXPECT_EQ(qorm_elf_apply_relocations(nullptr, 0, nullptr, 0, 0, nullptr, nullptr, 0),
            QORM_ELF_OK);
  // A null message buffer is left alone whatever size comes with it.
  EXPECT_EQ(qorm_elf_apply_relocation(image.data(), image.size(), 9, 4, 1, 0, nullptr, 64),
            QORM_ELF_LINK);
}

TEST(CInterface, AgreesWithTheCxxInterface) {
  std::vector<std::uint8_t> c_image{0xEF, 0xBE, 0xAD, 0xDE, 0, 0, 0, 0};
  std::vector<std::uint8_t> cxx_image = c_image;
  // The first two entries apply. The third is refused because code 8 stores its value divided by
  // 4, and 2 is not a multiple of 4.
  const std::vector<qorm_elf_relocation> table{{0, 4, 1}, {4, 9, 0x50000}, {2, 8, 2}};
  std::size_t failed = 0;
  std::array<char, QORM_ELF_MESSAGE_SIZE> message{};
  ASSERT_EQ(qorm_elf_apply_relocations(c_image.data(), c_image.size(), table.data(), table.size(),
                                       0x4C000, &failed, message.data(), message.size()),
            QORM_ELF_LINK);
  const std::vector<qorm_elf::Relocation> same{{0, 4, 1}, {4, 9, 0x50000}, {2, 8, 2}};
  const auto refused = qorm_elf::apply_relocations(cxx_image, same, 0x4C000);
  ASSERT_FALSE(refused);
  EXPECT_EQ(failed, refused.error().index);
  EXPECT_EQ(message.data(), qorm_elf::message(refused.error().error));
  // Holds after a refusal too: both interfaces must leave the same bytes behind.
  EXPECT_EQ(c_image, cxx_image);

  std::uint64_t value = 0;
  // A count of 2 stops short of the refused entry.
  ASSERT_EQ(qorm_elf_apply_relocations(c_image.data(), c_image.size(), table.data(), 2, 0x4C000,
                                       nullptr, nullptr, 0),
            QORM_ELF_OK);
  ASSERT_EQ(
      qorm_elf_read_relocation(c_image.data(), c_image.size(), 4, 9, 0x4C000, &value, nullptr, 0),
      QORM_ELF_OK);
  // The distance 0x4000 was stored as 0x1000 words; reading multiplies by 4 and adds the base
  // 0x4C000 back.
  EXPECT_EQ(value, 0x50000U);
  EXPECT_STREQ(qorm_elf_version(), "0.3.0");
}

}  // namespace
