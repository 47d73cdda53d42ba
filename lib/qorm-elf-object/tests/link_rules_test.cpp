// The link's rules shown on small written objects and archives, with the numbers worked by hand.
#include <elf.h>
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "qorm_elf/link.hpp"
#include "qorm_elf/qorm_elf.hpp"
#include "support/archive_writer.hpp"
#include "support/elf_writer.hpp"

namespace {

using elf_writer::Object;
using elf_writer::Section;
using elf_writer::Symbol;
using qorm_elf::LinkInput;
using qorm_elf::LinkOptions;

using Bytes = std::vector<std::uint8_t>;

// The relocation type the tests use for an eight-byte field. Its results are read back with
// doubleword_at, so the two must agree on width and byte order.
constexpr std::uint32_t doubleword = 5;
constexpr std::uint64_t code_flags = SHF_ALLOC | SHF_EXECINSTR;

// The contents are all zero, so a non-zero value read back from a linked image was put there by a
// relocation. The default alignment of 4 packs code closely. Tests that place a doubleword field
// in a section mostly ask for 8, which also keeps the worked addresses round.
Section text(std::string name, std::size_t size, std::uint64_t align = 4) {
  return {
      .name = std::move(name), .flags = code_flags, .addralign = align, .bytes = Bytes(size, 0)};
}

// `target` is the number of the section to patch, counted from 1 because ELF keeps number 0 for
// the null section: the first section pushed is 1. The name stays .rela.text whatever the target
// is, and the expected refusals quote it.
Section rela(std::uint32_t target, std::vector<elf_writer::Relocation> entries) {
  return {.name = ".rela.text",
          .type = SHT_RELA,
          .addralign = 8,
          .target = target,
          .relocations = std::move(entries)};
}

// `section` is counted from 1 in the order the sections were pushed, and `value` is an offset from
// that section's start, not an address. The link adds the address where the section is placed.
Symbol defined(std::string name, std::uint16_t section, std::uint64_t value = 0,
               std::uint8_t binding = STB_GLOBAL) {
  return {.name = std::move(name), .binding = binding, .section = section, .value = value};
}

// No section is given, which is what makes the symbol a reference. The binding decides how the
// link treats it: a global one must find a definition, a weak one may stay at zero.
Symbol undefined(std::string name, std::uint8_t binding = STB_GLOBAL) {
  return {.name = std::move(name), .binding = binding};
}

// An object with a 16-byte .text whose first doubleword holds the address of `wanted` (when
// given) and which defines `defines` at .text+8.
Bytes object(const std::vector<std::string>& defines, const std::string& wanted = {},
             std::uint8_t wanted_binding = STB_GLOBAL) {
  Object written;
  written.sections.push_back(text(".text", 16, 8));
  // Each name gets the same place, .text+8, so two names in one object are two symbols at one
  // address. Bytes 0 to 7 stay free for the relocated field, and a definition's address is always
  // its section's start plus 8.
  for (const std::string& name : defines) written.symbols.push_back(defined(name, 1, 8));
  if (!wanted.empty()) {
    written.symbols.push_back(undefined(wanted, wanted_binding));
    // Symbols are numbered from 1, after ELF's null symbol, so the size read after the push is the
    // number of `wanted`: 2 with one definition before it, 1 with none. Building this entry before
    // pushing the symbol would aim it at the wrong one.
    written.sections.push_back(
        rela(1, {{.offset = 0,
                  .type = doubleword,
                  .symbol = static_cast<std::uint32_t>(written.symbols.size()),
                  .addend = 0}}));
  }
  return elf_writer::write(written).bytes;
}

// Assembles the value byte by byte, lowest first, so the result does not depend on the host's byte
// order. The caller must make sure that offset + 8 lies within the image, as nothing here checks
// it.
std::uint64_t doubleword_at(std::span<const std::uint8_t> image, std::size_t offset) {
  std::uint64_t value = 0;
  for (std::size_t byte = 0; byte < 8; ++byte) {
    // The byte is widened before the shift. Left as a plain byte it would be promoted to int, and
    // shifts of 32 to 56 bits would be undefined.
    value |= std::uint64_t{image[offset + byte]} << (8 * byte);
  }
  return value;
}

// Gives the whole error as one string, so tests can compare the complete text. Each problem ends
// its line with a newline, which is why the expected strings end with one.
std::string described(const qorm_elf::LinkError& error) {
  std::ostringstream text;
  text << error;
  return text.str();
}

// The two objects refer to each other, so neither order of inputs would do for a link that only
// looked back at definitions already met.
TEST(LinkRules, ObjectsShareTheirGlobalsAndMergeTheirText) {
  const Bytes a = object({"a"}, "b");
  const Bytes b = object({"b"}, "a");
  const std::vector<LinkInput> inputs{{"a.o", a}, {"b.o", b}};
  const auto linked = qorm_elf::link(inputs, 0x1000);
  ASSERT_TRUE(linked) << described(linked.error());
  ASSERT_EQ(linked->sections().size(), 1U);
  const qorm_elf::OutputSection& out = linked->sections()[0];
  EXPECT_EQ(out.name, ".text");
  EXPECT_EQ(out.address, 0x1000U);
  EXPECT_EQ(out.size, 32U);
  ASSERT_EQ(out.inputs.size(), 2U);
  EXPECT_EQ(out.inputs[1].input, "b.o");
  // a.o's 16 bytes end at 0x1010, already a multiple of the alignment 8, so b.o's text follows
  // without padding.
  EXPECT_EQ(out.inputs[1].address, 0x1010U);
  // a's field holds b (b.o's .text+8), b's field holds a.
  EXPECT_EQ(doubleword_at(linked->bytes(), 0), 0x1018U);
  // Byte 16 of the image is the start of b.o's text. Its field holds a, at a.o's .text+8: 0x1000 +
  // 8 = 0x1008.
  EXPECT_EQ(doubleword_at(linked->bytes(), 16), 0x1008U);
}

TEST(LinkRules, AGlobalSectionSymbolStandsForItsSectionsStartAsInALoad) {
  // A section symbol's value is no offset, whatever its binding: the load ignores it too.
  Object written;
  written.sections.push_back(text(".text", 16, 8));
  // The value 0x11 is there to be ignored. Were it added, the field would hold 0x1000 + 0x11 + 4 =
  // 0x1015 instead of 0x1004.
  written.symbols.push_back(
      {.name = "s", .binding = STB_WEAK, .type = STT_SECTION, .section = 1, .value = 0x11});
  written.sections.push_back(
      rela(1, {{.offset = 0, .type = doubleword, .symbol = 1, .addend = 4}}));
  const Bytes a = elf_writer::write(written).bytes;
  const std::vector<LinkInput> inputs{{"a.o", a}};
  const auto linked = qorm_elf::link(inputs, 0x1000);
  ASSERT_TRUE(linked) << described(linked.error());
  EXPECT_EQ(doubleword_at(linked->bytes(), 0), 0x1004U);
  // The same bytes are loaded at the same base, so a change to how either the link or the load
  // treats section symbols shows up as a difference here.
  const auto loaded = qorm_elf::load_object(a, 0x1000);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(doubleword_at(loaded->bytes(), 0), 0x1004U);
}

// The references form a chain: main.o wants first, first.o wants second. Extraction has to go on
// from what each extracted member needs, and has to go back to an archive it has already passed.
// Nothing refers to unused, so its member stays out.
TEST(LinkRules, ArchiveMembersAreExtractedWhateverTheArchiveOrder) {
  const Bytes main = object({"main"}, "first");
  const Bytes first = object({"first"}, "second");
  const Bytes second = object({"second"});
  const Bytes unused = object({"unused"});
  // Each member is given as its name, its bytes and the symbols the archive index lists for it.
  // The index is written as told and is not derived from the bytes, so the two can be made to
  // disagree.
  const Bytes library_a =
      archive_writer::write({{"second.o", second, {"second"}}, {"unused.o", unused, {"unused"}}})
          .bytes;
  const Bytes library_b = archive_writer::write({{"first.o", first, {"first"}}}).bytes;
  // The archive that second.o needs comes before the member that needs it.
  const std::vector<LinkInput> inputs{
      {"liba.a", library_a}, {"main.o", main}, {"libb.a", library_b}};
  // With base 0, addresses are the same numbers as offsets into the image.
  const auto linked = qorm_elf::link(inputs, 0);
  ASSERT_TRUE(linked) << described(linked.error());
  // Archive members come after the object given directly, in the order they were extracted rather
  // than the order of the archives on the command line. This is also the order in which their text
  // is laid out.
  EXPECT_EQ(linked->inputs(),
            (std::vector<std::string>{"main.o", "libb.a(first.o)", "liba.a(second.o)"}));
  ASSERT_EQ(linked->extracted().size(), 2U);
  EXPECT_EQ(linked->extracted()[0],
            (qorm_elf::Extraction{
                .member = "libb.a(first.o)", .symbol = "first", .referenced_by = "main.o"}));
  EXPECT_EQ(linked->extracted()[1], (qorm_elf::Extraction{.member = "liba.a(second.o)",
                                                          .symbol = "second",
                                                          .referenced_by = "libb.a(first.o)"}));
  // Three texts of 16 bytes lie at 0, 0x10 and 0x20. main.o's field holds first, 0x10 + 8 = 0x18,
  // and first.o's field, at byte 16, holds second, 0x20 + 8 = 0x28.
  EXPECT_EQ(doubleword_at(linked->bytes(), 0), 0x18U);
  EXPECT_EQ(doubleword_at(linked->bytes(), 16), 0x28U);
}

// The archive does hold a definition of optional, so the zero comes from the weak binding and not
// from a lack of candidates.
TEST(LinkRules, WeakReferencesExtractNothingAndResolveToZero) {
  const Bytes main = object({"main"}, "optional", STB_WEAK);
  const Bytes optional = object({"optional"});
  const Bytes library = archive_writer::write({{"optional.o", optional, {"optional"}}}).bytes;
  const std::vector<LinkInput> inputs{{"main.o", main}, {"lib.a", library}};
  // The base is not zero, so a field of 0 cannot be the address of something in the image: the
  // base is not added to an unresolved weak reference.
  const auto linked = qorm_elf::link(inputs, 0x100);
  ASSERT_TRUE(linked) << described(linked.error());
  EXPECT_TRUE(linked->extracted().empty());
  EXPECT_EQ(doubleword_at(linked->bytes(), 0), 0U);
}

TEST(LinkRules, TwoStrongDefinitionsAreOneDuplicateNamingBoth) {
  const Bytes a = object({"twice"});
  const Bytes b = object({"twice"});
  // The index claims that b.o defines wanted, but b.o defines twice alone. c.o's reference makes
  // the link extract b.o on the strength of that claim.
  const Bytes library = archive_writer::write({{"b.o", b, {"twice", "wanted"}}}).bytes;
  const Bytes c = object({}, "wanted");
  const std::vector<LinkInput> inputs{{"a.o", a}, {"c.o", c}, {"libx.a", library}};
  const auto linked = qorm_elf::link(inputs, 0);
  ASSERT_FALSE(linked);
  // b.o does not define `wanted`: the index lies, and the member is refused before anything.
  ASSERT_TRUE(linked.error().input);
  EXPECT_EQ(message(*linked.error().input),
            "libx.a(b.o): archive index names a member that does not define the symbol");

  // This member defines both names, so the index is true. It is extracted for wanted, and its
  // definition of twice comes along and meets the one in a.o. Both definitions are at .text+0x8
  // because object() puts every name there.
  const Bytes d = object({"twice", "wanted"});
  const Bytes fixed = archive_writer::write({{"d.o", d, {"twice", "wanted"}}}).bytes;
  const std::vector<LinkInput> again{{"a.o", a}, {"c.o", c}, {"libx.a", fixed}};
  const auto refused = qorm_elf::link(again, 0);
  ASSERT_FALSE(refused);
  EXPECT_EQ(described(refused.error()),
            "duplicate symbol twice: defined in a.o (.text+0x8) and in libx.a(d.o) (.text+0x8)\n");
}

TEST(LinkRules, UndefinedReferencesAreProblemsNamingTheirInput) {
  const Bytes a = object({"a"}, "nowhere");
  const std::vector<LinkInput> inputs{{"a.o", a}};
  const auto linked = qorm_elf::link(inputs, 0);
  ASSERT_FALSE(linked);
  // The line names the input, the relocation section and entry, the place being patched and the
  // symbol, then the reason. Entries are counted from 0.
  EXPECT_EQ(described(linked.error()),
            "a.o: .rela.text entry 0: .text+0x0 against nowhere: undefined symbol\n");
  LinkOptions options;
  // The resolver supplies an address for a name that no input defines, and nullopt means it does
  // not know the name. The result is used as an absolute address: the addend is 0, so the field
  // holds 0x1234 exactly.
  options.resolve = [](std::string_view name) -> std::optional<std::uint64_t> {
    if (name == "nowhere") return 0x1234;
    return std::nullopt;
  };
  const auto resolved = qorm_elf::link(inputs, 0, options);
  ASSERT_TRUE(resolved) << described(resolved.error());
  EXPECT_EQ(doubleword_at(resolved->bytes(), 0), 0x1234U);
}

}  // namespace

