// Strings and constants of SHF_MERGE sections kept once, and references into them, on small
// written objects with the numbers worked by hand.
#include <elf.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "model/merge_model.hpp"
#include "qorm_elf/link.hpp"
#include "support/elf_writer.hpp"

namespace {

using elf_writer::Object;
using elf_writer::Relocation;
using elf_writer::Section;
using elf_writer::Symbol;
using qorm_elf::LinkInput;
using qorm_elf::LinkOptions;

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t doubleword = 5;
constexpr std::uint32_t base = 0x1000;
// Without SHF_STRINGS, as in `constants`, a section is cut into entries of fixed size instead of
// at terminators.
constexpr std::uint64_t strings = SHF_ALLOC | SHF_MERGE | SHF_STRINGS;
constexpr std::uint64_t constants = SHF_ALLOC | SHF_MERGE;

// Keeps NULs that lie inside the view. A literal with embedded NULs needs its length passed to the
// view, since a view made from a bare pointer ends at the first one: `std::string_view("ab\0", 3)`
// has three bytes, the terminator among them.
Bytes text_of(std::string_view text) { return {text.begin(), text.end()}; }

// Section 1 is the merge section, 2 a .text of one doubleword per reference, 3 its RELA;
// symbol 1 is section 1's section symbol and symbol 2 the local `inside` at `inside_at`.
// Each reference is a symbol index and an addend.
struct Merging {
  // The defaults describe a section of byte-wide strings at alignment 1, so a test names just the
  // fields it changes, in this order.
  std::string name = ".rodata.str1.1";
  std::uint64_t flags = strings;
  std::uint64_t entry_size = 1;
  std::uint64_t alignment = 1;
  Bytes bytes{};
  std::vector<std::pair<std::uint32_t, std::int64_t>> references{};
  // An offset into the merge section, not checked here: the malformed cases set it to 3 in a
  // section of 3 bytes to get a symbol past the end.
  std::uint64_t inside_at = 0;
  bool debug = false;  // section 2 is .debug_info, not .text
};

Bytes object(const Merging& merging) {
  Object written;
  // Push order fixes the section indexes that the relocation target and both symbols use, so the
  // merge section must come first and the referring section second.
  written.sections.push_back({.name = merging.name,
                              .flags = merging.flags,
                              .addralign = merging.alignment,
                              .bytes = merging.bytes,
                              .entsize = merging.entry_size});
  // Without SHF_ALLOC the debug variant takes no part in the loaded image. The cast keeps the
  // conditional a 64-bit unsigned value; as an int it would be a narrowing conversion inside the
  // braces, which does not compile.
  written.sections.push_back({.name = merging.debug ? ".debug_info" : ".text",
                              .flags = merging.debug ? 0 : std::uint64_t{SHF_ALLOC | SHF_EXECINSTR},
                              .addralign = 8,
                              .bytes = Bytes(8 * merging.references.size(), 0)});
  std::vector<Relocation> entries;
  entries.reserve(merging.references.size());
  // Reference n fills the doubleword at 8 * n, so the linked fields can be read back by their
  // place in `references`.
  for (std::size_t at = 0; at < merging.references.size(); ++at) {
    entries.push_back({.offset = 8 * at,
                       .type = doubleword,
                       .symbol = merging.references[at].first,
                       .addend = merging.references[at].second});
  }
  written.sections.push_back({.name = merging.debug ? ".rela.debug_info" : ".rela.text",
                              .type = SHT_RELA,
                              .addralign = 8,
                              .target = 2,
                              .relocations = std::move(entries)});
  // Nameless, as section symbols are. A relocation against it picks its string by the addend
  // alone, whereas one against `inside` has the symbol's own offset as well.
  written.symbols.push_back({.name = {}, .type = STT_SECTION, .section = 1});
  written.symbols.push_back({.name = "inside", .section = 1, .value = merging.inside_at});
  return elf_writer::write(written).bytes;
}

// These two follow the order in which `object` pushes its symbols, index 0 being ELF's null
// symbol.
constexpr std::uint32_t section_symbol = 1;
constexpr std::uint32_t inside = 2;

// Puts the value together from the lowest byte up, so the result does not depend on the host:
// bytes 34 12 followed by six zeros give 0x1234. The caller makes sure that eight bytes remain at
// `offset`.
std::uint64_t doubleword_at(std::span<const std::uint8_t> bytes, std::size_t offset) {
  std::uint64_t value = 0;
  for (std::size_t byte = 0; byte < 8; ++byte) {
    value |= std::uint64_t{bytes[offset + byte]} << (8 * byte);
  }
  return value;
}

// The NUL-terminated string at `address` of the image.
std::string string_at(std::span<const std::uint8_t> bytes, std::uint64_t address) {
  std::string text;
  // The bound comes before the read, so an address at or past the end gives an empty string, and a
  // string without a terminator stops at the end of the bytes.
  for (std::size_t at = address; at < bytes.size() && bytes[at] != 0; ++at) {
    text.push_back(static_cast<char>(bytes[at]));
  }
  return text;
}

// What each object's references read in the linked image, object by object.
std::vector<std::string> strings_referenced(const qorm_elf::LinkedImage& image) {
  // Works from the fields the link filled in, so a result shows both that the string survived and
  // that the reference was moved to it. Inputs contribute their fields in link order.
  std::vector<std::string> read;
  for (std::size_t at = 0; at < image.sections().size(); ++at) {
    if (image.sections()[at].name != ".text") continue;
    const auto text = image.section_bytes(at);
    for (std::size_t field = 0; field < text.size() / 8; ++field) {
      // The field holds an absolute address, and taking `base` away gives the offset into the
      // image. This fits only images linked at `base`.
      read.push_back(string_at(image.bytes(), doubleword_at(text, 8 * field) - base));
    }
  }
  return read;
}

// The reference points into the image, which must outlive it. A missing section throws, and gtest
// reports that as a failure of the running test.
const qorm_elf::OutputSection& section_named(const qorm_elf::LinkedImage& image,
                                             std::string_view name) {
  for (const qorm_elf::OutputSection& section : image.sections()) {
    if (section.name == name) return section;
  }
  throw std::runtime_error("no output section " + std::string(name));
}

// Takes a plain function pointer, so the lambdas passed to it cannot capture.
LinkOptions with(void (*set)(LinkOptions&)) {
  LinkOptions options;
  set(options);
  return options;
}

// The same link without merging, used to show that a difference or a refusal comes from merging
// and not from the object.
const LinkOptions copy_whole = with([](LinkOptions& options) { options.merge_duplicates = false; });

std::string described(const qorm_elf::LinkError& error) {
  std::ostringstream text;
  text << error;
  return text.str();
}

// "hello" holds "lo" and "" at its end; "world" is in both objects.
const Merging first_strings{.bytes = text_of(std::string_view("hello\0world\0\0", 13)),
                            .references = {{section_symbol, 6}, {inside, 2}, {section_symbol, 12}},
                            .inside_at = 0};
// "world" lies at 0, "lo" at 6 and "xyz" at 9, so the three references read "lo", "yz" (`inside`
// at 9, plus 1) and "xyz".
const Merging second_strings{.bytes = text_of(std::string_view("world\0lo\0xyz\0", 13)),
                             .references = {{section_symbol, 6}, {inside, 1}, {section_symbol, 9}},
                             .inside_at = 9};

TEST(LinkMerge, StringsAreKeptOnceAndAStringThatEndsAnotherSharesItsBytes) {
  const Bytes a = object(first_strings);
  const Bytes b = object(second_strings);
  const std::vector<LinkInput> inputs{{.name = "a.o", .bytes = a}, {.name = "b.o", .bytes = b}};
  const auto image = qorm_elf::link(inputs, base);
  ASSERT_TRUE(image) << described(image.error());
  // hello\0 world\0 xyz\0, in order of first appearance; "", "lo" and the second "world" share.
  const qorm_elf::OutputSection& rodata = section_named(*image, ".rodata");
  // 6 + 6 + 4 bytes, where the two inputs together brought 26.
  EXPECT_EQ(rodata.size, 16U);
  const auto bytes = image->bytes().subspan(rodata.address - base, 16);
  EXPECT_EQ(Bytes(bytes.begin(), bytes.end()),
            text_of(std::string_view("hello\0world\0xyz\0", 16)));
  // Each input still shows the bytes it brought.
  ASSERT_EQ(rodata.inputs.size(), 2U);
  EXPECT_EQ(rodata.inputs[0].size, 13U);
  EXPECT_EQ(rodata.inputs[1].size, 13U);
  // The first three are a.o's: addend 6 is "world", `inside` at 0 plus 2 is "llo", and addend 12
  // is the empty string. A reference into the middle of a string keeps its distance from the
  // string's start.
  EXPECT_EQ(strings_referenced(*image),
            (std::vector<std::string>{"world", "llo", "", "lo", "yz", "xyz"}));
  const auto symbol = std::ranges::find(image->locals(), "b.o", &qorm_elf::LinkedSymbol::input);
  ASSERT_NE(symbol, image->locals().end());
  // "hello" and "world" with their terminators fill the first 12 bytes, which puts "xyz" at 12
  // although it was at 9 in its own section.
  EXPECT_EQ(symbol->address, rodata.address + 12);  // b.o's `inside` is its "xyz"

  // The other order keeps the same pieces, b.o's first.
  const std::vector<LinkInput> swapped{inputs[1], inputs[0]};
  const auto other = qorm_elf::link(swapped, base);
  ASSERT_TRUE(other) << described(other.error());
  EXPECT_EQ(section_named(*other, ".rodata").size, 16U);
  // The order of the fields follows the inputs, and each still reads the same string, although
  // "lo" now comes before the "hello" whose end it is.
  EXPECT_EQ(strings_referenced(*other),
            (std::vector<std::string>{"lo", "yz", "xyz", "world", "llo", ""}));
}

TEST(LinkMerge, ARegionCountsTheMergedSize) {
  const Bytes a = object(first_strings);
  const Bytes b = object(second_strings);
  const std::vector<LinkInput> inputs{{.name = "a.o", .bytes = a}, {.name = "b.o", .bytes = b}};
  const auto in_flash = [](LinkOptions& options) {
    options.regions = {{.name = "FLASH",
                        .origin = 0x8000,
                        .length = 0x1000,
                        .readable = true,
                        .writable = false,
                        .executable = true}};
  };
  // The region gives the address, so the base is 0.
  const auto image = qorm_elf::link(inputs, 0, with(in_flash));
  ASSERT_TRUE(image) << described(image.error());
  // 16 bytes of strings, then .text at 16: 48 bytes.
  ASSERT_EQ(image->regions().size(), 1U);
  // The six references, three from each object, make the 48 bytes of .text. Without merging the
  // strings would count for more than 16.
  EXPECT_EQ(image->regions()[0].used, 16U + 48U);
}

TEST(LinkMerge, ConstantsAreKeptOnceByEntrySizeAtTheirAlignment) {
  // Lays each value out lowest byte first in `size` bytes, so {0xA, 0xB} at size 8 puts 0xB at
  // offset 8.
  const auto words = [](const std::vector<std::uint64_t>& values, std::size_t size) {
    Bytes bytes;
    for (const std::uint64_t value : values) {
      for (std::size_t byte = 0; byte < size; ++byte) {
        bytes.push_back(static_cast<std::uint8_t>(value >> (8 * byte)));
      }
    }
    return bytes;
  };
  // Addend 8 picks the second constant, 0xB. Addend 3 points inside the first one, to see that an
  // offset within an entry is kept.
  const Bytes a = object({.name = ".rodata.cst8",
                          .flags = constants,
                          .entry_size = 8,
                          .alignment = 8,
                          .bytes = words({0xA, 0xB}, 8),
                          .references = {{section_symbol, 8}, {section_symbol, 3}},
                          .inside_at = 0});
  // Shares 0xB and 0xA with a.o in another order and adds 0xC. Addend 16 is 0xA, which has to be
  // found at a.o's copy, and `inside` at 8 is 0xC.
  const Bytes b = object({.name = ".rodata.cst8",
                          .flags = constants,
                          .entry_size = 8,
                          .alignment = 8,
                          .bytes = words({0xB, 0xC, 0xA}, 8),
                          .references = {{section_symbol, 16}, {inside, 0}},
                          .inside_at = 8});
  // The 7 occurs twice within this one section, and addend 4 refers to the second, which is to be
  // folded onto the first.
  const Bytes c = object({.name = ".rodata.cst4",
                          .flags = constants,
                          .entry_size = 4,
                          .alignment = 4,
                          .bytes = words({0x7, 0x7, 0x9}, 4),
                          .references = {{section_symbol, 4}, {section_symbol, 8}},
                          .inside_at = 0});
  const std::vector<LinkInput> inputs{
      {.name = "a.o", .bytes = a}, {.name = "b.o", .bytes = b}, {.name = "c.o", .bytes = c}};
  const auto image = qorm_elf::link(inputs, base);
  ASSERT_TRUE(image) << described(image.error());
  // A B C of 8 bytes, then 7 9 of 4.
  const qorm_elf::OutputSection& rodata = section_named(*image, ".rodata");
  // 3 * 8 + 2 * 4, where the inputs bring 16 + 24 + 12 = 52 bytes.
  EXPECT_EQ(rodata.size, 32U);
  const auto memory = image->bytes();
  // Follows field `field` of .text to the constant it addresses and reads `size` bytes there, so
  // the value is checked wherever the link has put it.
  const auto read = [&](std::size_t text, std::size_t field, std::size_t size) {
    const std::uint64_t address = doubleword_at(image->section_bytes(text), 8 * field) - base;
    std::uint64_t value = 0;
    for (std::size_t byte = 0; byte < size; ++byte) {
      value |= std::uint64_t{memory[address + byte]} << (8 * byte);
    }
    return value;
  };
  // `section_bytes` takes a section's index, which is the distance of the found section from the
  // first.
  const std::size_t text = static_cast<std::size_t>(
      std::ranges::find(image->sections(), ".text", &qorm_elf::OutputSection::name) -
      image->sections().begin());
  // .text holds a.o's two fields, then b.o's, then c.o's.
  EXPECT_EQ(read(text, 0, 8), 0xBU);
  EXPECT_EQ(doubleword_at(image->section_bytes(text), 8) - rodata.address, 3U);  // A, byte 3
  EXPECT_EQ(read(text, 2, 8), 0xAU);
  EXPECT_EQ(read(text, 3, 8), 0xCU);
  EXPECT_EQ(read(text, 4, 4), 0x7U);
  EXPECT_EQ(read(text, 5, 4), 0x9U);
  // Field 4 is c.o's first. The 4-byte constants begin after three of 8 bytes, so the surviving 7
  // is at 24; at 28 is the 9.
  EXPECT_EQ(doubleword_at(image->section_bytes(text), std::size_t{8} * 4) - rodata.address, 24U);
}

TEST(LinkMerge, KindsApartAndTheOffSwitchCopyWhole) {
  // The same strings at alignment 4 instead of 1. The two sections then differ in kind, so "world"
  // is kept in both and "lo" does not share the end of "hello".
  Merging aligned = second_strings;
  aligned.name = ".rodata.str1.4";
  aligned.alignment = 4;
  const Bytes a = object(first_strings);
  const Bytes b = object(aligned);
  const std::vector<LinkInput> inputs{{.name = "a.o", .bytes = a}, {.name = "b.o", .bytes = b}};
  const auto image = qorm_elf::link(inputs, base);
  ASSERT_TRUE(image) << described(image.error());
  // a.o's hello\0world\0 and, from 12, b.o's strings each at 4: world\0.. lo\0. xyz\0.
  EXPECT_EQ(section_named(*image, ".rodata").size, 12U + 16U);
  EXPECT_EQ(strings_referenced(*image),
            (std::vector<std::string>{"world", "llo", "", "lo", "yz", "xyz"}));

  const auto copied = qorm_elf::link(inputs, base, copy_whole);
  ASSERT_TRUE(copied) << described(copied.error());
  // a.o's 13 bytes are padded to 16 for b.o's alignment of 4, and b.o's 13 follow unchanged.
  EXPECT_EQ(section_named(*copied, ".rodata").size, 16U + 13U);
  // The same six strings as when merged: merging may change where a string lies, not what a
  // reference reads.
  EXPECT_EQ(strings_referenced(*copied),
            (std::vector<std::string>{"world", "llo", "", "lo", "yz", "xyz"}));
}

TEST(LinkMerge, DebugStringsAreMergedAndTheirReferencesFollow) {
  Merging first = first_strings;
  Merging second = second_strings;
  // Changes local copies, so the shared constants keep their allocated form for the other tests.
  for (Merging* debug : {&first, &second}) {
    debug->name = ".debug_str";
    debug->flags = SHF_MERGE | SHF_STRINGS;
    debug->debug = true;
  }
  const Bytes a = object(first);
  const Bytes b = object(second);
  const std::vector<LinkInput> inputs{{.name = "a.o", .bytes = a}, {.name = "b.o", .bytes = b}};
  const auto image = qorm_elf::link(inputs, base);
  ASSERT_TRUE(image) << described(image.error());
  const auto& sections = image->debug_sections();
  const auto str = std::ranges::find(sections, ".debug_str", &qorm_elf::OutputSection::name);
  const auto info = std::ranges::find(sections, ".debug_info", &qorm_elf::OutputSection::name);
  ASSERT_NE(str, sections.end());
  ASSERT_NE(info, sections.end());
  EXPECT_EQ(str->size, 16U);
  // Debug sections are a list of their own, and `debug_bytes` takes the position in that list, not
  // in `sections()`.
  const auto strs = image->debug_bytes(static_cast<std::size_t>(str - sections.begin()));
  const auto fields = image->debug_bytes(static_cast<std::size_t>(info - sections.begin()));
  std::vector<std::string> read;
  read.reserve(6);
  // Three references from each object, a.o's first. The values are offsets from the start of
  // .debug_str, so `base` is not taken away as it is for .text.
  for (std::size_t field = 0; field < 6; ++field) {
    read.push_back(string_at(strs, doubleword_at(fields, 8 * field)));
  }
  EXPECT_EQ(read, (std::vector<std::string>{"world", "llo", "", "lo", "yz", "xyz"}));
}

TEST(LinkMerge, AnUnreachedMergeSectionIsDroppedWithItsPieces) {
  Object start;
  // Named .text.start, not .text, which sets it apart from a.o's .text when the second link below
  // keeps sections by name.
  start.sections.push_back(
      {.name = ".text.start", .flags = SHF_ALLOC | SHF_EXECINSTR, .bytes = Bytes(4, 0)});
  start.symbols.push_back({.name = "_start", .binding = STB_GLOBAL, .section = 1});
  const Bytes entry = elf_writer::write(start).bytes;
  // a.o's .text refers to its strings but nothing reaches a.o; b.o's nothing refers to.
  const Bytes a = object(first_strings);
  const std::vector<LinkInput> inputs{{.name = "start.o", .bytes = entry},
                                      {.name = "a.o", .bytes = a}};
  const auto image =
      qorm_elf::link(inputs, base, with([](LinkOptions& options) { options.gc_sections = true; }));
  ASSERT_TRUE(image) << described(image.error());
  // The output section is gone altogether, not merely empty.
  EXPECT_TRUE(std::ranges::find(image->sections(), ".rodata", &qorm_elf::OutputSection::name) ==
              image->sections().end());
  const auto kept = qorm_elf::link(inputs, base, with([](LinkOptions& options) {
                                     options.gc_sections = true;
                                     // Keeping a.o's .text as a root is enough: its relocations
                                     // reach the strings, which stay without being named here.
                                     options.keep_sections = {".text"};
                                   }));
  ASSERT_TRUE(kept) << described(kept.error());
  // "hello" and "world" with their terminators; the empty string shares one of these.
  EXPECT_EQ(section_named(*kept, ".rodata").size, 12U);
}

TEST(LinkMerge, MalformedMergeSectionsAndReferencesAreRefusedNamingThem) {
  struct Case {
    std::string what;
    Merging merging;
    std::string message;
  };
  // Messages are compared whole, final newline included. 12 bytes leave 4 over at entry size 8. In
  // the wide string the units are 61 00 and 00 62, so the two zeros side by side belong to
  // different units and terminate nothing. Addend 3 in a section of 3 bytes is already past the
  // end, its last byte being 2. Addend -1 is taken as unsigned, which makes it the largest offset
  // and not one before the start.
  const std::vector<Case> cases{
      {"size not a multiple",
       {.name = ".rodata.cst8", .flags = constants, .entry_size = 8, .bytes = Bytes(12, 1)},
       "a.o: .rodata.cst8: size 12 not a multiple of its entry size 8\n"},
      {"last string without NUL",
       {.bytes = text_of("ab\0cd")},
       "a.o: .rodata.str1.1: string not NUL-terminated\n"},
      {"a section smaller than its entry",
       {.name = ".rodata.cst16", .flags = constants, .entry_size = 16, .bytes = Bytes(8, 1)},
       "a.o: .rodata.cst16: size 8 not a multiple of its entry size 16\n"},
      {"wide strings ending in half a terminator",
       {.name = ".rodata.str2.2",
        .entry_size = 2,
        .alignment = 2,
        .bytes = text_of(std::string_view("a\0\0b", 4))},
       "a.o: .rodata.str2.2: string not NUL-terminated\n"},
      {"addend past the end",
       {.bytes = text_of(std::string_view("ab\0", 3)), .references = {{section_symbol, 3}}},
       "a.o: .rela.text entry 0: .text+0x0 against .rodata.str1.1: addend 0x3 past the end of "
       "the merged section\n"},
      {"negative addend",
       {.bytes = text_of(std::string_view("ab\0", 3)), .references = {{section_symbol, -1}}},
       "a.o: .rela.text entry 0: .text+0x0 against .rodata.str1.1: addend 0xffffffffffffffff "
       "past the end of the merged section\n"},
      {"symbol past the end",
       {.bytes = text_of(std::string_view("ab\0", 3)), .references = {{inside, 0}}, .inside_at = 3},
       "a.o: .rela.text entry 0: .text+0x0 against inside: symbol past the end of its merged "
       "section\n"},
  };
  for (const Case& refused : cases) {
    SCOPED_TRACE(refused.what);
    const Bytes a = object(refused.merging);
    const std::vector<LinkInput> inputs{{.name = "a.o", .bytes = a}};
    const auto image = qorm_elf::link(inputs, base);
    ASSERT_FALSE(image);
    EXPECT_EQ(described(image.error()), refused.message);
    // Copied whole, the same object links.
    EXPECT_TRUE(qorm_elf::link(inputs, base, copy_whole));
  }
}

TEST(LinkMerge, PiecesPaddedPastTheImageLimitAreRefused) {
  // Three strings at a 32 KiB alignment take 64 KiB and more merged; copied whole, 32 KiB and 6.
  const Bytes a = object(
      {.alignment = std::uint64_t{1} << 15, .bytes = text_of(std::string_view("a\0b\0c\0", 6))});
  const std::vector<LinkInput> inputs{{.name = "a.o", .bytes = a}};
  // The limit is 65536. With every string at a multiple of 32768, "a" is at 0, "b" at 32768 and
  // "c" at 65536, which ends at 65538, so the padding and not the 6 bytes of content goes over.
  const LinkOptions merged =
      with([](LinkOptions& options) { options.image_limit = std::uint64_t{1} << 16; });
  LinkOptions copied = merged;
  copied.merge_duplicates = false;
  const auto image = qorm_elf::link(inputs, 0, merged);
  ASSERT_FALSE(image);
  EXPECT_EQ(described(image.error()),
            "a.o: .rodata.str1.1: merged pieces at their alignment larger than the image\n");
  // Only merging separates the strings by padding, so the same limit is enough for the whole copy.
  EXPECT_TRUE(qorm_elf::link(inputs, 0, copied));
}

TEST(LinkMerge, AReferenceInsideAWideTerminatorKeepsItsOffsetInTheSharedString) {
  // "a" ends "ba" and shares its bytes from 2; byte 3 of the section is the second byte of its
  // terminator, 5 into "ba"; the terminator's end is past the section.
  const Bytes a = object({.name = ".rodata.str2.2",
                          .entry_size = 2,
                          .alignment = 2,
                          .bytes = text_of(std::string_view("a\0\0\0b\0a\0\0\0", 10)),
                          .references = {{section_symbol, 3}, {inside, 1}},
                          .inside_at = 2});
  const std::vector<LinkInput> inputs{{.name = "a.o", .bytes = a}};
  const auto image = qorm_elf::link(inputs, base);
  ASSERT_TRUE(image) << described(image.error());
  const qorm_elf::OutputSection& rodata = section_named(*image, ".rodata");
  // "ba" and its terminator, three units, are all that is kept.
  EXPECT_EQ(rodata.size, 6U);
  // Index 1 is .text, which follows .rodata in the output. The string "a" now starts at 2, so its
  // byte 3 is at 5.
  EXPECT_EQ(doubleword_at(image->section_bytes(1), 0) - rodata.address, 5U);
  // Here `inside` itself moves from 2 to 4 and the addend 1 is put on top, which has to agree with
  // the field above.
  EXPECT_EQ(doubleword_at(image->section_bytes(1), 8) - rodata.address, 5U);
}

TEST(LinkMerge, EntrySizeZeroIsCopiedWhole) {
  // With no entry size there is nothing to cut the section by, so the repeated "ab" stays twice in
  // each input and both inputs are kept in full: 6 + 6 bytes.
  const Bytes a = object({.entry_size = 0,
                          .bytes = text_of(std::string_view("ab\0ab\0", 6)),
                          .references = {{section_symbol, 3}}});
  const std::vector<LinkInput> inputs{{.name = "a.o", .bytes = a}, {.name = "b.o", .bytes = a}};
  const auto image = qorm_elf::link(inputs, base);
  ASSERT_TRUE(image) << described(image.error());
  EXPECT_EQ(section_named(*image, ".rodata").size, 12U);
}

}  // namespace

