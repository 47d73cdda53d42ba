/*
 * Checks a few hand-worked patches through apply_relocation, with tests registered at run time
 * instead of by the TEST macros. main lists plain functions in a table, and each registered test
 * wraps one in a CheckRunner whose body calls it. The functions do their checking through
 * expect_patched.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <source_location>
#include <span>
#include <string>
#include <vector>

#include "qorm_elf/qorm_elf.hpp"

namespace tests {
namespace {

constexpr std::uint32_t image_base = 0x4C000;

std::vector<std::uint8_t> image_holding(std::uint32_t word) {
  return {static_cast<std::uint8_t>(word), static_cast<std::uint8_t>(word >> 8),
          static_cast<std::uint8_t>(word >> 16), static_cast<std::uint8_t>(word >> 24)};
}

std::string hex(std::uint32_t word) {
  // Room for "0x", eight hex digits and the terminating null.
  std::array<char, 11> text{};
  std::snprintf(text.data(), text.size(), "0x%08X", word);
  return text.data();
}

// Patches a fresh image holding `initial` and checks the bits of the result under `mask`.
void expect_patched(std::uint32_t initial, std::uint32_t relocation, std::uint64_t value,
                    std::uint32_t mask, std::uint32_t expected) {
  std::vector<std::uint8_t> image = image_holding(initial);
  const auto applied = qorm_elf::apply_relocation(image, 0, relocation, value, image_base);
  ASSERT_TRUE(applied) << "relocation " << relocation << " failed: " << applied.error();
  // Also guards the copy below, which writes into an array of exactly 4 bytes.
  ASSERT_EQ(image.size(), 4U) << "the image changed length";
  std::array<std::uint8_t, 4> bytes{};
  std::ranges::copy(image, bytes.begin());
  // Each byte is widened before its shift, since a bare one would promote to signed int. The mask
  // then limits the check to the field: 0xFFF94048 under 0x7FFFF is 0x14048.
  const std::uint32_t actual =
      (static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
       static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24) &
      mask;
  ASSERT_EQ(actual, expected) << "relocation " << relocation << ": actual " << hex(actual)
                              << ", expected " << hex(expected);
}

}  // namespace

void applies_zelkon_fields() {
  // A 20-bit field keeps the word's top 12 bits.
  expect_patched(0xFFF00000, 3, 0xABCDE, 0xFFFFFFFF, 0xFFFABCDE);
  // A failed ASSERT returns only from expect_patched, so without this line the next patch would
  // still run.
  if (testing::Test::HasFatalFailure()) return;
  // A word-scaled 19-bit field holds the value divided by 4.
  expect_patched(0xFFF80000, 8, 0x50120, 0x7FFFF, 0x14048);
}

void run_relocation_is_image_relative() {
  // (0x50000 - 0x4C000) / 4 = 0x1000: its high 4 bits land in bits 16-19, its low 12 in 0-11.
  expect_patched(0xFFF0F000, 9, 0x50000, 0xF0FFF, 0x10000);
}

struct Check {
  const char* name;
  void (*body)();
  std::source_location location;
};

}  // namespace tests

namespace {

class CheckRunner : public testing::Test {
 public:
  explicit CheckRunner(void (*body)()) : body_(body) {}
  void TestBody() override { body_(); }

 private:
  void (*body_)();
};

}  // namespace

int main(int argc, char** argv) {
  // Each source_location::current() is written in its own entry, so a test is reported at its line
  // in this table.
  const std::array checks{
      tests::Check{.name = "applies_zelkon_fields",
                   .body = &tests::applies_zelkon_fields,
                   .location = std::source_location::current()},
      tests::Check{.name = "run_relocation_is_image_relative",
                   .body = &tests::run_relocation_is_image_relative,
                   .location = std::source_location::current()},
  };
  for (const tests::Check& check : checks) {
    // Registration has to precede RUN_ALL_TESTS. The factory copies the function pointer, and
    // GoogleTest deletes the fixture it returns.
    testing::RegisterTest(
        "tests", check.name, nullptr, nullptr, check.location.file_name(),
        static_cast<int>(check.location.line()),
        [body = check.body]() -> testing::Test* { return new CheckRunner(body); });
  }
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