namespace {

using qorm_elf::MemoryRegion;

// An object with code, read-only data, writable data and zeros, each `size` bytes; the code's
// first doublewords hold __data_load_start, __data_start and __bss_end.
Bytes firmware_object(std::size_t size) {
  Object written;
  // The code is never shorter than 24 bytes, since it has to hold three doubleword fields. With
  // size 32 all four sections are 32 bytes, but with size 8 the code is 24 bytes and the others
  // are 8.
  written.sections.push_back(text(".text.start", std::max<std::size_t>(size, 24), 4));
  // The read-only data and the writable data are filled with different bytes, so a test can tell
  // from one byte which section's contents it was given.
  written.sections.push_back(
      {.name = ".rodata", .flags = SHF_ALLOC, .addralign = 4, .bytes = Bytes(size, 0x11)});
  written.sections.push_back({.name = ".data",
                              .flags = SHF_ALLOC | SHF_WRITE,
                              .addralign = 4,
                              .bytes = Bytes(size, 0x22)});
  // A section of zeros has a size but no contents in the object, so it takes room in RAM and adds
  // nothing to the load image in flash.
  written.sections.push_back({.name = ".bss",
                              .type = SHT_NOBITS,
                              .flags = SHF_ALLOC | SHF_WRITE,
                              .addralign = 4,
                              .nobits_size = size});
  // No input defines these three names, and the tests set no resolver, so the link itself has to
  // provide them from its layout. Their order here fixes the symbol numbers 1 to 3 used by the
  // relocations below.
  written.symbols = {undefined("__data_load_start"), undefined("__data_start"),
                     undefined("__bss_end")};
  written.sections.push_back(
      rela(1, {{.offset = 0, .type = doubleword, .symbol = 1, .addend = 0},
               {.offset = 8, .type = doubleword, .symbol = 2, .addend = 0},
               {.offset = 16, .type = doubleword, .symbol = 3, .addend = 0}}));
  return elf_writer::write(written).bytes;
}

// FLASH is regions[0] and RAM is regions[1], and tests change or inspect them by those positions.
// The permissions decide what goes where: code needs an executable region and writable data a
// writable one.
LinkOptions flash_and_ram(std::uint64_t flash_length, std::uint64_t ram_length) {
  LinkOptions options;
  options.regions = {{.name = "FLASH",
                      .origin = 0x8000000,
                      .length = flash_length,
                      .readable = true,
                      .writable = false,
                      .executable = true},
                     {.name = "RAM",
                      .origin = 0x20000000,
                      .length = ram_length,
                      .readable = true,
                      .writable = true,
                      .executable = false}};
  return options;
}

TEST(LinkRegions, DataRunsInRamAndLoadsFromFlashAfterTheReadOnlyData) {
  const Bytes firmware = firmware_object(32);
  const std::vector<LinkInput> inputs{{"fw.o", firmware}};
  // In flash, 32 bytes of read-only data are followed by code at 0x8000020 and by the load image
  // of .data at 0x8000040. In RAM, .data runs at 0x20000000 with .bss straight after it at
  // 0x20000020.
  const auto linked = qorm_elf::link(inputs, 0x8000000, flash_and_ram(0x1000, 0x1000));
  ASSERT_TRUE(linked) << described(linked.error());
  // Read-only data, code, writable data, zeros, each kind by its region; the zeros keep the
  // data's load offset, as GNU ld gives them.
  const auto& sections = linked->sections();
  ASSERT_EQ(sections.size(), 4U);
  const std::vector<std::tuple<std::string, std::uint64_t, std::uint64_t, std::string>> expected{
      {".rodata", 0x8000000, 0x8000000, "FLASH"},
      {".text", 0x8000020, 0x8000020, "FLASH"},
      {".data", 0x20000000, 0x8000040, "RAM"},
      {".bss", 0x20000020, 0x8000060, "RAM"}};
  for (std::size_t at = 0; at < expected.size(); ++at) {
    const auto& [name, address, load_address, region] = expected[at];
    EXPECT_EQ(sections[at].name, name);
    EXPECT_EQ(sections[at].address, address) << name;
    EXPECT_EQ(sections[at].load_address, load_address) << name;
    EXPECT_EQ(sections[at].region, region) << name;
  }
  // Bytes are fetched by section because the addresses of the two regions lie far apart. Section 1
  // is .text, which starts with the three patched fields. The last one holds the end of .bss:
  // 0x20000020 + 0x20 = 0x20000040.
  const std::span<const std::uint8_t> code = linked->section_bytes(1);
  EXPECT_EQ(doubleword_at(code, 0), 0x8000040U);    // __data_load_start
  EXPECT_EQ(doubleword_at(code, 8), 0x20000000U);   // __data_start
  EXPECT_EQ(doubleword_at(code, 16), 0x20000040U);  // __bss_end
  EXPECT_EQ(linked->section_bytes(2)[0], 0x22);
  ASSERT_EQ(linked->regions().size(), 2U);
  // Flash holds three sections of 0x20 bytes, 0x60 in all. RAM holds .data and .bss, 0x40 in all,
  // so .data is counted in both regions.
  EXPECT_EQ(linked->regions()[0].used, 0x60U);  // the data's load image included
  EXPECT_EQ(linked->regions()[1].used, 0x40U);
}

TEST(LinkRegions, ARegionTooSmallRefusesTheLinkNamingItsLargestSections) {
  const Bytes firmware = firmware_object(32);
  const std::vector<LinkInput> inputs{{"fw.o", firmware}};
  struct Case {
    std::uint64_t flash;
    std::uint64_t ram;
    std::string refusal;  // empty: linked
  };
  // Flash needs 96 bytes and RAM 64. The first row fits to the byte. A flash of 0x5F is 95 bytes,
  // one short, and a flash of 0x41 is 65 bytes, 31 short. .data is listed for either region
  // because it takes room in both, while .bss is listed for RAM alone.
  const std::vector<Case> cases{
      {0x60, 0x40, ""},
      {0x5F, 0x40,
       "region FLASH overflowed by 1 byte\n  fw.o(.rodata) 32 bytes\n  fw.o(.text.start) 32 "
       "bytes\n  fw.o(.data) 32 bytes\n"},
      // The data fits in RAM, but not its load image in flash.
      {0x41, 0x1000,
       "region FLASH overflowed by 31 bytes\n  fw.o(.rodata) 32 bytes\n  fw.o(.text.start) 32 "
       "bytes\n  fw.o(.data) 32 bytes\n"},
      {0x60, 0,
       "region RAM overflowed by 64 bytes\n  fw.o(.data) 32 bytes\n  fw.o(.bss) 32 bytes\n"},
  };
  for (const Case& tried : cases) {
    const auto linked = qorm_elf::link(inputs, 0, flash_and_ram(tried.flash, tried.ram));
    if (tried.refusal.empty()) {
      EXPECT_TRUE(linked) << described(linked.error());
    } else {
      // An ASSERT leaves the whole test at the first failure, so the lengths are printed to say
      // which row it was. The error may only be read once the link is known to have failed.
      ASSERT_FALSE(linked) << tried.flash << " " << tried.ram;
      EXPECT_EQ(described(linked.error()), tried.refusal);
    }
  }
}

TEST(LinkRegions, RegionsThatCannotBeUsedAreRefused) {
  const Bytes firmware = firmware_object(8);
  const std::vector<LinkInput> inputs{{"fw.o", firmware}};
  struct Case {
    LinkOptions options;
    std::string refusal;
  };
  std::vector<Case> cases;
  LinkOptions overlapping = flash_and_ram(0x1000, 0x1000);
  // FLASH covers 0x8000000 to 0x8000fff inclusive, so starting RAM at 0x8000fff makes them share
  // exactly one byte, the smallest overlap there can be.
  overlapping.regions[1].origin = 0x8000FFF;
  cases.push_back(
      {overlapping,
       "regions FLASH (0x8000000 to 0x8000fff) and RAM (0x8000fff to 0x8001ffe) overlap\n"});
  LinkOptions past_end = flash_and_ram(0x1000, 0x1000);
  // The region starts at the last 64-bit address and is 0x1000 bytes long, so computing its end by
  // plain addition would wrap round to a small number and look valid.
  past_end.regions[1].origin = ~std::uint64_t{0};
  cases.push_back({past_end, "region RAM ends past 2^64 - 1\n"});
  LinkOptions no_code = flash_and_ram(0x1000, 0x1000);
  // FLASH stays readable, so .rodata still has a home and only the code is refused. The message
  // names the output section .text, not the input's .text.start.
  no_code.regions[0].executable = false;
  cases.push_back({no_code, "no region for section .text\n"});
  LinkOptions unknown = flash_and_ram(0x1000, 0x1000);
  // A section assigned to a region by name is refused when no region has that name. It does not
  // fall back to FLASH, which its permissions would have allowed.
  unknown.section_regions = {{".rodata", "ROM"}};
  cases.push_back({unknown, "no region ROM for section .rodata\n"});
  for (const Case& tried : cases) {
    const auto linked = qorm_elf::link(inputs, 0, tried.options);
    ASSERT_FALSE(linked) << tried.refusal;
    EXPECT_EQ(described(linked.error()), tried.refusal);
  }
}

}  // namespace

