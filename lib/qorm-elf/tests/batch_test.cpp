/*
 * Runs small relocation tables through apply_relocations and check_relocations, and prints the
 * errors they give. The parameterised suite sends its tables through one test body, which expects
 * either a patched image or a refusal that leaves the image unchanged. The overlap tests lay table
 * and image over one block of Relocation entries, so that the two views can share bytes. The check
 * tests pass an image size instead of an image and look at which entries are listed, and in what
 * order. The last tests print errors through streams with an altered format.
 */
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <iomanip>
#include <limits>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "qorm_elf/qorm_elf.hpp"

namespace qorm_elf {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Table = std::vector<Relocation>;

// Past the end of any image. It suits an entry of code 0, which has no bytes to place; for a wider
// field, adding the width to an offset this large wraps past zero.
constexpr std::size_t largest_offset = std::numeric_limits<std::size_t>::max();

// Lays the values out in little-endian order whatever the host's own: 0x1234 becomes 34 12 00 00.
Bytes words(std::initializer_list<std::uint32_t> values) {
  Bytes bytes;
  for (const std::uint32_t value : values) {
    for (int shift = 0; shift < 32; shift += 8)
      bytes.push_back(static_cast<std::uint8_t>(value >> shift));
  }
  return bytes;
}

struct Refused {
  std::size_t index;
  std::string message;
};

struct Case {
  const char* name;
  Bytes image;
  Table table;
  // The image after the whole table, or the first entry refused, which leaves it untouched.
  std::variant<Bytes, Refused> outcome;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Case. A
// failure then shows the case's name instead of a dump of its bytes.
void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class ApplyRelocations : public testing::TestWithParam<Case> {};

TEST_P(ApplyRelocations, PatchesEveryEntryOrNone) {
  const Case& c = GetParam();
  // A copy, as the parameter is const and its image is needed again to show that a refusal changed
  // nothing.
  Bytes image = c.image;
  const auto applied = apply_relocations(image, c.table, 0x4C000);
  // get_if gives null when the case holds a Refused, so the type stored in the outcome chooses the
  // branch.
  if (const auto* expected_image = std::get_if<Bytes>(&c.outcome)) {
    ASSERT_TRUE(applied) << applied.error();
    EXPECT_EQ(image, *expected_image);
  } else {
    const auto& expected = std::get<Refused>(c.outcome);
    // ASSERT, not EXPECT: error() may be called only on a result that holds an error, so the test
    // has to stop here otherwise.
    ASSERT_FALSE(applied);
    EXPECT_EQ(applied.error().index, expected.index);
    EXPECT_EQ(applied.error().offset, c.table[expected.index].offset);
    // Compares the alternative as well as the text: the same message in a Tool or an Object would
    // not match.
    EXPECT_EQ(applied.error().error, ElfError{Link{expected.message}});
    EXPECT_EQ(image, c.image) << "a refused table must leave every byte as it was";
  }
}

// Table entries read offset, code, value. Code 9 with value 0x50000 leaves 0x00010000 in a zero
// word but 0xFFF1F000 in a word of ones, so it replaces just the bits of 0x000F0FFF. The two bit
// fields end as 0xFFEABCDE: 0xABCDE in the low 20 bits, bit 20 cleared, the ones above kept.
// Offset largest_offset - 3 plus a width of 4 wraps to 0, so a bounds check that added them would
// accept the entry. In the last case entries 1 and 2 are both bad, and index 1 is reported.
INSTANTIATE_TEST_SUITE_P(
    Tables, ApplyRelocations,
    testing::Values(
        Case{"empty_table", words({0xDEADBEEF}), {}, words({0xDEADBEEF})},
        Case{"empty_table_on_empty_image", {}, {}, Bytes{}},
        Case{"each_entry_in_order",
             words({0, 0, 0}),
             {{0, 4, 0xDEADBEEF}, {4, 9, 0x50000}, {8, 2, 0x1234}},
             words({0xDEADBEEF, 0x00010000, 0x1234})},
        Case{"later_entry_wins_at_a_repeated_offset",
             words({0}),
             {{0, 4, 0x11111111}, {0, 4, 0x22222222}},
             words({0x22222222})},
        Case{"two_bit_fields_of_one_word",
             words({0xFFFFFFFF}),
             {{0, 17, 0}, {0, 3, 0xABCDE}},
             words({0xFFEABCDE})},
        Case{"halfword_inside_a_word",
             words({0}),
             {{0, 4, 0xDEADBEEF}, {2, 2, 0x1234}},
             words({0x1234BEEF})},
        Case{"byte_over_a_doubleword",
             words({0, 0}),
             {{0, 5, 0x1122334455667788}, {3, 1, 0xAB}},
             words({0xAB667788, 0x11223344})},
        Case{"run_relocation_after_a_store_keeps_the_stored_bits",
             words({0}),
             {{0, 4, 0xFFFFFFFF}, {0, 9, 0x50000}},
             words({0xFFF1F000})},
        Case{
            "short_field_at_the_image_end", Bytes{1, 2, 3}, {{1, 2, 0xBEEF}}, Bytes{1, 0xEF, 0xBE}},
        Case{
            "code_0_at_a_wild_offset", words({7}), {{largest_offset, 0, 1}, {0, 1, 9}}, words({9})},
        Case{"refused_at_the_first_entry",
             words({0xDEADBEEF}),
             {{0, 12, 0}, {0, 4, 1}},
             Refused{0, "unknown Zelkon relocation 12"}},
        Case{"refused_at_the_last_entry",
             words({0xDEADBEEF}),
             {{0, 4, 1}, {0, 2, 2}, {0, 7, 2}},
             Refused{2, "unrepresentable relocation type 7 value 0x2"}},
        Case{"entry_past_the_end",
             words({0xDEADBEEF}),
             {{0, 4, 1}, {4, 4, 1}},
             Refused{1, "relocation outside section"}},
        Case{"entry_at_the_largest_offset",
             words({0xDEADBEEF}),
             {{0, 4, 1}, {largest_offset - 3, 4, 1}},
             Refused{1, "relocation outside section"}},
        // Every code from 18 up shares one row of the checks: value 0 at offset 0 would pass
        // any other row.
        Case{"code_18_with_value_0_at_offset_0",
             words({0xDEADBEEF}),
             {{0, 4, 1}, {0, 18, 0}},
             Refused{1, "unknown Zelkon relocation 18"}},
        Case{"code_19_with_value_0_at_offset_0",
             words({0xDEADBEEF}),
             {{0, 19, 0}},
             Refused{0, "unknown Zelkon relocation 19"}},
        Case{"largest_code_with_value_0_at_offset_0",
             words({0xDEADBEEF}),
             {{0, 0xFFFFFFFF, 0}, {0, 4, 1}},
             Refused{0, "unknown Zelkon relocation 4294967295"}},
        Case{"lowest_of_several_refused",
             words({0xDEADBEEF}),
             {{0, 4, 1}, {1, 1, 0x100}, {8, 3, 0}},
             Refused{1, "unrepresentable relocation type 1 value 0x100"}}),
    [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// A table that lies in the image could be rewritten by its own entries after they were
// checked: refused whole before anything is written, naming the first entry in the image.
TEST(ApplyRelocationsOverlap, RefusesATableThatLiesInTheImage) {
  // A window on the block to pass as the image, with the index of the first table entry that
  // shares a byte with it, or nullopt when none does.
  struct Placement {
    std::size_t image_start;  // in bytes from the start of the block, whose first three entries
    std::size_t image_size;   // are the table
    std::optional<std::size_t> first_inside;
  };
  constexpr std::size_t entry_size = sizeof(Relocation);
  // The block holds four entries, the table being the first three. A window of one byte at 2 *
  // entry_size - 1 touches only the last byte of entry 1; one from 3 * entry_size - 1 touches the
  // last byte of entry 2 and then the spare entry. The spare entry alone shares nothing with the
  // table, and neither does an empty window, even one that starts inside it.
  const std::vector<Placement> placements{
      {0, 4, 0},
      {0, 4 * entry_size, 0},  // accepted entry by entry: the first rewrites the third's offset
      {entry_size, 2 * entry_size, 1},
      {(2 * entry_size) - 1, 1, 1},
      {(3 * entry_size) - 1, entry_size + 1, 2},
      {3 * entry_size, entry_size, std::nullopt},
      {entry_size, 0, std::nullopt},
  };
  for (const Placement& placement : placements) {
    // Placed, the first entry would point the third's offset far outside the image.
    std::array<Relocation, 4> block{{{2 * entry_size, 4, 0xFFFFFFFF}, {0, 0, 0}, {0, 1, 0}}};
    // The block's own bytes, as the image a caller could pass.
    const std::span<std::uint8_t> bytes(reinterpret_cast<std::uint8_t*>(block.data()),
                                        sizeof block);
    // Taken from the whole block, so that the comparison below covers the table as well as the
    // image.
    const Bytes before(bytes.begin(), bytes.end());
    const auto applied = apply_relocations(
        bytes.subspan(placement.image_start, placement.image_size), std::span(block).first(3), 0);
    if (placement.first_inside) {
      ASSERT_FALSE(applied) << "image at " << placement.image_start;
      EXPECT_EQ(applied.error().index, *placement.first_inside);
      EXPECT_EQ(applied.error().error, ElfError{Link{"relocation table overlaps the image"}});
      EXPECT_TRUE(std::ranges::equal(bytes, before));
    } else {
      // These two windows are refused as well, but for another reason: entry 0 stores at 2 *
      // entry_size, past the end of images of entry_size and 0 bytes. Getting this message shows
      // that the overlap check let them through.
      ASSERT_FALSE(applied) << "image at " << placement.image_start;
      EXPECT_EQ(applied.error().error, ElfError{Link{"relocation outside section"}});
    }
  }
}

// An image that ends right where the table starts shares no byte with it: the table is applied.
// One byte more and the image holds the table's first entry.
TEST(ApplyRelocationsOverlap, AppliesATableThatStartsRightAfterTheImage) {
  constexpr std::size_t entry_size = sizeof(Relocation);
  // The first size ends the image where the table begins; the second takes in the first byte of
  // the table.
  for (const std::size_t image_size : {entry_size, entry_size + 1}) {
    // The image is the first entry's bytes; the table, the two entries after it.
    std::array<Relocation, 3> block{{{0, 0, 0}, {0, 4, 0x11223344}, {4, 2, 0xBEEF}}};
    const std::span<std::uint8_t> bytes(reinterpret_cast<std::uint8_t*>(block.data()),
                                        sizeof block);
    // Clears the image through its bytes, so that any padding in the entry is zero too.
    std::ranges::fill(bytes.first(entry_size), std::uint8_t{0});
    const Bytes before(bytes.begin(), bytes.end());
    const auto applied = apply_relocations(bytes.first(image_size), std::span(block).subspan(1), 0);
    if (image_size == entry_size) {
      ASSERT_TRUE(applied) << applied.error();
      Bytes expected = before;
      // 0x11223344 at offset 0 and 0xBEEF at offset 4, both little-endian. The bytes after these
      // six, the table's among them, must equal the earlier ones.
      std::ranges::copy(Bytes{0x44, 0x33, 0x22, 0x11, 0xEF, 0xBE}, expected.begin());
      EXPECT_TRUE(std::ranges::equal(bytes, expected));
    } else {
      ASSERT_FALSE(applied);
      // Counted from the start of the table passed in, so index 0 is the block's second entry.
      EXPECT_EQ(applied.error().index, 0U);
      EXPECT_EQ(applied.error().error, ElfError{Link{"relocation table overlaps the image"}});
      EXPECT_TRUE(std::ranges::equal(bytes, before));
    }
  }
}

TEST(CheckRelocations, ListsEveryRefusedEntryInOrderUpToTheLimit) {
  // Against an image of 4 bytes, entry 0 fits. Entry 1 has an unknown code, entry 2 would need
  // bytes 2 to 5, entry 3 has a value one past the largest byte, and entry 4 has a misaligned
  // value, reported whole as 0x4c002 and not as its distance of 2 from the base.
  const Table table{{0, 4, 1}, {0, 10, 0}, {2, 4, 0}, {0, 1, 0x100}, {0, 9, 0x4C002}};
  const std::vector<BatchError> all = check_relocations(4, table, 0x4C000);
  // Stops the test on a wrong count, as the loop below indexes the list without checking.
  ASSERT_EQ(all.size(), 4U);
  const std::vector<std::pair<std::size_t, std::string>> expected{
      {1, "unknown Zelkon relocation 10"},
      {2, "relocation outside section"},
      {3, "unrepresentable relocation type 1 value 0x100"},
      {4, "unrepresentable relocation type 9 value 0x4c002"}};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(all[i].index, expected[i].first);
    EXPECT_EQ(all[i].offset, table[expected[i].first].offset);
    EXPECT_EQ(all[i].error, ElfError{Link{expected[i].second}});
  }
  // With a limit of 2 the list ends after entries 1 and 2, although 3 and 4 are bad too.
  const std::vector<BatchError> first_two = check_relocations(4, table, 0x4C000, 2);
  ASSERT_EQ(first_two.size(), 2U);
  EXPECT_EQ(first_two[1].index, 2U);
  EXPECT_TRUE(check_relocations(4, table, 0x4C000, 0).empty());
}

TEST(CheckRelocations, ListsEveryCodeFrom18UpWithValue0AtOffset0) {
  // The entry of code 4 is acceptable and stands between refused ones, so the indices expected are
  // 0, 2 and 3: positions in the table, not in the list.
  const Table table{{0, 18, 0}, {0, 4, 0}, {0, 19, 0}, {0, 0xFFFFFFFF, 0}};
  const std::vector<BatchError> all = check_relocations(4, table, 0x4C000);
  ASSERT_EQ(all.size(), 3U);
  EXPECT_EQ(all[0].index, 0U);
  EXPECT_EQ(all[0].error, ElfError{Link{"unknown Zelkon relocation 18"}});
  EXPECT_EQ(all[1].index, 2U);
  EXPECT_EQ(all[1].error, ElfError{Link{"unknown Zelkon relocation 19"}});
  EXPECT_EQ(all[2].index, 3U);
  EXPECT_EQ(all[2].error, ElfError{Link{"unknown Zelkon relocation 4294967295"}});
}

// A limit of 0 asks for nothing, so not one entry may be read: the table here lies in memory
// that cannot be read at all.
TEST(CheckRelocations, ReadsNoEntryForALimitOf0) {
  const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  // PROT_NONE makes any access to the page fault, so reading even one entry would end the test
  // process instead of failing an expectation.
  void* const unreadable = mmap(nullptr, page, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  // mmap reports failure with MAP_FAILED, which is not a null pointer.
  ASSERT_NE(unreadable, MAP_FAILED);
  // Building the span only stores the pointer and a count, and touches no entry.
  const std::span<const Relocation> table(static_cast<const Relocation*>(unreadable),
                                          page / sizeof(Relocation));
  EXPECT_TRUE(check_relocations(4, table, 0x4C000, 0).empty());
  munmap(unreadable, page);
}

TEST(CheckRelocations, FindsNothingInATableThatWouldBeAccepted) {
  // Each entry fits an image of 4 bytes, the last one because code 0 spans none. At 3 bytes the
  // two word fields no longer fit while code 0 still does, hence the 2 refusals at the end.
  const Table table{{0, 4, 1}, {0, 9, 0x50000}, {largest_offset, 0, 0}};
  EXPECT_TRUE(check_relocations(4, table, 0x4C000).empty());
  EXPECT_TRUE(check_relocations(4, {}, 0x4C000).empty());
  // Refusal depends on the image's size alone.
  EXPECT_EQ(check_relocations(3, table, 0x4C000).size(), 2U);
}

TEST(BatchError, RendersIndexOffsetAndError) {
  std::ostringstream out;
  // Leaves the stream in hexadecimal: the 255 printed after the error must still read ff, while
  // the error sets its own bases.
  out << std::hex << 255 << ' ';
  out << BatchError{3, Link{"relocation outside section"}, 0x10};
  out << ' ' << 255;
  EXPECT_EQ(out.str(), R"(ff relocation 3 at offset 0x10: Link("relocation outside section") ff)")
      << "the index is decimal, and the stream's own format survives";
  std::ostringstream two_digits;
  // Index 3 reads the same in both bases; 26 would show as 1a if the stream's hexadecimal reached
  // it.
  two_digits << std::hex << BatchError{26, Link{"relocation outside section"}, 0x1A};
  EXPECT_EQ(two_digits.str(), R"(relocation 26 at offset 0x1a: Link("relocation outside section"))")
      << "an index past 9 reads differently in hexadecimal";
}

// Every kind of error, printed through a stream whose flags, fill and width would change
// numbers and padding, reads as on a fresh stream, and the stream keeps its format.
TEST(Rendering, IgnoresTheStreamsFormatAndKeepsIt) {
  const std::error_code directory = std::make_error_code(std::errc::is_a_directory);
  const std::vector<std::pair<BatchError, std::string>> errors{
      {{27, Link{"relocation outside section"}, 0xAB},
       R"(relocation 27 at offset 0xab: Link("relocation outside section"))"},
      {{12, Tool{"linker script missing"}, 0},
       R"(relocation 12 at offset 0x0: Tool("linker script missing"))"},
      {{10, Object{"unsupported ELF class"}, 16},
       R"(relocation 10 at offset 0x10: Object("unsupported ELF class"))"},
      {{11, Json{"expected value", 30, 17}, 255},
       R"(relocation 11 at offset 0xff: Json("expected value", line 30, column 17))"},
      {{13, Io{directory}, 4096},
       "relocation 13 at offset 0x1000: Io(generic:" + std::to_string(directory.value()) + ", \"" +
           directory.message() + "\")"},
  };
  for (const auto& [error, text] : errors) {
    std::ostringstream out;
    out << std::showbase << std::uppercase << std::hex << std::setfill('*');
    const std::ios_base::fmtflags flags = out.flags();
    // Both widths exceed the texts, so a width that was honoured would add asterisks. The first
    // rendering uses its width up, so the second needs a setw of its own.
    out << std::setw(120) << error << '|' << std::setw(90) << error.error << '|' << 255;
    // Cutting the text after its first ": " leaves the inner error alone, as error.error prints
    // it. The closing 0XFF shows that base, prefix and capitals are back in force.
    EXPECT_EQ(out.str(), text + '|' + text.substr(text.find(": ") + 2) + "|0XFF");
    EXPECT_EQ(out.flags(), flags);
    EXPECT_EQ(out.fill(), '*');
  }
}

}  // namespace
}  // namespace qorm_elf