namespace {

TEST(LinkMerge, AStringSharesTheNearestStringItEndsWhosePlaceKeepsTheAlignment) {
  // At a 4-byte alignment "fg" cannot lie 1 byte into "afg", the nearest string it ends read
  // backwards, but can 4 bytes into "bbbbfg": 7 bytes, padding to 8, then "afg": 12 in all.
  const Bytes a = object({.name = ".rodata.str1.4",
                          .alignment = 4,
                          .bytes = text_of(std::string_view("bbbbfg\0afg\0fg\0", 14)),
                          .references = {{section_symbol, 11}}});
  const std::vector<LinkInput> inputs{{.name = "a.o", .bytes = a}};
  const auto image = qorm_elf::link(inputs, base);
  ASSERT_TRUE(image) << described(image.error());
  const qorm_elf::OutputSection& rodata = section_named(*image, ".rodata");
  EXPECT_EQ(rodata.size, 12U);
  EXPECT_EQ(strings_referenced(*image), std::vector<std::string>{"fg"});
  // 4 is its place inside "bbbbfg". Sharing with "afg", which starts at 8, would have given 9, not
  // a multiple of 4.
  EXPECT_EQ(doubleword_at(image->section_bytes(1), 0) - rodata.address, 4U);
}

}  // namespace