namespace {

// An object whose .debug_info holds the address of its function `name` (a doubleword) and the
// offset of its own .debug_line (a word), as a compiler's line-table reference does.
Bytes object_with_debug(const std::string& name, std::size_t text_size) {
  constexpr std::uint32_t word = 4;
  Object written;
  written.sections.push_back(text(".text." + name, text_size, 4));                             // 1
  // The 12 bytes are exactly the two fields: a doubleword at 0 and a word at 8. With alignment 1,
  // the next object's copy starts right after them, at offset 12 of the merged section.
  written.sections.push_back({.name = ".debug_info", .addralign = 1, .bytes = Bytes(12, 0)});  // 2
  written.sections.push_back({.name = ".debug_line", .addralign = 1, .bytes = Bytes(6, 0)});   // 3
  // Symbol 1 is the section symbol of .debug_line, and symbol 2 is the function, 4 bytes into the
  // code. The offset of 4 shows that the symbol's value is added and not just the section's
  // address.
  written.symbols = {{.type = STT_SECTION, .section = 3}, defined(name, 1, 4)};
  written.sections.push_back({.name = ".rela.debug_info",
                              .type = SHT_RELA,
                              .addralign = 8,
                              .target = 2,
                              .relocations = {{.offset = 0, .type = doubleword, .symbol = 2},
                                              {.offset = 8, .type = word, .symbol = 1}}});
  return elf_writer::write(written).bytes;
}

TEST(LinkDebugSections, AreMergedAndPointAtTheLinkedCode) {
  const Bytes first = object_with_debug("first", 16);
  const Bytes second = object_with_debug("second", 8);
  const std::vector<LinkInput> inputs{{"first.o", first}, {"second.o", second}};
  // The first code section takes 16 bytes from 0x4000, so the second is placed at 0x4010. Debug
  // sections do not take part in those addresses: they are merged separately and read through
  // debug_bytes.
  const auto linked = qorm_elf::link(inputs, 0x4000);
  ASSERT_TRUE(linked) << described(linked.error());
  EXPECT_TRUE(linked->skipped().empty());
  ASSERT_EQ(linked->debug_sections().size(), 2U);
  EXPECT_EQ(linked->debug_sections()[0].name, ".debug_info");
  EXPECT_EQ(linked->debug_sections()[0].size, 24U);
  const std::span<const std::uint8_t> info = linked->debug_bytes(0);
  EXPECT_EQ(doubleword_at(info, 0), 0x4004U);   // first: .text at 0x4000, +4
  EXPECT_EQ(doubleword_at(info, 12), 0x4014U);  // second: .text at 0x4010, +4
  // Each .debug_line reference is its input's offset in the merged .debug_line.
  EXPECT_EQ(info[8], 0);
  // The second object's word lies at 12 + 8 = 20 in the merged .debug_info. It holds 6 because the
  // first object's .debug_line is 6 bytes long. This is an offset within the merged section, with
  // no image base added.
  EXPECT_EQ(info[20], 6);
}

// An object whose `.text.g`, in the COMDAT group g, is patched by `section` (8 bytes) through
// its section symbol, plus 8, with `code`: in the second object of two, a reference into a
// dropped copy.
Bytes object_referring_to_its_group(const Section& section, std::uint32_t code) {
  Object written;
  // For the group section, `target` is the number of the signature symbol, here 2, which is g,
  // while group_members lists section numbers. Section 2 is .text.g, and section 3 is the caller's
  // section, which stays outside the group and so survives when the group is dropped.
  written.sections = {
      {.name = ".group", .type = SHT_GROUP, .addralign = 4, .target = 2, .group_members = {2}},
      text(".text.g", 8, 8),
      section};
  // ELF requires each member of a group to carry this flag as well as being listed in the group
  // section.
  written.sections[1].flags |= SHF_GROUP;
  // The relocation goes through section symbol 1 and not through g. A reference by the name g
  // could be bound to the copy that was kept, but a section symbol means this object's own copy,
  // which in the second object is gone.
  written.sections.push_back(
      {.name = ".rela" + section.name,
       .type = SHT_RELA,
       .addralign = 8,
       .target = 3,
       .relocations = {{.offset = 0, .type = code, .symbol = 1, .addend = 8}}});
  written.symbols = {{.type = STT_SECTION, .section = 2}, defined("g", 2)};
  return elf_writer::write(written).bytes;
}

// The tombstones the link writes into debug information, whatever the addend: 0, 1 where two
// zeros end a list, all ones in .debug_names. A field that cannot hold its tombstone refuses the
// entry as it refuses that value; an allocated reference into a dropped section is refused; the
// relocations of other sections that are not allocated are skipped, as ever.
TEST(LinkDebugSections, ReferencesIntoADroppedCopyTakeTombstonesOnlyInDebugInformation) {
  constexpr std::uint32_t word = 4;
  constexpr std::uint32_t field18_by_4 = 7;
  constexpr std::uint32_t halfword_by_8 = 14;
  struct Case {
    std::string section;
    std::uint64_t flags;
    std::uint32_t code;
    std::uint64_t placed;  // in the second object's copy of the section
    std::string refusal;   // empty: linked
  };
  // Live references hold 0x2008 in every row, and only the second object's field varies. An
  // all-ones tombstone is cut to the field: 32 ones for a word, 64 for a doubleword. In
  // .debug_ranges the tombstone is 1, which a field counting in fours cannot hold, so that row is
  // refused.
  const std::vector<Case> cases{
      {".debug_info", 0, doubleword, 0, ""},
      {".debug_str_offsets", 0, word, 0, ""},
      {".debug_ranges", 0, doubleword, 1, ""},
      {".debug_loc", 0, word, 1, ""},
      {".debug_names", 0, word, 0xFFFFFFFF, ""},
      {".debug_names", 0, doubleword, ~std::uint64_t{0}, ""},
      {".debug_names", 0, halfword_by_8, 0x7FFF8, ""},  // 0xFFFF eights
      {".debug_ranges", 0, field18_by_4, 0,
       "b.o: .rela.debug_ranges entry 0: .debug_ranges+0x0 against .text.g: unrepresentable "
       "relocation type 7 value 0x1\n"},
      {".rodata", SHF_ALLOC, doubleword, 0,
       "b.o: .rela.rodata entry 0: .rodata+0x0 against .text.g: symbol in a dropped section\n"},
  };
  for (const Case& tried : cases) {
    const Section patched{
        .name = tried.section, .flags = tried.flags, .addralign = 1, .bytes = Bytes(8, 0)};
    // Both objects have the same bytes and differ only in input name. The first group called g is
    // kept, so the second object's .text.g is the one dropped.
    const Bytes a = object_referring_to_its_group(patched, tried.code);
    const Bytes b = object_referring_to_its_group(patched, tried.code);
    const std::vector<LinkInput> inputs{{"a.o", a}, {"b.o", b}};
    // The base also has to suit the scaled field: 0x2008 is a multiple of 8, so the row that
    // counts in eights can hold the live address.
    const auto linked = qorm_elf::link(inputs, 0x2000);
    const std::string context = tried.section + " code " + std::to_string(tried.code);
    if (!tried.refusal.empty()) {
      ASSERT_FALSE(linked) << context;
      EXPECT_EQ(described(linked.error()), tried.refusal) << context;
      continue;
    }
    ASSERT_TRUE(linked) << context << ": " << described(linked.error());
    ASSERT_EQ(linked->dropped().size(), 1U) << context;
    EXPECT_EQ(linked->dropped()[0].reason, qorm_elf::DroppedSection::Reason::comdat);
    ASSERT_EQ(linked->debug_sections().size(), 1U) << context;
    const std::span<const std::uint8_t> debug = linked->debug_bytes(0);
    // a.o's reference is live: its .text.g at 0x2000, plus 8.
    EXPECT_EQ(qorm_elf::read_relocation(debug, 0, tried.code, 0), 0x2008U) << context;
    // Each copy of the section is 8 bytes with alignment 1, so b.o's field begins at offset 8 of
    // the merged section. The field is decoded with the same type code that wrote it, so scaled
    // fields compare as full values.
    EXPECT_EQ(qorm_elf::read_relocation(debug, 8, tried.code, 0), tried.placed) << context;
  }
  // .comment is neither allocated nor debug information. Its relocations are skipped in both
  // inputs, including a.o's, whose target was kept, and the link still succeeds.
  const Section comment{.name = ".comment", .addralign = 1, .bytes = Bytes(8, 0)};
  const Bytes a = object_referring_to_its_group(comment, doubleword);
  const Bytes b = object_referring_to_its_group(comment, doubleword);
  const std::vector<LinkInput> inputs{{"a.o", a}, {"b.o", b}};
  const auto linked = qorm_elf::link(inputs, 0x2000);
  ASSERT_TRUE(linked) << described(linked.error());
  EXPECT_EQ(linked->skipped(),
            (std::vector<std::string>{"a.o: .rela.comment", "b.o: .rela.comment"}));
}

}  // namespace

