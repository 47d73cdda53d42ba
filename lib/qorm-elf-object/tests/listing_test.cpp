// The listing's visits, and its reading of ELF64 MIPS objects, whose r_info holds a 32-bit symbol
// index and then the bytes r_ssym, r_type3, r_type2 and r_type, held against binutils' readelf
// where it is installed.
#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "qorm_elf/object.hpp"
#include "support/elf_writer.hpp"
#include "support/external_tools.hpp"

namespace {

// Builds small ELF objects in memory and checks how their relocations are listed. One fixture,
// made from a shared table of entries, feeds the three MIPS tests: decoded for MIPS, refused under
// another machine number, and compared with what readelf prints for the same bytes. A separate
// test with two relocation sections checks that a refusal comes before any visit, and that the
// refused entry can be located afterwards.
struct MipsInfo {
  std::uint32_t symbol;
  std::uint8_t special_symbol, type3, type2, type;
};

// The writer writes r_info as symbol << 32 | type; these fields make it the MIPS layout.
elf_writer::Relocation mips_entry(std::uint64_t offset, MipsInfo info, std::int64_t addend) {
  // The halves look swapped because a little-endian MIPS r_info stores the symbol index in its
  // first four bytes, which are the low half of the 64-bit value, and r_type in its last byte, the
  // top one. For symbol 2, type3 36, type2 7 and type 4 the writer gets type 2 and symbol
  // 0x04072400, so r_info is 0x0407240000000002.
  return {.offset = offset,
          .type = info.symbol,
          .symbol = (std::uint32_t{info.type} << 24) | (std::uint32_t{info.type2} << 16) |
                    (std::uint32_t{info.type3} << 8) | info.special_symbol,
          .addend = addend};
}

// Values follow the field order: symbol, special_symbol, type3, type2, type. The first entry uses
// all three types, the second a special symbol, and the third is all zero, with the null symbol.
const std::vector<MipsInfo> infos{{2, 0, 36, 7, 4}, {1, 3, 0, 0, 5}, {0, 0, 0, 0, 0}};

elf_writer::Object mips_object(std::uint16_t machine) {
  elf_writer::Object object{.elf_class = elf_writer::Class::elf64, .machine = machine};
  std::vector<elf_writer::Relocation> entries;
  entries.reserve(infos.size());
  for (std::size_t i = 0; i < infos.size(); ++i) {
    // Offsets are 0, 4 and 8, inside the 16 bytes of .text. The cast comes before the subtraction
    // so that the first addend is a signed -1; the addends run -1, 0, 1.
    entries.push_back(mips_entry(4 * i, infos[i], static_cast<std::int64_t>(i) - 1));
  }
  object.sections = {
      {.name = ".text", .flags = SHF_ALLOC, .bytes = std::vector<std::uint8_t>(16, 0)},
      {.name = ".rela.text", .type = SHT_RELA, .target = 1, .relocations = entries},
  };
  // Symbol indices start at 1, after the null symbol, so foo is 1 and bar is 2.
  object.symbols = {{.name = "foo", .binding = STB_GLOBAL, .section = 1, .value = 4},
                    {.name = "bar", .binding = STB_GLOBAL}};
  return object;
}

TEST(MipsListing, Elf64MipsInfoIsASymbolIndexAndFourBytes) {
  const auto listing = qorm_elf::list_relocations(elf_writer::write(mips_object(EM_MIPS)).bytes);
  ASSERT_TRUE(listing) << qorm_elf::to_string(listing.error());
  // Must hold before the loop, which indexes the listing by position in infos.
  ASSERT_EQ(listing->size(), infos.size());
  // Names in entry order, not symbol table order: the entries refer to symbols 2, 1 and 0.
  const std::array<std::string, 3> names{"bar", "foo", ""};
  for (std::size_t i = 0; i < infos.size(); ++i) {
    const qorm_elf::RelocationEntry& entry = (*listing)[i];
    EXPECT_EQ(entry.symbol_index, infos[i].symbol) << i;
    EXPECT_EQ(entry.symbol, names[i]) << i;
    EXPECT_EQ(entry.type, infos[i].type) << i;
    EXPECT_EQ(entry.mips,
              (qorm_elf::RelocationEntry::MipsTypes{.type2 = infos[i].type2,
                                                    .type3 = infos[i].type3,
                                                    .special_symbol = infos[i].special_symbol}))
        << i;
  }
}

TEST(MipsListing, OtherMachinesKeepTheGenericLayout) {
  // The same bytes for another machine: the symbol index is the high 32 bits, past the table.
  const auto listing = qorm_elf::list_relocations(elf_writer::write(mips_object(62)).bytes);
  // Read generically, the first entry's symbol index is 0x04072400, while the table ends at 2.
  ASSERT_FALSE(listing);
  EXPECT_EQ(qorm_elf::message(listing.error()), "symbol index out of range");
}

TEST(ForEachRelocation, ARefusedObjectIsRefusedBeforeTheFirstVisit) {
  elf_writer::Object object{.elf_class = elf_writer::Class::elf64};
  // Relocations are given as offset, type, symbol, addend. Targets count section headers from the
  // null section at 0, so 1 is .text and 3 is .data.
  object.sections = {
      {.name = ".text", .flags = SHF_ALLOC, .bytes = std::vector<std::uint8_t>(16, 0)},
      {.name = ".rela.text", .type = SHT_RELA, .target = 1, .relocations = {{0, 4, 1, 0}}},
      {.name = ".data", .flags = SHF_ALLOC, .bytes = std::vector<std::uint8_t>(16, 0)},
      // Read last: names a symbol past the table.
      {.name = ".rela.data", .type = SHT_RELA, .target = 3, .relocations = {{0, 4, 9, 0}}},
  };
  object.symbols = {{.name = "a", .binding = STB_GLOBAL}};
  std::size_t visits = 0;
  const std::vector<std::uint8_t> bytes = elf_writer::write(object).bytes;
  const auto listed =
      qorm_elf::for_each_relocation(bytes, [&](const qorm_elf::RelocationEntry&) { ++visits; });
  ASSERT_FALSE(listed);
  EXPECT_EQ(qorm_elf::message(listed.error()), "symbol index out of range");
  // The entry in .rela.text is valid and comes first, yet it must not be visited either: a caller
  // sees all entries or none.
  EXPECT_EQ(visits, 0U);
  // The entry it was refused at; none for a sound object, nor one refused as a whole.
  EXPECT_EQ(qorm_elf::refused_entry(bytes), (qorm_elf::EntryPlace{".rela.data", 0}));
  EXPECT_EQ(qorm_elf::message(qorm_elf::refused_entry(bytes), listed.error()),
            ".rela.data entry 0: symbol index out of range");
  // The vector has no null section, so index 3 here is .rela.data, although target 3 above meant
  // .data. Symbol 1 exists, which makes the object sound.
  object.sections[3].relocations = {{0, 4, 1, 0}};
  EXPECT_EQ(qorm_elf::refused_entry(elf_writer::write(object).bytes), std::nullopt);
  // Ten bytes are less than an ELF header, so the refusal belongs to no entry.
  EXPECT_EQ(qorm_elf::refused_entry(std::span(bytes).first(10)), std::nullopt);
}

TEST(MipsListing, AgreesWithReadelf) {
  if (!external_tools::installed("readelf")) {
    GTEST_SKIP() << "readelf (binutils) is not installed";
  }
  const elf_writer::Written written = elf_writer::write(mips_object(EM_MIPS));
  const external_tools::TemporaryDirectory directory;
  ASSERT_FALSE(directory.path().empty());
  const std::filesystem::path path = directory.path() / "mips.o";
  external_tools::write_file(path, written.bytes);
  const std::string shown = external_tools::run("readelf -rW '" + path.string() + "'").output;

  const auto listing = qorm_elf::list_relocations(written.bytes);
  ASSERT_TRUE(listing);
  // Each entry's line shows r_info as readelf reorders it, symbol << 32 | r_ssym << 24 |
  // r_type3 << 16 | r_type2 << 8 | r_type, and is followed by a Type2 and a Type3 line.
  std::istringstream lines(shown);
  std::string line;
  std::size_t entry = 0;
  int extra_lines = 0;
  while (std::getline(lines, line)) {
    if (line.find("Type2: ") != std::string::npos || line.find("Type3: ") != std::string::npos) {
      ++extra_lines;
      continue;
    }
    std::istringstream fields(line);
    std::string offset;
    std::string info;
    // Only entry lines begin with two 16-character words; this drops blank lines, the section
    // title and the column headings.
    if (!(fields >> offset >> info) || info.size() != 16 || offset.size() != 16) continue;
    // Stops the test before an extra line from readelf could index past the listing.
    ASSERT_LT(entry, listing->size()) << shown;
    const qorm_elf::RelocationEntry& listed = (*listing)[entry++];
    // For the first entry this gives 0x0000000200240704, where the file's own r_info reads
    // 0x0407240000000002.
    const std::uint64_t expected = (std::uint64_t{listed.symbol_index} << 32) |
                                   (std::uint64_t{listed.mips->special_symbol} << 24) |
                                   (std::uint64_t{listed.mips->type3} << 16) |
                                   (std::uint64_t{listed.mips->type2} << 8) | listed.type;
    EXPECT_EQ(std::stoull(info, nullptr, 16), expected) << line;
    EXPECT_EQ(std::stoull(offset, nullptr, 16), listed.offset) << line;
    // Index 0 is the null symbol, which has no name to look for.
    if (listed.symbol_index != 0) {
      EXPECT_NE(line.find(listed.symbol), std::string::npos) << line;
    }
  }
  // Catches entries readelf did not show, which the loop alone would pass over.
  EXPECT_EQ(entry, listing->size()) << shown;
  EXPECT_EQ(extra_lines, 2 * static_cast<int>(listing->size())) << shown;
}

}  // namespace