namespace {

// The link fuzzer's inputs, as it cuts a file into them at each FF 'Q' 'L' FF.
std::vector<Bytes> fuzzer_inputs(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  const Bytes bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  constexpr std::array<std::uint8_t, 4> separator{0xFF, 'Q', 'L', 0xFF};
  std::vector<Bytes> parts;
  auto from = bytes.begin();
  // At most three cuts are made, so there are at most four parts, and a further separator stays
  // inside the last one. A file without a separator gives a single part, and separators side by
  // side give an empty one.
  while (parts.size() < 3) {
    const auto found = std::search(from, bytes.end(), separator.begin(), separator.end());
    if (found == bytes.end()) break;
    parts.emplace_back(from, found);
    // Steps over the separator, which belongs to neither part.
    from = found + separator.size();
  }
  parts.emplace_back(from, bytes.end());
  return parts;
}

// What a link gives, to tell two apart: its refusal, or its sections and bytes.
std::string outcome(const std::expected<qorm_elf::LinkedImage, qorm_elf::LinkError>& linked) {
  // A refusal counts as an outcome too, so a seed that is refused one way and links the other way
  // also tells the two apart.
  if (!linked) return described(linked.error());
  std::ostringstream text;
  for (const auto& sections : {linked->sections(), linked->debug_sections()}) {
    for (const qorm_elf::OutputSection& section : sections) {
      text << section.name << '@' << section.address << '+' << section.size << ' ';
    }
  }
  // The image enters by its length and not by its contents; the places and sizes of the sections
  // carry the rest.
  text << linked->bytes().size();
  return text.str();
}

// The fuzzer's seeds of merge sections each link otherwise when merging: the fuzzer starts
// inside the merge path, not beside it.
TEST(LinkMerge, TheFuzzerSeedsOfMergeSectionsTakeTheMergePath) {
  std::size_t seeds = 0;
  for (const auto& entry : std::filesystem::directory_iterator(QORM_ELF_LINK_CORPUS)) {
    // Other seeds in the directory need not contain merge sections and could give the same outcome
    // both ways.
    if (!entry.path().filename().string().starts_with("merge")) continue;
    SCOPED_TRACE(entry.path().filename().string());
    ++seeds;
    const std::vector<Bytes> parts = fuzzer_inputs(entry.path());
    std::vector<LinkInput> inputs;
    inputs.reserve(parts.size());
    // The inputs are named by their place in the file, as the parts carry no names.
    for (std::size_t at = 0; at < parts.size(); ++at) {
      inputs.push_back({.name = "input" + std::to_string(at), .bytes = parts[at]});
    }
    // As the fuzzer links them.
    const LinkOptions merged = with([](LinkOptions& options) {
      options.image_limit = std::uint64_t{1} << 20;
      options.problem_limit = 8;
    });
    // Copied from `merged`, so that merging is the single difference between the two links
    // compared below.
    LinkOptions copied = merged;
    copied.merge_duplicates = false;
    EXPECT_NE(outcome(qorm_elf::link(inputs, 0x4C000, merged)),
              outcome(qorm_elf::link(inputs, 0x4C000, copied)));
  }
  // Without this count the test would pass with nothing checked if the directory held no matching
  // file.
  EXPECT_GE(seeds, 5U);
}

}  // namespace