namespace {

TEST(LinkLayoutRule, UnmergedSectionsKeepTheLoadersLayout) {
  Object written;
  // Without merging, sections stay in object order. From the base, .data takes 0 to 5, .text.a is
  // aligned up to 0x10, .rodata takes 0x14 to 0x16, and .text.b is aligned up to 0x18. The odd
  // sizes and mixed alignments make a wrong order or wrong padding show.
  written.sections = {
      {.name = ".data", .flags = SHF_ALLOC | SHF_WRITE, .addralign = 4, .bytes = Bytes(6, 1)},
      text(".text.a", 4, 16),
      {.name = ".rodata", .flags = SHF_ALLOC, .addralign = 1, .bytes = Bytes(3, 2)},
      text(".text.b", 4, 4)};
  written.symbols = {defined("entry", 4, 2)};
  const Bytes object = elf_writer::write(written).bytes;
  const std::vector<LinkInput> inputs{{"one.o", object}};
  LinkOptions options;
  options.merge_sections = false;
  options.entry = "entry";
  const auto linked = qorm_elf::link(inputs, 0x100, options);
  ASSERT_TRUE(linked) << described(linked.error());
  const auto layout = qorm_elf::layout_object(object, 0x100);
  ASSERT_TRUE(layout);
  ASSERT_EQ(linked->sections().size(), layout->sections.size());
  // The expected values come from the loader's own layout of the same object at the same base, so
  // the two have to change together.
  for (std::size_t at = 0; at < layout->sections.size(); ++at) {
    EXPECT_EQ(linked->sections()[at].name, layout->sections[at].name);
    EXPECT_EQ(linked->sections()[at].address, layout->sections[at].address);
    EXPECT_EQ(linked->sections()[at].size, layout->sections[at].size);
  }
  EXPECT_EQ(linked->bytes().size(), layout->size);
  // entry is 2 bytes into section 4, .text.b, which lies at offset 0x18, giving 0x11A.
  EXPECT_EQ(linked->entry(), 0x100U + 0x18 + 2);

  // The same options are used again with only the entry changed, so the refusal can come from
  // nothing else.
  options.entry = "missing";
  const auto refused = qorm_elf::link(inputs, 0x100, options);
  ASSERT_FALSE(refused);
  EXPECT_EQ(described(refused.error()), "entry symbol missing not defined\n");
}

}  // namespace

