/*
 * Checks the C relocation functions through their return codes, messages, output parameters and
 * the bytes they leave in the image. Expected results are either written out in the tests or taken
 * from the C++ functions called on the same input, which ties the two interfaces together. Buffers
 * and outputs are filled beforehand with marker values, so a store that should not happen is as
 * visible as a wrong one. Each test builds its own image, table and buffers and shares only
 * constants and the buffer helper with the others, so the tests can run in any order.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "qorm_elf/qorm_elf.h"
#include "qorm_elf/qorm_elf.hpp"

namespace {

// Differs from the NUL and from the characters of the messages expected here, so a byte still
// holding it was not written.
constexpr char untouched = '#';

// The four bytes beyond the largest size passed to the library catch a short overrun inside the
// array, where the test can see it.
std::array<char, QORM_ELF_MESSAGE_SIZE + 4> fresh_buffer() {
  std::array<char, QORM_ELF_MESSAGE_SIZE + 4> buffer{};
  buffer.fill(untouched);
  return buffer;
}

// A message cut to every buffer size from 0 up: the longest prefix that fits with its NUL,
// and not a byte written past it.
TEST(CInterface, CutsTheMessageToEveryBufferSize) {
  // The upper bound is included, so the full documented size is tried as well as the cut ones.
  for (std::size_t size = 0; size <= QORM_ELF_MESSAGE_SIZE; ++size) {
    std::array<std::uint8_t, 4> image{1, 2, 3, 4};
    auto buffer = fresh_buffer();
    // Among the longest messages the module gives: all 64 bits of the value reported.
    ASSERT_EQ(qorm_elf_apply_relocation(image.data(), image.size(), 0, 3, 0xFFFFFFFFFFFFFFFF, 0,
                                        buffer.data(), size),
              QORM_ELF_LINK);
    const std::string expected = "unrepresentable relocation type 3 value 0xffffffffffffffff";
    // With size 0 there is no room even for the NUL. The buffer then holds no string to read, and
    // size - 1 below would wrap around to a huge number.
    if (size == 0) {
      EXPECT_EQ(buffer[0], untouched);
      continue;
    }
    // One byte goes to the NUL. The whole text has 58 characters, so size 12 keeps 11 of them,
    // "unrepresent", size 1 keeps an empty string, and sizes from 59 up keep it all.
    const std::size_t kept = std::min(expected.size(), size - 1);
    EXPECT_EQ(std::string(buffer.data()), expected.substr(0, kept)) << "size " << size;
    // Starts after the NUL at index kept. Bytes inside the given size but after the NUL must stay
    // unwritten too, so the library may not pad the rest with zeros.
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
  // The value and message pointers are null as well: the refusal must be returned without storing
  // through either.
  EXPECT_EQ(qorm_elf_read_relocation(nullptr, 1, 0, 1, 0, nullptr, nullptr, 0), QORM_ELF_ARGUMENT);
  std::array<std::uint8_t, 4> image{};
  // Starts at a value that is neither a valid index for this one-entry table nor the expected
  // result, so the call must store QORM_ELF_NO_INDEX itself.
  std::size_t failed = 7;
  EXPECT_EQ(qorm_elf_apply_relocations(image.data(), image.size(), nullptr, 1, 0, &failed,
                                       message.data(), message.size()),
            QORM_ELF_ARGUMENT);
  EXPECT_STREQ(message.data(), "null relocation table with a nonzero count");
  EXPECT_EQ(failed, QORM_ELF_NO_INDEX) << "no entry was refused";
  // Null with nothing promised is an empty image or table.
  EXPECT_EQ(qorm_elf_apply_relocation(nullptr, 0, 0, 0, 1, 0, nullptr, 0), QORM_ELF_OK);
  // Code 0 has no field and so fits an empty image, while code 4 needs four bytes. The null
  // pointer is accepted in both calls, and the second fails on the range, as a Link and not as an
  // argument error.
  EXPECT_EQ(qorm_elf_apply_relocation(nullptr, 0, 0, 4, 1, 0, nullptr, 0), QORM_ELF_LINK);
  EXPECT_EQ(qorm_elf_apply_relocations(nullptr, 0, nullptr, 0, 0, nullptr, nullptr, 0),
            QORM_ELF_OK);
  // A null message buffer is left alone whatever size comes with it.
  EXPECT_EQ(qorm_elf_apply_relocation(image.data(), image.size(), 9, 4, 1, 0, nullptr, 64),
            QORM_ELF_LINK);
}

// Picks the call made in the switch of the test below, and with it the local that is compared with
// Row::output.
enum class Function : std::uint8_t { apply, apply_all, read, check };

// One call of a C function with each pointer given or null. The image holds 01 02 ... 08; the
// table {0, 4, 1}, {0, 12, 0} is refused at its second entry; the check has 4 records.
struct Row {
  // Becomes part of the test's name through the lambda at the end of the suite, so it must be
  // non-empty, unique among the rows and without spaces.
  const char* name;
  Function function;
  bool image;  // the image, or NULL (the check takes only the size)
  // Passed on unchanged, even with a null image. When the image is given it must not exceed 8, the
  // size of the test's array.
  std::size_t size;
  bool table;  // the table, or NULL
  // At most 2 when the table is given, since the test's table has two entries.
  std::size_t count;
  bool records;  // the check's records, or NULL
  std::size_t capacity;
  bool outputs;  // every output pointer (message, failed_index, value, listed), or NULL
  int code;
  std::string message;   // the message written; empty when none may be written
  // For apply, which has no numeric output, this is the marker 0xABABABAB. It is not looked at
  // when outputs is false.
  std::uint64_t output;  // the failed index, the value read or the count listed
};

// GoogleTest finds this overload by argument lookup and prints a row by its name instead of
// dumping its bytes.
void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

class NullArguments : public testing::TestWithParam<Row> {};

TEST_P(NullArguments, GiveTheDocumentedCodeMessageAndOutputs) {
  const Row& row = GetParam();
  std::array<std::uint8_t, 8> image{1, 2, 3, 4, 5, 6, 7, 8};
  const std::array<std::uint8_t, 8> before = image;
  const std::array<qorm_elf_relocation, 2> table{{{0, 4, 1}, {0, 12, 0}}};
  std::array<qorm_elf_refusal, 4> records{};
  std::array<std::array<char, QORM_ELF_MESSAGE_SIZE>, 4> record_messages{};
  for (std::size_t i = 0; i < records.size(); ++i) {
    // 99 is neither a valid index of the table nor the code or length expected, so it marks a
    // record that was not filled in.
    records[i] = {.index = 99,
                  .code = 99,
                  .message = record_messages[i].data(),
                  .message_size = QORM_ELF_MESSAGE_SIZE,
                  .message_length = 99};
  }
  auto message = fresh_buffer();
  // Fits in 32 bits, so a std::size_t of that width can hold it too. The rows repeat the number as
  // a literal for outputs that must stay unstored; change both together.
  constexpr std::uint64_t unset = 0xABABABAB;
  std::size_t index = unset;
  std::uint64_t value = unset;
  std::size_t listed = unset;
  std::uint8_t* const image_pointer = row.image ? image.data() : nullptr;
  const qorm_elf_relocation* const table_pointer = row.table ? table.data() : nullptr;
  char* const message_pointer = row.outputs ? message.data() : nullptr;
  const std::size_t message_size = row.outputs ? QORM_ELF_MESSAGE_SIZE : 0;
  int code = -1;
  std::uint64_t output = unset;
  switch (row.function) {
    case Function::apply:
      code = qorm_elf_apply_relocation(image_pointer, row.size, 0, 4, 1, 0, message_pointer,
                                       message_size);
      break;
    case Function::apply_all:
      code =
          qorm_elf_apply_relocations(image_pointer, row.size, table_pointer, row.count, 0,
                                     row.outputs ? &index : nullptr, message_pointer, message_size);
      output = index;
      break;
    case Function::read:
      code =
          qorm_elf_read_relocation(image_pointer, row.size, 0, 4, 0, row.outputs ? &value : nullptr,
                                   message_pointer, message_size);
      output = value;
      break;
    case Function::check:
      // The check takes the image's size but no image, so it has nothing to write to and the
      // comparison at the end must find the bytes unchanged.
      code = qorm_elf_check_relocations(
          row.size, table_pointer, row.count, 0, row.records ? records.data() : nullptr,
          row.capacity, row.outputs ? &listed : nullptr, message_pointer, message_size);
      output = listed;
      break;
  }
  EXPECT_EQ(code, row.code);
  if (row.outputs) {
    EXPECT_EQ(output, row.output);
    // An empty message in a row means that the buffer must stay as it was, not that an empty
    // string is written: a stored NUL would fail here.
    if (row.message.empty()) {
      EXPECT_EQ(message[0], untouched) << "no message was due";
    } else {
      EXPECT_STREQ(message.data(), row.message.c_str());
    }
  } else {
    EXPECT_EQ(output, unset) << "a null output must not be stored";
  }
  // Placed, the word 1 lands at offset 0; a refusal, a read or a check writes nothing.
  const bool placed =
      row.code == QORM_ELF_OK &&
      (row.function == Function::apply || (row.function == Function::apply_all && row.count > 0));
  // The word 1 is stored low byte first as 01 00 00 00, and the bytes from offset 4 on stay. An
  // empty batch succeeds without placing anything, which is why count takes part in the condition
  // above.
  const std::array<std::uint8_t, 8> expected =
      placed ? std::array<std::uint8_t, 8>{1, 0, 0, 0, 5, 6, 7, 8} : before;
  EXPECT_EQ(image, expected);
}

// These texts are compared character for character, so rewording a message in the library means
// changing it here as well.
const std::string null_image = "null image with a nonzero size";
const std::string null_table = "null relocation table with a nonzero count";
const std::string null_records = "null refusal records with a nonzero capacity";
const std::string outside = "relocation outside section";
const std::string unknown = "unknown Zelkon relocation 12";
// Expected from a batch that succeeds and from one refused for its arguments, since neither has an
// entry to blame.
constexpr std::uint64_t no_index = QORM_ELF_NO_INDEX;

// Some rows pass two bad arguments to fix the order of the tests: a null image is reported before
// a null table, and a null table before null records. A refused read leaves value unstored,
// whereas a call refused for its arguments still sets failed_index to no_index and listed to 0.
// With capacity 0 the check returns OK and lists 0 although the table has a refused entry, so a
// count of 0 does not prove a table good.
INSTANTIATE_TEST_SUITE_P(
    Rows, NullArguments,
    testing::Values(
        Row{"apply", Function::apply, true, 8, false, 0, false, 0, true, QORM_ELF_OK, "",
            0xABABABAB},
        Row{"apply_null_image", Function::apply, false, 8, false, 0, false, 0, true,
            QORM_ELF_ARGUMENT, null_image, 0xABABABAB},
        Row{"apply_null_empty_image", Function::apply, false, 0, false, 0, false, 0, true,
            QORM_ELF_LINK, outside, 0xABABABAB},
        Row{"apply_refused_without_message", Function::apply, true, 2, false, 0, false, 0, false,
            QORM_ELF_LINK, "", 0},
        Row{"apply_all", Function::apply_all, true, 8, true, 1, false, 0, true, QORM_ELF_OK, "",
            no_index},
        Row{"apply_all_refused", Function::apply_all, true, 8, true, 2, false, 0, true,
            QORM_ELF_LINK, unknown, 1},
        Row{"apply_all_refused_without_outputs", Function::apply_all, true, 8, true, 2, false, 0,
            false, QORM_ELF_LINK, "", 0},
        Row{"apply_all_null_image", Function::apply_all, false, 8, true, 1, false, 0, true,
            QORM_ELF_ARGUMENT, null_image, no_index},
        Row{"apply_all_null_table_on_empty_image", Function::apply_all, false, 0, false, 1, false,
            0, true, QORM_ELF_ARGUMENT, null_table, no_index},
        Row{"apply_all_null_table", Function::apply_all, true, 8, false, 1, false, 0, true,
            QORM_ELF_ARGUMENT, null_table, no_index},
        Row{"apply_all_null_image_before_null_table", Function::apply_all, false, 8, false, 1,
            false, 0, true, QORM_ELF_ARGUMENT, null_image, no_index},
        Row{"apply_all_null_empty_image_and_table", Function::apply_all, false, 0, false, 0, false,
            0, true, QORM_ELF_OK, "", no_index},
        Row{"apply_all_null_empty_table", Function::apply_all, true, 8, false, 0, false, 0, true,
            QORM_ELF_OK, "", no_index},
        Row{"read", Function::read, true, 8, false, 0, false, 0, true, QORM_ELF_OK, "", 0x04030201},
        Row{"read_without_value", Function::read, true, 8, false, 0, false, 0, false, QORM_ELF_OK,
            "", 0},
        Row{"read_null_image", Function::read, false, 8, false, 0, false, 0, true,
            QORM_ELF_ARGUMENT, null_image, 0xABABABAB},
        Row{"read_null_empty_image", Function::read, false, 0, false, 0, false, 0, true,
            QORM_ELF_LINK, outside, 0xABABABAB},
        Row{"read_outside", Function::read, true, 2, false, 0, false, 0, true, QORM_ELF_LINK,
            outside, 0xABABABAB},
        Row{"check", Function::check, false, 8, true, 2, true, 4, true, QORM_ELF_OK, "", 1},
        Row{"check_without_outputs", Function::check, false, 8, true, 2, true, 4, false,
            QORM_ELF_OK, "", 0},
        Row{"check_null_table", Function::check, false, 8, false, 1, true, 4, true,
            QORM_ELF_ARGUMENT, null_table, 0},
        Row{"check_null_table_before_null_records", Function::check, false, 8, false, 1, false, 4,
            true, QORM_ELF_ARGUMENT, null_table, 0},
        Row{"check_null_records", Function::check, false, 8, true, 2, false, 1, true,
            QORM_ELF_ARGUMENT, null_records, 0},
        Row{"check_null_records_of_capacity_0", Function::check, false, 8, true, 2, false, 0, true,
            QORM_ELF_OK, "", 0},
        Row{"check_null_empty_table", Function::check, false, 8, false, 0, false, 0, true,
            QORM_ELF_OK, "", 0}),
    [](const testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

// The check lists what the C++ check lists, cuts each message to its own buffer and reports its
// whole length, stops at the capacity and leaves the records past it alone.
TEST(CInterface, ChecksATableAsTheCxxInterfaceDoes) {
  // With a 4-byte image and base 0x4C000 the first entry is accepted and the other five are
  // refused. Among them, a word at offset 2 ends at 6, 0x100 does not fit one byte, and 0x4C002
  // lies 2 past the base, which is not a multiple of 4.
  const std::vector<qorm_elf_relocation> table{
      {0, 4, 1}, {0, 10, 0}, {2, 4, 0}, {0, 1, 0x100}, {0, 9, 0x4C002}, {0, 3, 0xFFFFFFFFFFFFFFFF}};
  // The same entries in the C++ type. The two lists must be kept equal, or the comparison below
  // means nothing.
  const std::vector<qorm_elf::Relocation> same{
      {0, 4, 1}, {0, 10, 0}, {2, 4, 0}, {0, 1, 0x100}, {0, 9, 0x4C002}, {0, 3, 0xFFFFFFFFFFFFFFFF}};
  const std::vector<qorm_elf::BatchError> expected = qorm_elf::check_relocations(4, same, 0x4C000);
  ASSERT_EQ(expected.size(), 5U);
  // Runs one past the five refusals, so both limits are met: the capacity up to 5, and the number
  // of refusals at 6. The array has six records in every round, which lets the unused ones be
  // inspected.
  for (std::size_t capacity = 0; capacity <= 6; ++capacity) {
    std::array<std::array<char, 8>, 6> cut{};
    std::array<qorm_elf_refusal, 6> records{};
    for (std::size_t i = 0; i < records.size(); ++i) {
      cut[i].fill(untouched);
      // Record 2 has a size but a null pointer, and record 3 a pointer but size 0. Both count as
      // having no buffer, and neither may stop the other records from being filled in.
      records[i] = {.index = 99,
                    .code = 99,
                    .message = i == 2 ? nullptr : cut[i].data(),
                    .message_size = i == 3 ? 0 : cut[i].size(),
                    .message_length = 99};
    }
    std::size_t listed = 99;
    ASSERT_EQ(qorm_elf_check_relocations(4, table.data(), table.size(), 0x4C000, records.data(),
                                         capacity, &listed, nullptr, 0),
              QORM_ELF_OK);
    ASSERT_EQ(listed, std::min<std::size_t>(capacity, expected.size()));
    for (std::size_t i = 0; i < records.size(); ++i) {
      // Past the listed ones, both the record and the buffer it points to must keep their markers.
      if (i >= listed) {
        EXPECT_EQ(records[i].index, 99U) << "capacity " << capacity << ", record " << i;
        EXPECT_EQ(cut[i][0], untouched);
        continue;
      }
      const std::string text = qorm_elf::message(expected[i].error);
      EXPECT_EQ(records[i].index, expected[i].index);
      EXPECT_EQ(records[i].code, QORM_ELF_LINK);
      // The length is that of the uncut text without its NUL, and it is reported even where the
      // record has no buffer.
      EXPECT_EQ(records[i].message_length, text.size()) << text;
      if (records[i].message != nullptr && records[i].message_size != 0) {
        // Eight bytes hold seven characters and the NUL, so "relocation outside section" becomes
        // "relocat".
        EXPECT_EQ(std::string(cut[i].data()), text.substr(0, cut[i].size() - 1));
      } else {
        EXPECT_EQ(cut[i][0], untouched) << "record " << i << " has no buffer";
      }
    }
  }
}

// A table that lies in the image could be rewritten by its own entries after they were
// checked: refused before anything is written, wherever in the image it lies.
TEST(CInterface, RefusesATableThatOverlapsTheImage) {
  struct Placement {
    std::size_t image_start;  // in bytes from the start of the block, whose first two entries
    std::size_t image_size;   // are the table
    bool overlaps;
  };
  constexpr std::size_t entry_size = sizeof(qorm_elf_relocation);
  // The table fills the bytes from 0 up to 2 * entry_size. The overlapping images cover its start,
  // all of it, one byte inside it and its last byte. The two accepted ones begin right after its
  // end, or are empty and so share no byte with it despite the equal address.
  const std::vector<Placement> placements{
      {0, 4, true},
      {0, 4 * entry_size, true},
      {entry_size, 1, true},
      {(2 * entry_size) - 1, 1, true},
      {2 * entry_size, 8, false},
      {0, 0, false},
  };
  for (const Placement& placement : placements) {
    // Placed, the first entry would point the second's offset far outside the image.
    std::array<qorm_elf_relocation, 4> block{{{entry_size, 4, 0xFFFFFFFF}, {0, 1, 0}}};
    // The block's own bytes, as the image a caller could pass.
    const std::span<std::uint8_t> bytes(reinterpret_cast<std::uint8_t*>(block.data()),
                                        sizeof block);
    // A copy is needed because bytes is a view of block itself and would change along with it.
    const std::vector<std::uint8_t> before(bytes.begin(), bytes.end());
    std::size_t failed = 7;
    auto message = fresh_buffer();
    const int code = qorm_elf_apply_relocations(bytes.data() + placement.image_start,
                                                placement.image_size, block.data(), 2, 0, &failed,
                                                message.data(), QORM_ELF_MESSAGE_SIZE);
    if (placement.overlaps) {
      EXPECT_EQ(code, QORM_ELF_ARGUMENT) << "image at " << placement.image_start;
      EXPECT_STREQ(message.data(), "relocation table overlaps the image");
      EXPECT_EQ(failed, QORM_ELF_NO_INDEX);
      // Compares the whole block, so neither the table nor the two spare entries behind it may
      // have changed.
      EXPECT_TRUE(std::ranges::equal(bytes, before));
    } else {
      // A Link shows that the overlap test let the call through to the normal checks. There the
      // first entry is refused, because a word at offset entry_size does not fit an image of 8 or
      // 0 bytes.
      EXPECT_EQ(code, QORM_ELF_LINK) << "image at " << placement.image_start;
    }
  }
}

TEST(CInterface, DescribesEveryCodeAsTheCxxInterfaceDoes) {
  for (const std::uint32_t code : {0U, 1U, 4U, 5U, 6U, 9U, 12U, 14U, 17U, 18U, 0xFFFFFFFFU}) {
    const qorm_elf_code_facts c = qorm_elf_describe_code(code);
    const qorm_elf::CodeFacts cxx = qorm_elf::describe_code(code);
    EXPECT_EQ(c.accepted != 0, cxx.accepted) << "code " << code;
    // Building a std::string needs a non-null pointer, so the C function must give a name for
    // refused codes such as 12 as well.
    EXPECT_EQ(std::string(c.name), cxx.name) << "code " << code;
    EXPECT_EQ(c.bytes, cxx.bytes) << "code " << code;
    EXPECT_EQ(c.mask, cxx.mask) << "code " << code;
    EXPECT_EQ(c.scale, cxx.scale) << "code " << code;
    EXPECT_EQ(c.image_relative != 0, cxx.image_relative) << "code " << code;
    EXPECT_EQ(c.split_at, cxx.split_at) << "code " << code;
    EXPECT_EQ(c.split_gap, cxx.split_gap) << "code " << code;
  }
  // Fixed names tie the constants to their codes. The comparison above would still pass if both
  // interfaces gave the same wrong name.
  EXPECT_STREQ(qorm_elf_describe_code(QORM_ELF_RELOC_RUN).name, "run");
  EXPECT_STREQ(qorm_elf_describe_code(QORM_ELF_RELOC_FIELD18_BY_4).name, "field18_by_4");
}

TEST(CInterface, AgreesWithTheCxxInterface) {
  std::vector<std::uint8_t> c_image{0xEF, 0xBE, 0xAD, 0xDE, 0, 0, 0, 0};
  std::vector<std::uint8_t> cxx_image = c_image;
  // The third entry fits the image, since 2 + 4 is within 8 bytes, but its value 2 is not a
  // multiple of the 4 that code 8 divides by. Both interfaces must therefore refuse at index 2.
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
  // The entries before the refused one are valid, so this also shows that the two interfaces treat
  // them alike when a batch fails.
  EXPECT_EQ(c_image, cxx_image);

  std::uint64_t value = 0;
  // Count 2 leaves out the refused entry, so the same table now applies.
  ASSERT_EQ(qorm_elf_apply_relocations(c_image.data(), c_image.size(), table.data(), 2, 0x4C000,
                                       nullptr, nullptr, 0),
            QORM_ELF_OK);
  ASSERT_EQ(
      qorm_elf_read_relocation(c_image.data(), c_image.size(), 4, 9, 0x4C000, &value, nullptr, 0),
      QORM_ELF_OK);
  // Applying stores (0x50000 - 0x4C000) / 4 = 0x1000 as 0x10000 in the word, since the upper four
  // bits of the field sit four places higher. Reading undoes the split, multiplies by 4 and adds
  // the base again.
  EXPECT_EQ(value, 0x50000U);
  // Written out as a literal, so it has to change together with the library's version.
  EXPECT_STREQ(qorm_elf_version(), "0.3.0");
}

}  // namespace