namespace {

// Hundreds of strings alike over their last tens of bytes, at alignments 1 and 4: the merged
// bytes are the model's, whatever way the link finds the strings that end others.
TEST(LinkMerge, ManyStringsAlikeAtLongEndsMergeAsTheModelHas) {
  // A fixed seed, and the standard fixes this generator's output, so the strings are the same on
  // each run. Plain remainders are used because the library's distributions may differ from one
  // implementation to another.
  std::mt19937_64 random(7);
  const std::array<std::string, 3> ends{"/src/drivers/flash/sector_erase.c", "/src/drivers/uart.c",
                                        ": timeout waiting for the flash controller"};
  Bytes bytes;
  for (int string = 0; string < 600; ++string) {
    // Cuts up to 11 characters from the front and then puts up to three of 'a', 'b' and '/' before
    // the rest. Many strings therefore end others, and many more agree over a long end and differ
    // just before it.
    std::string text = ends[random() % ends.size()].substr(random() % 12);
    for (std::uint64_t head = random() % 4; head > 0; --head)
      text.insert(0, 1, "ab/"[random() % 3]);
    bytes.insert(bytes.end(), text.begin(), text.end());
    bytes.push_back(0);
  }
  // At 1 a string can share any end it matches; at 4 just those that start at a multiple of 4, so
  // the two runs take different choices.
  for (const std::uint64_t alignment : {1, 4}) {
    SCOPED_TRACE(alignment);
    const Bytes a = object({.alignment = alignment, .bytes = bytes});
    const std::vector<LinkInput> inputs{{.name = "a.o", .bytes = a}};
    const auto image = qorm_elf::link(inputs, base);
    ASSERT_TRUE(image) << described(image.error());
    // The model gets the same bytes and alignment as the object and works out the expected result
    // apart from the linker.
    const merge_model::Merged merged = merge_model::merge({true, 1, alignment}, {bytes});
    const qorm_elf::OutputSection& rodata = section_named(*image, ".rodata");
    // Fatal, since the size is used next to cut the section out of the image.
    ASSERT_EQ(rodata.size, merged.bytes.size());
    // Guards the data itself: if few strings shared bytes, agreement with the model would say
    // little about sharing.
    EXPECT_LT(rodata.size, bytes.size() * 2 / 3);
    const auto linked = image->bytes().subspan(rodata.address - base, rodata.size);
    // Compares contents and order, which equal sizes alone would not settle.
    EXPECT_TRUE(std::ranges::equal(linked, merged.bytes));
  }
}

}  // namespace