namespace {

// An empty section ends where it starts: the code placed after it at the same address must not
// be taken for an overlap, nor lose its bytes.
TEST(LinkLayoutRule, AnEmptySectionSharesItsAddressWithTheNext) {
  Object written;
  // The code comes first in the object, the empty read-only section first in the layout.
  written.sections = {
      {.name = ".text", .flags = code_flags, .addralign = 1, .bytes = Bytes{1, 2, 3}},
      {.name = ".rodata.empty", .flags = SHF_ALLOC, .addralign = 64, .bytes = {}}};
  const Bytes object = elf_writer::write(written).bytes;
  const std::vector<LinkInput> inputs{{"empty.o", object}};
  // The base 0x40 already meets the empty section's alignment of 64, so no padding comes before
  // it, and the code with alignment 1 starts at the very same address.
  const auto linked = qorm_elf::link(inputs, 0x40);
  ASSERT_TRUE(linked) << described(linked.error());
  ASSERT_EQ(linked->sections().size(), 2U);
  EXPECT_EQ(linked->sections()[0].address, 0x40U);
  EXPECT_EQ(linked->sections()[1].address, 0x40U);
  EXPECT_EQ(linked->bytes().size(), 3U);
  // Sections that share an address can only be told apart by their position in the list, so the
  // bytes are asked for by index. The last byte is checked because code cut short would lose it
  // first.
  EXPECT_EQ(linked->sections()[1].name, ".text");
  EXPECT_EQ(linked->section_bytes(1)[2], 3);
}

}  // namespace

