#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "model/differential.hpp"
#include "model/placeable.hpp"
#include "model/reference_model.hpp"
#include "qorm_elf/qorm_elf.hpp"

namespace {

using reference::accepted_codes;
using reference::batch_differences;
using reference::differences;
using reference::Layout;
using reference::read_differences;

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

// QORM_ELF_SWEEP_STRIDE=N (the sanitizer presets set it) takes every Nth value of a range and
// still every value near its ends and near a power of two, where fields and their checks end;
// unset, or not a whole number above 1, every value is taken.
std::uint64_t sweep_stride() {
  const char* text = std::getenv("QORM_ELF_SWEEP_STRIDE");
  std::uint64_t stride = 0;
  if (text == nullptr) return 1;
  const char* end = text + std::strlen(text);
  const auto [stop, error] = std::from_chars(text, end, stride);
  return error == std::errc{} && stop == end && stride > 1 ? stride : 1;
}

bool near_an_edge(std::uint64_t value, const Range range) {
  constexpr std::uint64_t margin = 64;
  const std::uint64_t power = std::bit_floor(value);
  return value - range.first <= margin || range.last - value <= margin || value - power <= margin ||
         (power <= largest_value / 2 && 2 * power - value <= margin);
}

// Calls `check` with every value of the domain's ranges (or the sample above), then with the
// far values.
template <typename Check>
void for_each_value(const Domain& domain, const Check& check) {
  static const std::uint64_t stride = sweep_stride();
  for (const Range range : domain.values) {
    for (std::uint64_t value = range.first;; ++value) {
      if (stride == 1 || (value - range.first) % stride == 0 || near_an_edge(value, range)) {
        check(value);
      }
      if (value == range.last) break;
    }
  }
  for (const std::uint64_t value : far_values) check(value);
}

class FieldDomain : public testing::TestWithParam<Domain> {};

TEST_P(FieldDomain, AgreesWithTheModelOnEveryValue) {
  const Domain& domain = GetParam();
  Disagreements disagreements;
  for (const Image& image : starting_images) {
    const auto check = [&](std::uint64_t value) {
      disagreements.add(
          differences(image, 0, domain.code, value, domain.image_base, Layout::guarded));
    };
    for_each_value(domain, check);
  }
  EXPECT_TRUE(disagreements.none());
  RecordProperty("calls", std::to_string(disagreements.calls()));
}

// Every value of the domain written with apply_relocation, then read back: the read must agree
// with the model, be a value that puts back the same bytes, never exceed the value written,
// and equal it whenever it is the only value that encodes those bits.
TEST_P(FieldDomain, ReadsBackEveryValueWritten) {
  const Domain& domain = GetParam();
  const bool one_value_per_encoding =
      domain.code != 0 && (domain.code != 9 || domain.image_base % 4 == 0);
  Disagreements disagreements;
  std::uint64_t written = 0;
  const auto check = [&](std::uint64_t value) {
    Image image = starting_images[2];
    if (!qorm_elf::apply_relocation(image, 0, domain.code, value, domain.image_base)) return;
    ++written;
    std::string found = read_differences(image, 0, domain.code, domain.image_base, Layout::guarded);
    const auto read = qorm_elf::read_relocation(image, 0, domain.code, domain.image_base);
    if (read && (*read > value || (one_value_per_encoding && *read != value))) {
      std::ostringstream out;
      out << std::hex << "value 0x" << value << " read back as 0x" << *read;
      found += out.str();
    }
    disagreements.add(std::move(found));
  };
  for_each_value(domain, check);
  EXPECT_TRUE(disagreements.none());
  EXPECT_GT(written, 0U);
  RecordProperty("values_read_back", std::to_string(written));
}

INSTANTIATE_TEST_SUITE_P(Codes, FieldDomain, testing::ValuesIn(domains),
                         [](const testing::TestParamInfo<Domain>& info) {
                           return std::string(info.param.name);
                         });

// Every code up to a few past the last accepted one, and two far beyond.
const std::vector<std::uint32_t> every_code_and_beyond = [] {
  std::vector<std::uint32_t> codes;
  for (std::uint32_t code = 0; code <= reference::accepted_codes.back() + 3; ++code) {
    codes.push_back(code);
  }
  codes.insert(codes.end(), {0x80000000, 0xFFFFFFFF});
  return codes;
}();

std::vector<std::uint8_t> patterned_image(std::size_t size) {
  std::vector<std::uint8_t> image;
  image.reserve(size);
  for (std::size_t i = 0; i < size; ++i) image.push_back(static_cast<std::uint8_t>((i * 37) + 11));
  return image;
}

// Every offset in and just past an image of `size` bytes, and the offsets where a bounds check
// that adds the width would wrap.
std::vector<std::size_t> offsets_around_the_end(std::size_t size) {
  constexpr std::size_t largest_offset = std::numeric_limits<std::size_t>::max();
  std::vector<std::size_t> offsets;
  for (std::size_t offset = 0; offset <= size + 8; ++offset) offsets.push_back(offset);
  for (std::size_t k = 0; k <= 8; ++k) offsets.push_back(largest_offset - k);
  return offsets;
}

// Every offset in and just past images of 0 to 16 bytes, and the offsets where a bounds check
// that adds the width would wrap, for every code, in a heap block of the image's own size
// and inside guard bytes.
TEST(Offsets, AgreeWithTheModelForEveryCodeAndImageSize) {
  constexpr std::array<std::uint64_t, 6> values{0, 1, 0xFF, 0x4C0FF, 0x4C100, largest_value};
  Disagreements disagreements;
  for (std::size_t size = 0; size <= 16; ++size) {
    const std::vector<std::uint8_t> image = patterned_image(size);
    for (const std::size_t offset : offsets_around_the_end(size)) {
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

// A value the code can usually place, now and then one it cannot.
std::uint64_t draw_value(std::uint32_t code, std::uint32_t image_base, std::mt19937_64& random) {
  const std::uint64_t bits = random();
  if (bits % 16 == 0) return bits >> (bits % 64);  // anything, most of it refused
  return reference::placeable_value(code, bits, image_base);
}

// Random tables over small images, crowded so that fields overlap and repeat offsets, with
// a few entries refused for a value, a code or an offset past the end.
TEST(Tables, AgreeWithTheModelsFoldOfTheSingleCall) {
  constexpr std::array<std::uint32_t, 4> bases{0, 0x4C000, 0x4C002, 0xFFFFFFFC};
  std::mt19937_64 random(20261215);
  Disagreements disagreements;
  std::uint64_t refused_tables = 0;
  for (int round = 0; round < 400000; ++round) {
    const std::size_t size = random() % 33;
    std::vector<std::uint8_t> image(size);
    for (std::uint8_t& byte : image) byte = static_cast<std::uint8_t>(random());
    const std::uint32_t image_base = bases[random() % bases.size()];
    const bool rare_refusals = round % 2 == 0;
    std::vector<qorm_elf::Relocation> table(random() % 13);
    for (qorm_elf::Relocation& entry : table) {
      const std::uint64_t roll = random() % 100;
      entry.code = (roll < 3 && !rare_refusals) ? static_cast<std::uint32_t>(random() % 25)
                                                : accepted_codes[random() % accepted_codes.size()];
      entry.offset = random() % (size + 1 + (rare_refusals ? 0 : 4));
      if (entry.offset + 8 > size && rare_refusals)
        entry.offset = size >= 8 ? random() % (size - 7) : 0;
      if (roll == 99) entry.offset = std::numeric_limits<std::size_t>::max() - random() % 8;
      entry.value = draw_value(entry.code, image_base, random);
    }
    const Layout layout = round % 3 == 0 ? Layout::exact : Layout::guarded;
    const std::size_t limit = round % 5 == 0 ? random() % 3 : 20;
    disagreements.add(batch_differences(image, table, image_base, layout, limit));
    refused_tables += qorm_elf::check_relocations(size, table, image_base, 1).empty() ? 0 : 1;
  }
  EXPECT_TRUE(disagreements.none());
  // Both outcomes must be well represented for the sweep to mean anything.
  EXPECT_GT(refused_tables, disagreements.calls() / 5);
  EXPECT_LT(refused_tables, disagreements.calls() * 4 / 5);
  RecordProperty("tables", std::to_string(disagreements.calls()));
  RecordProperty("refused_tables", std::to_string(refused_tables));
}

// Large images take a placing loop of their own, which asks for fields ahead of time; tables
// of mostly words and of every code take one each. Only accepted entries are kept, so that
// every loop places every field; the outcome must be the single call's, entry by entry (the
// model copies the whole image for each entry, too slow for images this large).
TEST(Tables, LargeImagesAndEveryMixMatchTheSingleCall) {
  constexpr std::uint32_t image_base = 0x4C000;
  std::mt19937_64 random(20261216);
  for (const std::size_t size : {std::size_t{4096}, std::size_t{32} << 20}) {
    for (const bool mostly_words : {true, false}) {
      std::vector<qorm_elf::Relocation> table(3000);
      for (qorm_elf::Relocation& entry : table) {
        const bool word = mostly_words && random() % 16 != 0;
        if (word) {
          entry.code = random() % 2 == 0 ? 4U : 9U;
        } else {
          entry.code = accepted_codes[random() % accepted_codes.size()];
        }
        entry.offset = random() % (size - 7);
        entry.value = draw_value(entry.code, image_base, random);
      }
      std::erase_if(table, [&](const qorm_elf::Relocation& entry) {
        return !qorm_elf::check_relocations(size, std::span(&entry, 1), image_base).empty();
      });
      // Code 0 may lie anywhere, even past the end, where nothing may be asked for.
      table.push_back({size + 100, 0, 1});
      table.push_back({std::numeric_limits<std::size_t>::max(), 0, 1});
      table.push_back({size - 8, 5, 0x0123456789ABCDEF});
      ASSERT_GT(table.size(), 2000U);
      std::vector<std::uint8_t> expected(size);
      for (std::uint8_t& byte : expected) byte = static_cast<std::uint8_t>(random());
      std::vector<std::uint8_t> image = expected;
      for (const qorm_elf::Relocation& entry : table) {
        ASSERT_TRUE(qorm_elf::apply_relocation(expected, entry.offset, entry.code, entry.value,
                                               image_base));
      }
      // A copy whose block ends at the table's last entry, so that the address sanitizer sees
      // any read past it, as a loop asking for entries ahead would make.
      const std::vector<qorm_elf::Relocation> exact(table.begin(), table.end());
      const auto applied = qorm_elf::apply_relocations(image, exact, image_base);
      ASSERT_TRUE(applied) << applied.error();
      EXPECT_TRUE(image == expected) << size << (mostly_words ? " bytes, words" : " bytes, all");
    }
  }
}

// Every bit pattern of the halfword fields, under several bases for the image-relative one,
// with random bytes after the field.
TEST(ReadBack, AgreesWithTheModelOnEveryHalfword) {
  struct Read {
    std::uint32_t code;
    std::uint32_t image_base;
  };
  constexpr std::array<Read, 8> reads{{{2, 0x4C000},
                                       {6, 0x4C000},
                                       {6, 0},
                                       {6, 0x4C001},
                                       {6, 0xFFFFFFFC},
                                       {14, 0x4C000},
                                       {15, 0x4C000},
                                       {16, 0x4C000}}};
  std::mt19937_64 random(16);
  Disagreements disagreements;
  for (const Read read : reads) {
    for (std::uint32_t half = 0; half <= 0xFFFF; ++half) {
      const std::array<std::uint8_t, 4> image{
          static_cast<std::uint8_t>(half), static_cast<std::uint8_t>(half >> 8),
          static_cast<std::uint8_t>(random()), static_cast<std::uint8_t>(random())};
      disagreements.add(read_differences(image, 0, read.code, read.image_base, Layout::exact));
    }
  }
  EXPECT_TRUE(disagreements.none());
  RecordProperty("calls", std::to_string(disagreements.calls()));
}

// Every word offset of the run relocation under four bases, among them an unaligned one and
// the highest aligned one, with random bits around the split field that the read must leave
// out; and random words under the other word fields.
TEST(ReadBack, LeavesOutEveryBitOutsideTheField) {
  constexpr std::array<std::uint32_t, 4> bases{0, 0x4C000, 0x4C002, 0xFFFFFFFC};
  std::mt19937_64 random(9);
  const auto bytes_of = [](std::uint32_t word) {
    return std::array<std::uint8_t, 4>{
        static_cast<std::uint8_t>(word), static_cast<std::uint8_t>(word >> 8),
        static_cast<std::uint8_t>(word >> 16), static_cast<std::uint8_t>(word >> 24)};
  };
  Disagreements disagreements;
  for (const std::uint32_t image_base : bases) {
    for (std::uint32_t words = 0; words <= 0xFFFF; ++words) {
      const std::uint32_t field = (words & 0xFFF) | ((words >> 12) << 16);
      const std::uint32_t noise = static_cast<std::uint32_t>(random()) & 0xFFF0F000;
      const auto noisy = bytes_of(field | noise);
      std::string found = read_differences(noisy, 0, 9, image_base, Layout::exact);
      if (qorm_elf::read_relocation(noisy, 0, 9, image_base) !=
          qorm_elf::read_relocation(bytes_of(field), 0, 9, image_base)) {
        found += "bits outside the run field changed what was read";
      }
      disagreements.add(std::move(found));
    }
  }
  for (const std::uint32_t code : {3U, 4U, 7U, 8U, 17U}) {
    for (int i = 0; i < 100000; ++i) {
      disagreements.add(read_differences(bytes_of(static_cast<std::uint32_t>(random())), 0, code,
                                         0x4C000, Layout::exact));
    }
  }
  EXPECT_TRUE(disagreements.none());
  RecordProperty("calls", std::to_string(disagreements.calls()));
}

// Every offset in and just past images of 0 to 16 bytes, and offsets near the largest, for
// every code, in a block of the image's own size and inside guard bytes.
TEST(Offsets, ReadAgreesWithTheModelForEveryCodeAndImageSize) {
  Disagreements disagreements;
  for (std::size_t size = 0; size <= 16; ++size) {
    const std::vector<std::uint8_t> image = patterned_image(size);
    for (const std::size_t offset : offsets_around_the_end(size)) {
      for (const std::uint32_t code : every_code_and_beyond) {
        for (const std::uint32_t image_base : {0x4C000U, 0x4C002U}) {
          for (const Layout layout : {Layout::exact, Layout::guarded}) {
            disagreements.add(read_differences(image, offset, code, image_base, layout));
          }
        }
      }
    }
  }
  EXPECT_TRUE(disagreements.none());
  RecordProperty("calls", std::to_string(disagreements.calls()));
}

// What describe_code says about every code up to 2^16 and the largest ones, against the
// model's own statement of each.
TEST(Codes, DescribeAgreesWithTheModelForEveryCode) {
  Disagreements disagreements;
  const auto check = [&disagreements](std::uint32_t code) {
    const qorm_elf::CodeFacts library = qorm_elf::describe_code(code);
    const reference::CodeFacts model = reference::facts(code);
    const reference::CodeFacts described{
        library.accepted, std::string(library.name), library.bytes,    library.mask,
        library.scale,    library.image_relative,    library.split_at, library.split_gap};
    disagreements.add(described == model
                          ? std::string{}
                          : "code " + std::to_string(code) + " is described as " + described.name +
                                " of " + std::to_string(described.bytes) + " bytes");
  };
  for (std::uint32_t code = 0; code <= 0x10000; ++code) check(code);
  for (std::uint32_t k = 0; k <= 8; ++k) check(0xFFFFFFFF - k);
  check(0x80000000);
  EXPECT_TRUE(disagreements.none());
}

}  // namespace
