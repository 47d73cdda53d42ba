#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "model/differential.hpp"

namespace {

using reference::differences;
using reference::Layout;

// Counts disagreements with the model over a sweep and keeps the first few to show.
class Disagreements {
 public:
  // Records one call, by the differences the harness found in it.
  void add(std::string difference) {
    ++calls_;
    if (difference.empty()) return;
    if (examples_.size() < 5) examples_.push_back(std::move(difference));
    ++count_;
  }
  [[nodiscard]] std::uint64_t calls() const { return calls_; }
  [[nodiscard]] testing::AssertionResult none() const {
    if (count_ == 0) return testing::AssertionSuccess();
    auto failure = testing::AssertionFailure() << count_ << " of " << calls_ << " calls disagree:";
    for (const std::string& example : examples_) failure << "\n  " << example;
    return failure;
  }

 private:
  std::uint64_t count_ = 0;
  std::uint64_t calls_ = 0;
  std::vector<std::string> examples_;
};

using Image = std::array<std::uint8_t, 8>;

// All zeros, all ones and a mixed pattern, so that a stray bit shows whichever way it flips.
constexpr std::array<Image, 3> starting_images{{
    {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
    {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
    {0x3C, 0x5A, 0xC3, 0xA5, 0x96, 0x69, 0x0F, 0xF0},
}};

constexpr std::uint64_t largest_value = std::numeric_limits<std::uint64_t>::max();

struct Range {
  std::uint64_t first;
  std::uint64_t last;  // inclusive
};

struct Domain {
  const char* name;
  std::uint32_t code;
  std::uint32_t image_base;
  std::vector<Range> values;
};

void PrintTo(const Domain& domain, std::ostream* out) { *out << domain.name; }

// Every value of the field's domain and a margin past each end, with the base the code is
// measured from where it has one.
const std::vector<Domain> domains{
    {"none", 0, 0x4C000, {{0, 0xFFFF}, {largest_value - 0xFF, largest_value}}},
    {"byte", 1, 0x4C000, {{0, 0x1FF}, {largest_value - 0xFF, largest_value}}},
    {"halfword", 2, 0x4C000, {{0, 0x1FFFF}}},
    {"field20", 3, 0x4C000, {{0, (1U << 20) + 0xFFF}}},
    {"word_low", 4, 0x4C000, {{0, 0xFFFFF}}},
    {"word_top", 4, 0x4C000, {{0xFFF00000, 0x1000FFFFF}}},
    {"doubleword", 5, 0x4C000, {{0, 0xFFFF}, {largest_value - 0xFFFF, largest_value}}},
    {"relative_halfword", 6, 0x4C000, {{0x4B000, 0x4C000 + 0x40000 + 0xFFF}}},
    {"relative_halfword_zero_base", 6, 0, {{0, 0x40FFF}}},
    {"relative_halfword_unaligned_base", 6, 0x4C001, {{0x4B000, 0x4C001 + 0x40000 + 0xFFF}}},
    {"relative_halfword_top_base", 6, 0xFFFFFFFC, {{0xFFFFF000, 0xFFFFFFFCULL + 0x40FFF}}},
    {"field18", 7, 0x4C000, {{0, (1U << 20) + 0xFFF}}},
    {"field19", 8, 0x4C000, {{0, (1U << 21) + 0xFFF}}},
    {"run", 9, 0x4C000, {{0x4B000, 0x4C000 + 0x40000 + 0xFFF}}},
    {"run_zero_base", 9, 0, {{0, 0x40FFF}}},
    {"run_unaligned_base", 9, 0x4C002, {{0x4B000, 0x4C002 + 0x40000 + 0xFFF}}},
    {"run_top_base", 9, 0xFFFFFFFC, {{0xFFFFF000, 0xFFFFFFFCULL + 0x40FFF}}},
    {"halfword_by_8", 14, 0x4C000, {{0, (0x10000U << 3) + (0x100U << 3)}}},
    {"halfword_by_16", 15, 0x4C000, {{0, (0x10000U << 4) + (0x100U << 4)}}},
    {"halfword_by_32", 16, 0x4C000, {{0, (0x10000U << 5) + (0x100U << 5)}}},
    {"field21", 17, 0x4C000, {{0, (1U << 21) + 0xFFF}}},
};

// Values at the far ends of the 64-bit range, where a check done in 32 bits would pass.
constexpr std::array<std::uint64_t, 10> far_values{
    0xFFFFFFFF,         0x100000000,       0x100000004,       0x10004C000,       0x7FFFFFFFFFFFFFFC,
    0x8000000000000000, largest_value - 7, largest_value - 3, largest_value - 1, largest_value};

class FieldDomain : public testing::TestWithParam<Domain> {};

TEST_P(FieldDomain, AgreesWithTheModelOnEveryValue) {
  const Domain& domain = GetParam();
  Disagreements disagreements;
  for (const Image& image : starting_images) {
    const auto check = [&](std::uint64_t value) {
      disagreements.add(
          differences(image, 0, domain.code, value, domain.image_base, Layout::guarded));
    };
    for (const Range range : domain.values) {
      for (std::uint64_t value = range.first;; ++value) {
        check(value);
        if (value == range.last) break;
      }
    }
    for (const std::uint64_t value : far_values) check(value);
  }
  EXPECT_TRUE(disagreements.none());
  RecordProperty("calls", std::to_string(disagreements.calls()));
}

INSTANTIATE_TEST_SUITE_P(Codes, FieldDomain, testing::ValuesIn(domains),
                         [](const testing::TestParamInfo<Domain>& info) {
                           return std::string(info.param.name);
                         });

constexpr std::array<std::uint32_t, 23> every_code_and_beyond{
    0,  1,  2,  3,  4,  5,  6,  7,  8,  9,          10,        11,
    12, 13, 14, 15, 16, 17, 18, 19, 20, 0x80000000, 0xFFFFFFFF};

// Every offset in and just past images of 0 to 16 bytes, and the offsets where a bounds check
// that adds the width would wrap, for every code, in a heap block of the image's own size
// and inside guard bytes.
TEST(Offsets, AgreeWithTheModelForEveryCodeAndImageSize) {
  constexpr std::size_t largest_offset = std::numeric_limits<std::size_t>::max();
  constexpr std::array<std::uint64_t, 6> values{0, 1, 0xFF, 0x4C0FF, 0x4C100, largest_value};
  Disagreements disagreements;
  for (std::size_t size = 0; size <= 16; ++size) {
    std::vector<std::uint8_t> image;
    for (std::size_t i = 0; i < size; ++i) image.push_back(static_cast<std::uint8_t>(i * 37 + 11));
    std::vector<std::size_t> offsets;
    for (std::size_t offset = 0; offset <= size + 8; ++offset) offsets.push_back(offset);
    for (std::size_t k = 0; k <= 8; ++k) offsets.push_back(largest_offset - k);
    for (const std::size_t offset : offsets) {
      for (const std::uint32_t code : every_code_and_beyond) {
        for (const std::uint64_t value : values) {
          for (const Layout layout : {Layout::exact, Layout::guarded}) {
            disagreements.add(differences(image, offset, code, value, 0x4C000, layout));
          }
        }
      }
    }
  }
  EXPECT_TRUE(disagreements.none());
  RecordProperty("calls", std::to_string(disagreements.calls()));
}

}  // namespace