namespace {

using qorm_elf::DroppedSection;

// Four bytes with alignment 4, so two of these merge into exactly 8 bytes without padding.
Section rodata(std::string name) {
  return {.name = std::move(name), .flags = SHF_ALLOC, .addralign = 4, .bytes = Bytes(4, 0x77)};
}

// What a collected link of one object keeps: main's .text.main refers to the weak definition w in
// .text.w; nothing refers to the read-only data or to .text.unused.
TEST(LinkCollection, SaysWhenNoRootWasGiven) {
  const Bytes a = object({"f"});
  const std::vector<LinkInput> inputs{{"a.o", a}};
  struct Case {
    const char* what;
    bool gc_sections;
    std::string entry;
    std::vector<std::string> keep_symbols;
    std::vector<std::string> keep_sections;
    bool without_roots;
  };
  // The flag is set only when collection is on and no entry, kept symbol or kept section is given.
  // With collection off, having no roots is normal and is not reported. Any one of the three kinds
  // of root clears the flag.
  const std::vector<Case> cases{
      {"no collection", false, "", {}, {}, false},
      {"nothing kept", true, "", {}, {}, true},
      {"an entry", true, "f", {}, {}, false},
      {"a kept symbol", true, "", {"f"}, {}, false},
      {"a kept section", true, "", {}, {".text"}, false},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.what);
    LinkOptions options;
    options.gc_sections = row.gc_sections;
    options.entry = row.entry;
    options.keep_symbols = row.keep_symbols;
    options.keep_sections = row.keep_sections;
    const auto linked = qorm_elf::link(inputs, 0x1000, options);
    // Collecting without a root is not an error: the link succeeds and only the flag tells the
    // caller.
    ASSERT_TRUE(linked) << described(linked.error());
    EXPECT_EQ(linked->collected_without_roots(), row.without_roots);
  }
}

TEST(LinkCollection, AWeakDefinitionIsReachedAndAKeptOutputSectionKeepsItsInputs) {
  Object written;
  written.sections = {text(".text.main", 8, 8),  // 1
                      text(".text.w", 8, 8),     // 2
                      rodata(".rodata"),         // 3
                      rodata(".rodata.str"),     // 4
                      text(".text.unused", 4),   // 5
                      rela(1, {{.offset = 0, .type = doubleword, .symbol = 2}})};
  // Symbol 2, the weak w, is the only thing main's code refers to. It lies 4 bytes into its
  // section, so the patched field shows both that .text.w was kept and where it was placed.
  written.symbols = {defined("main", 1), defined("w", 2, 4, STB_WEAK)};
  const Bytes object = elf_writer::write(written).bytes;
  const std::vector<LinkInput> inputs{{"one.o", object}};
  struct Case {
    std::vector<std::string> keep_sections;
    std::vector<std::string> dropped;
    std::uint64_t w;  // what main's field holds: w, at .text.w+4
  };
  // With no data kept, .text.main is at 0x100 and .text.w at 0x108, so w is 0x10C. Keeping .rodata
  // puts 8 bytes in front and moves w to 0x114. .rodata.str is merged into the output section
  // .rodata, so it is kept under that name and not under its own.
  const std::vector<Case> cases{
      {{}, {".rodata", ".rodata.str", ".text.unused"}, 0x10C},
      // .rodata's 8 bytes come first.
      {{".rodata"}, {".text.unused"}, 0x114},
      // An input's own name is not an output section's.
      {{".rodata.str"}, {".rodata", ".rodata.str", ".text.unused"}, 0x10C},
  };
  for (const Case& tried : cases) {
    LinkOptions options;
    options.gc_sections = true;
    options.entry = "main";
    options.keep_sections = tried.keep_sections;
    const auto linked = qorm_elf::link(inputs, 0x100, options);
    ASSERT_TRUE(linked) << described(linked.error());
    std::vector<std::string> dropped;
    // Dropped sections are compared in order, which here is their order in the object.
    for (const DroppedSection& section : linked->dropped()) {
      EXPECT_EQ(section.reason, DroppedSection::Reason::unused) << section.name;
      dropped.push_back(section.name);
    }
    EXPECT_EQ(dropped, tried.dropped) << testing::PrintToString(tried.keep_sections);
    // The code is the last output section, at index 0 when it is alone and 1 when .rodata is kept.
    // .text.main comes first in it, so main's field is at offset 0.
    EXPECT_EQ(doubleword_at(linked->section_bytes(linked->sections().size() - 1), 0), tried.w);
  }
}

// A reference to `__start_NAME` or `__stop_NAME` keeps every section NAME only when it is made
// from a section kept: .data.dead's, dropped itself, keeps nothing.
TEST(LinkCollection, BoundsOfASectionKeepItOnlyFromAKeptSection) {
  // Builds the same object with the two bound references placed either in section 1, which the
  // entry keeps, or in section 2, which nothing refers to. Symbols 2 and 3 are the bounds, and
  // nothing else mentions orph.
  const auto inputs_referring_from = [](std::uint32_t referring) {
    Object written;
    written.sections = {text(".text.main", 16, 8),                                        // 1
                        text(".text.dead", 16, 8),                                        // 2
                        text("orph", 4),                                                  // 3
                        rela(referring, {{.offset = 0, .type = doubleword, .symbol = 2},  //
                                         {.offset = 8, .type = doubleword, .symbol = 3}})};
    written.symbols = {defined("main", 1), undefined("__start_orph"), undefined("__stop_orph")};
    return elf_writer::write(written).bytes;
  };
  struct Case {
    std::uint32_t referring;
    std::vector<std::string> dropped;
  };
  // In the second row the link succeeds even though no orph section is left for the names to
  // bound, because the references to them lie in a section that was itself dropped.
  const std::vector<Case> cases{{1, {".text.dead"}}, {2, {".text.dead", "orph"}}};
  for (const Case& tried : cases) {
    const Bytes object = inputs_referring_from(tried.referring);
    const std::vector<LinkInput> inputs{{"one.o", object}};
    LinkOptions options;
    options.gc_sections = true;
    options.entry = "main";
    const auto linked = qorm_elf::link(inputs, 0x100, options);
    ASSERT_TRUE(linked) << described(linked.error());
    std::vector<std::string> dropped;
    for (const DroppedSection& section : linked->dropped()) dropped.push_back(section.name);
    EXPECT_EQ(dropped, tried.dropped) << tried.referring;
  }
}

// A group whose signature is a section symbol is signed by that section's name: groups of two
// names are both kept, and the second group of one name is dropped, its code section listed
// once (its relocation section, a member too, is not listed).
TEST(LinkGroups, SectionSymbolsSignByTheirSectionsNames) {
  const auto grouped = [](const std::string& name) {
    Object written;
    // The group's `target` of 1 is its signature, the section symbol of section 2. The members are
    // section 2 and its relocations, section 3. The relocation uses symbol 0, ELF's null symbol,
    // so the field holds just the addend 5 wherever the code is placed.
    written.sections = {
        {.name = ".group", .type = SHT_GROUP, .addralign = 4, .target = 1, .group_members = {2, 3}},
        text(name, 8, 8),
        rela(2, {{.offset = 0, .type = doubleword, .symbol = 0, .addend = 5}})};
    // Both members need the group flag, the relocation section too, since it has to go together
    // with the code it patches.
    written.sections[1].flags |= SHF_GROUP;
    written.sections[2].flags |= SHF_GROUP;
    written.symbols = {{.type = STT_SECTION, .section = 2}};
    return elf_writer::write(written).bytes;
  };
  const Bytes a = grouped(".text.x");
  const Bytes b = grouped(".text.y");
  const Bytes c = grouped(".text.x");
  const std::vector<LinkInput> inputs{{"a.o", a}, {"b.o", b}, {"c.o", c}};
  const auto linked = qorm_elf::link(inputs, 0);
  ASSERT_TRUE(linked) << described(linked.error());
  // c.o repeats the name .text.x from a.o and loses to it, as the first group of a name is kept.
  // b.o's group comes between them and is untouched.
  EXPECT_EQ(linked->dropped(),
            (std::vector<DroppedSection>{{.input = "c.o",
                                          .name = ".text.x",
                                          .reason = DroppedSection::Reason::comdat,
                                          .size = 8}}));
  ASSERT_EQ(linked->sections().size(), 1U);
  std::vector<std::string> kept;
  for (const qorm_elf::PlacedInputSection& input : linked->sections()[0].inputs) {
    kept.push_back(input.input + "(" + input.name + ")");
  }
  EXPECT_EQ(kept, (std::vector<std::string>{"a.o(.text.x)", "b.o(.text.y)"}));
  // a.o's code fills bytes 0 to 7, so byte 8 starts b.o's.
  EXPECT_EQ(doubleword_at(linked->bytes(), 8), 5U);  // b's copy patched
}

// The limit is the most bytes a link makes, flat or in regions, its debug sections included: an
// image of exactly image_limit bytes links, one byte more is refused.
TEST(LinkImageLimit, AnImageOfExactlyTheLimitLinks) {
  const auto object = [](std::size_t debug_size) {
    Object written;
    // Six bytes of code followed by an alignment of 0x20 leave a gap when laid out flat: from
    // 0x100A to 0x1020 is 22 bytes. The padding and the zeros both count towards the image: 6 + 22
    // + 16 = 44, or 0x2C.
    written.sections = {text(".text", 6, 4),
                        {.name = ".bss",
                         .type = SHT_NOBITS,
                         .flags = SHF_ALLOC | SHF_WRITE,
                         .addralign = 0x20,
                         .nobits_size = 16}};
    // With size 0 the debug section is left out entirely, so those rows test the image alone.
    if (debug_size != 0) {
      written.sections.push_back(
          {.name = ".debug_info", .addralign = 1, .bytes = Bytes(debug_size, 0)});
    }
    return elf_writer::write(written).bytes;
  };
  struct Case {
    std::string layout;
    LinkOptions options;
    std::size_t debug_size;
    std::uint64_t image_size;
  };
  // Flat from 0x1004: .text up to 0x100A, .bss from 0x1020 up to 0x1030. In regions: 6 bytes of
  // FLASH, 16 of RAM.
  std::vector<Case> cases{{"flat", {}, 0, 0x2C},
                          {"flat with debug", {}, 12, 0x2C},
                          {"regions", flash_and_ram(0x100, 0x100), 0, 22},
                          {"regions with debug", flash_and_ram(0x100, 0x100), 12, 22}};
  // The rows are taken by non-const reference because each one's limit is set and then lowered in
  // place.
  for (Case& tried : cases) {
    const Bytes written = object(tried.debug_size);
    const std::vector<LinkInput> inputs{{"one.o", written}};
    // The limit covers the image and the debug bytes together, while bytes() returns the image
    // alone. Flat with debug, the limit is 44 + 12 = 56 and the image is still 44 bytes.
    tried.options.image_limit = tried.image_size + tried.debug_size;
    const auto linked = qorm_elf::link(inputs, 0x1004, tried.options);
    ASSERT_TRUE(linked) << tried.layout << ": " << described(linked.error());
    EXPECT_EQ(linked->bytes().size(), tried.image_size) << tried.layout;
    // One byte less must be refused. Together with the link above, this pins the limit as
    // inclusive.
    --tried.options.image_limit;
    const auto refused = qorm_elf::link(inputs, 0x1004, tried.options);
    ASSERT_FALSE(refused) << tried.layout;
    EXPECT_EQ(described(refused.error()), "image too large\n") << tried.layout;
  }
}

}  // namespace
