// Links through linker scripts: what GNU ld 2.40 gives for the same script over i386 twins of
// these objects (each expected value below was read from `ld -m elf_i386` on such a twin), and
// every refusal with its message and place.
#include <elf.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "qorm_elf/link.hpp"
#include "qorm_elf/script.hpp"
#include "support/elf_writer.hpp"
#include "support/same_link.hpp"

namespace {

using elf_writer::Object;
using elf_writer::Section;
using elf_writer::Symbol;
using qorm_elf::LinkedImage;
using qorm_elf::LinkInput;
using qorm_elf::LinkOptions;

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint64_t code = SHF_ALLOC | SHF_EXECINSTR;
constexpr std::uint64_t data = SHF_ALLOC | SHF_WRITE;
constexpr std::uint32_t word = 4;  // the 32-bit absolute code

// .text (4 bytes, `_start`), .text.f (4), .rodata (4), .data (4 at alignment 8), .bss (16),
// the orphans .orph (code) and .orphdata (data), .vectors (read-only), and the common `cm`: the
// object the expected layouts were measured on.
Bytes firmware_object() {
  Object object;
  object.elf_class = elf_writer::Class::elf32;
  const auto section = [&](std::string name, std::uint64_t flags, std::uint64_t alignment) {
    object.sections.push_back({.name = std::move(name),
                               .flags = flags,
                               .addralign = alignment,
                               .bytes = Bytes{1, 2, 3, 4}});
  };
  section(".text", code, 1);
  section(".data", data, 8);
  object.sections.push_back(
      {.name = ".bss", .type = SHT_NOBITS, .flags = data, .addralign = 1, .nobits_size = 16});
  section(".text.f", code, 1);
  section(".rodata", SHF_ALLOC, 1);
  section(".orph", code, 1);
  section(".orphdata", data, 1);
  section(".vectors", SHF_ALLOC, 1);
  object.symbols.push_back({.name = "_start", .binding = STB_GLOBAL, .section = 1});
  // `.comm cm,8,8`: a common of 8 bytes at alignment 8.
  object.symbols.push_back(
      {.name = "cm", .binding = STB_GLOBAL, .section = SHN_COMMON, .value = 8, .size = 8});
  return elf_writer::write(object).bytes;
}

struct Linked {
  std::expected<LinkedImage, qorm_elf::LinkError> image;
  std::string refusal;  // as the tool prints it
};

Linked link_inputs_through(std::string_view text, const std::vector<LinkInput>& inputs,
                           LinkOptions options = {}) {
  auto script = qorm_elf::script::parse_script(text, "test.ld");
  EXPECT_TRUE(script.has_value()) << (script ? "" : script.error().to_string());
  if (!script) return {.image = std::unexpected(qorm_elf::LinkError{}), .refusal = {}};
  options.scripts.push_back(std::move(*script));
  Linked linked{.image = qorm_elf::link(inputs, 0, options), .refusal = {}};
  // On 2 and 8 threads the link gives the same, refusals too.
  constexpr std::array<std::size_t, 2> thread_counts{2, 8};
  EXPECT_EQ(same_link::across_threads(inputs, 0, options, thread_counts), "") << text;
  if (!linked.image) {
    std::ostringstream out;
    out << linked.image.error();
    linked.refusal = out.str();
  }
  return linked;
}

Linked link_object(const Bytes& object, std::string_view text, LinkOptions options = {}) {
  return link_inputs_through(text, {{.name = "a.o", .bytes = object}}, std::move(options));
}

Linked link_through(std::string_view text, LinkOptions options = {}) {
  static const Bytes object = firmware_object();
  return link_inputs_through(text, {{.name = "a.o", .bytes = object}}, std::move(options));
}

// `name size address load-address` of each output section, in order.
std::string layout_of(const LinkedImage& image) {
  std::ostringstream out;
  out << std::hex;
  for (const qorm_elf::OutputSection& section : image.sections()) {
    out << section.name << ' ' << section.size << ' ' << section.address << ' '
        << section.load_address << '\n';
  }
  return out.str();
}

std::uint64_t symbol(const LinkedImage& image, std::string_view name) {
  const auto found = std::ranges::find(image.symbols(), name, &qorm_elf::LinkedSymbol::name);
  EXPECT_NE(found, image.symbols().end()) << name;
  return found == image.symbols().end() ? 0 : found->address;
}

constexpr std::string_view flash_and_ram = R"(
MEMORY { FLASH (rx) : ORIGIN = 0x8000000, LENGTH = 64K
 RAM (rwx) : ORIGIN = 0x20000000, LENGTH = 16K }
SECTIONS {
  .isr : { KEEP(*(.vectors)) } > FLASH
  .text : { *(.text .text.*) . = ALIGN(16); etext = .; } > FLASH
  .rodata : { *(.rodata) } > FLASH
  _sidata = LOADADDR(.data);
  .data : { . = 0x4; sdata = .; x = 0x10; *(.data) edata = .; } > RAM AT> FLASH
  .bss : { sbss = .; *(.bss) *(COMMON) ebss = .; } > RAM
  .heap : { . = ALIGN(8); PROVIDE(end = .); . = . + 0x100; } > RAM
  .empty : { emptysym = .; } > RAM
  .fixed 0x20001000 : { *(.fixed) LONG(0x11223344) }
  _estack = ORIGIN(RAM) + LENGTH(RAM);
}
)";

TEST(LinkScript, FlashAndRamAsGnuLdLaysThemOut) {
  const Linked linked = link_through(flash_and_ram);
  ASSERT_TRUE(linked.image) << linked.refusal;
  const LinkedImage& image = *linked.image;
  // Orphans follow the section of their kind, with its region and load region; .bss and .heap
  // take .data's load region, being in its region with no AT of their own; .empty is left out.
  EXPECT_EQ(layout_of(image),
            ".isr 4 8000000 8000000\n"
            ".text c 8000004 8000004\n"
            ".orph 4 8000010 8000010\n"
            ".rodata 4 8000014 8000014\n"
            ".data c 20000000 8000018\n"
            ".orphdata 4 2000000c 8000024\n"
            ".bss 18 20000010 8000028\n"
            ".heap 100 20000028 8000028\n"
            ".fixed 4 20001000 20001000\n");
  EXPECT_EQ(image.sections()[7].type, SHT_NOBITS);       // .heap only moves the location counter
  EXPECT_EQ(image.sections()[8].flags & SHF_WRITE, 0U);  // .fixed holds data alone
  // Inside .data a number is an offset from its start; outside, an address.
  EXPECT_EQ(symbol(image, "sdata"), 0x20000004U);
  EXPECT_EQ(symbol(image, "x"), 0x20000010U);
  EXPECT_EQ(symbol(image, "edata"), 0x2000000cU);
  EXPECT_EQ(symbol(image, "etext"), 0x8000010U);
  EXPECT_EQ(symbol(image, "_sidata"), 0x8000018U);
  EXPECT_EQ(symbol(image, "emptysym"), 0x20000128U);  // where .empty would have started
  EXPECT_EQ(symbol(image, "_estack"), 0x20004000U);
  // Nothing refers to `end`: PROVIDE leaves it undefined.
  EXPECT_EQ(std::ranges::find(image.symbols(), "end", &qorm_elf::LinkedSymbol::name),
            image.symbols().end());
  ASSERT_EQ(image.regions().size(), 2U);
  EXPECT_EQ(image.regions()[0].used, 40U);   // GNU ld's --print-memory-usage: 40 B
  EXPECT_EQ(image.regions()[1].used, 296U);  // and 296 B
  EXPECT_EQ(image.entry(), 0x8000004U);
}

TEST(LinkScript, FillsGapsWithThePatternAsWritten) {
  const Linked linked = link_through(R"(
MEMORY { ROM (rx) : ORIGIN = 0x1000, LENGTH = 0x1000  RAM (w) : ORIGIN = 0x8000, LENGTH = 0x1000 }
SECTIONS {
  .text : { *(.text) }
  .data : { *(.data) . += 3; BYTE(0xAA) FILL(0x55667788) . += 5; *(.orphdata) }
  .t2 : { *(.text.f) . = ALIGN(8); }  >ROM =0xAABBCCDD
}
)");
  ASSERT_TRUE(linked.image) << linked.refusal;
  const LinkedImage& image = *linked.image;
  // GNU ld: .data at 0x8000 by its attributes, 0x11 bytes; .t2 after the orphan .orph.
  EXPECT_EQ(layout_of(image),
            ".text 4 1000 1000\n"
            ".orph 4 1004 1004\n"
            ".data 11 8000 8000\n"
            ".t2 8 1008 1008\n"
            ".rodata 4 1010 1010\n"
            ".vectors 4 1014 1014\n"
            ".bss 18 1018 1018\n");
  const auto bytes = [&](std::size_t index) {
    const auto span = image.section_bytes(index);
    return Bytes(span.begin(), span.end());
  };
  EXPECT_EQ(bytes(2), (Bytes{1, 2, 3, 4, 0, 0, 0, 0xAA, 0x55, 0x66, 0x77, 0x88, 0x55, 1, 2, 3, 4}));
  EXPECT_EQ(bytes(3), (Bytes{1, 2, 3, 4, 0xAA, 0xBB, 0xCC, 0xDD}));
}

// A script and the layout GNU ld gives it.
struct LayoutCase {
  std::string script;
  std::string_view layout;
};

// A script of code in flash, `sections` and then .bss in RAM.
std::string in_flash_and_ram(const std::string& sections) {
  return R"(
MEMORY { FLASH (rx) : ORIGIN = 0x8000000, LENGTH = 64K
 RAM (rwx) : ORIGIN = 0x20000000, LENGTH = 16K }
SECTIONS {
  .text : { *(.text .text.* .rodata .vectors) } > FLASH
  )" + sections +
         R"(
  .bss : { *(.bss) *(COMMON) } > RAM
})";
}

void expect_layouts(const std::vector<LayoutCase>& cases) {
  for (const LayoutCase& test : cases) {
    const Linked linked = link_through(test.script);
    ASSERT_TRUE(linked.image) << linked.refusal;
    EXPECT_EQ(layout_of(*linked.image), test.layout) << test.script;
  }
}

TEST(LinkScript, OrphansFallBackAsGnuLdPlacesThem) {
  expect_layouts({
      // No read-only output section: .rodata follows the code, .bss goes last.
      {R"(SECTIONS { . = 0x1000; .text : { *(.text .text.f .orph .vectors) }
                     .data : { *(.data .orphdata) } .bss : { *(.bss) } .zz : { LONG(1) } })",
       ".text 10 1000 1000\n.rodata 4 1010 1010\n.data 8 1018 1018\n.bss 18 1020 1020\n"
       ".zz 4 1038 1038\n"},
      // No code output section: code orphans go before every section.
      {R"(SECTIONS { . = 0x1000; .rodata : { *(.rodata .vectors) } .bss : { *(.bss) }
                     .zz : { LONG(1) } })",
       ".text 4 1000 1000\n.text.f 4 1004 1004\n.orph 4 1008 1008\n.rodata 8 100c 100c\n"
       ".data 4 1018 1018\n.orphdata 4 101c 101c\n.bss 18 1020 1020\n.zz 4 1038 1038\n"},
      // Past the first setting of `.` but before the second one.
      {"SECTIONS { . = 0x1000; . = . + 0x10; .data : { *(.data .orphdata .bss) *(COMMON) } }",
       ".text 4 1000 1000\n.text.f 4 1004 1004\n.orph 4 1008 1008\n.rodata 4 100c 100c\n"
       ".vectors 4 1010 1010\n.data 20 1028 1028\n"},
      // Before a statement that places nothing, as /DISCARD/.
      {"SECTIONS { /DISCARD/ : { *(.none) } . = 0x1000; .data : { *(.data .orphdata .bss) "
       "*(COMMON) } }",
       ".text 4 0 0\n.text.f 4 4 4\n.orph 4 8 8\n.rodata 4 c c\n.vectors 4 10 10\n"
       ".data 20 1000 1000\n"},
  });
}

// bfd gives an output section the ELF type its name fixes (`.rel*` REL, `.init_array`), else
// its first input's. A writable orphan follows the last output section of its flags and type;
// it joins the output section of its name when that holds inputs of its type, load and
// allocation, and beside one of another type takes one of its own, placed by its class.
TEST(LinkScript, OrphansMeetOutputSectionsOfTheirElfType) {
  const auto in_ram = [](std::string_view ram) {
    return in_flash_and_ram(std::string(ram) + " > RAM");
  };
  const auto named_orphdata = [](std::string_view rules) {
    return "SECTIONS { . = 0x1000; .text : { *(.text) } .data : { *(.data) } .orphdata : { " +
           std::string(rules) + " } .bss : { *(.bss) *(COMMON) } }";
  };
  expect_layouts({
      {in_ram(".ram : { *(.data) }"),
       ".text 10 8000000 8000000\n.orph 4 8000010 8000010\n.ram 4 20000000 20000000\n"
       ".orphdata 4 20000004 20000004\n.bss 18 20000008 20000008\n"},
      {in_ram(".relocate : { *(.data) }"),
       ".text 10 8000000 8000000\n.orph 4 8000010 8000010\n.orphdata 4 8000014 8000014\n"
       ".relocate 4 20000000 20000000\n.bss 18 20000008 20000008\n"},
      {in_ram(".init_array : { *(.data) }"),
       ".text 10 8000000 8000000\n.orph 4 8000010 8000010\n.orphdata 4 8000014 8000014\n"
       ".init_array 4 20000000 20000000\n.bss 18 20000008 20000008\n"},
      // NOBITS, its first input's type.
      {in_ram(".ram : { *(.bss) *(.data) }"),
       ".text 10 8000000 8000000\n.orph 4 8000010 8000010\n.orphdata 4 8000014 8000014\n"
       ".ram 14 20000000 20000000\n.bss 8 20000018 20000018\n"},
      {named_orphdata("*(.rodata)"),
       ".text 4 1000 1000\n.text.f 4 1004 1004\n.orph 4 1008 1008\n.vectors 4 100c 100c\n"
       ".data 4 1010 1010\n.orphdata 8 1014 1014\n.bss 18 1020 1020\n"},
      {named_orphdata("*(.bss)"),
       ".text 4 1000 1000\n.text.f 4 1004 1004\n.orph 4 1008 1008\n.rodata 4 100c 100c\n"
       ".vectors 4 1010 1010\n.data 4 1018 1018\n.orphdata 4 101c 101c\n"
       ".orphdata 10 1020 1020\n.bss 8 1030 1030\n"},
  });
}

// A section of no AT or AT> keeps the load offset of the last section of its region, as long as
// that one is allocated: .ram, which only aligns the location counter, is not.
TEST(LinkScript, LoadOffsetsFollowOnlyAllocatedSections) {
  const auto after_ram = [](std::string_view ram) {
    return in_flash_and_ram(".ram : AT(0x8001000) { " + std::string(ram) +
                            " } > RAM\n  .data : { *(.data) } > RAM");
  };
  expect_layouts({
      {after_ram(". = ALIGN(4);"),
       ".text 10 8000000 8000000\n.orph 4 8000010 8000010\n.data 4 20000000 20000000\n"
       ".orphdata 4 20000004 20000004\n.bss 18 20000008 20000008\n"},
      {after_ram(". += 4;"),
       ".text 10 8000000 8000000\n.orph 4 8000010 8000010\n.ram 4 20000000 8001000\n"
       ".data 4 20000008 8001008\n.orphdata 4 2000000c 800100c\n.bss 18 20000010 8001010\n"},
  });
}

// An orphan whose inputs are all empty is left out, but GNU ld still bounds its name where it
// would have started: after .data.
TEST(LinkScript, AnEmptyOrphanIsBoundedWhereItWouldStart) {
  Object written;
  written.elf_class = elf_writer::Class::elf32;
  written.sections = {{.name = ".text", .flags = code, .addralign = 1, .bytes = Bytes(16, 0)},
                      {.name = ".data", .flags = data, .addralign = 1, .bytes = Bytes{1, 2, 3, 4}},
                      {.name = "orph", .flags = data, .addralign = 1, .bytes = {}},
                      {.name = ".rela.text",
                       .type = SHT_RELA,
                       .addralign = 4,
                       .target = 1,
                       .relocations = {{.offset = 0, .type = word, .symbol = 2},
                                       {.offset = 4, .type = word, .symbol = 3}}}};
  written.symbols = {{.name = "_start", .binding = STB_GLOBAL, .section = 1},
                     {.name = "__start_orph", .binding = STB_GLOBAL},
                     {.name = "__stop_orph", .binding = STB_GLOBAL}};
  const Linked linked =
      link_object(elf_writer::write(written).bytes,
                  "SECTIONS { . = 0x1000; .text : { *(.text) } .data : { *(.data) } }");
  ASSERT_TRUE(linked.image) << linked.refusal;
  EXPECT_EQ(layout_of(*linked.image), ".text 10 1000 1000\n.data 4 1010 1010\n");
  const auto text = linked.image->section_bytes(0);
  EXPECT_EQ(Bytes(text.begin(), text.begin() + 8), (Bytes{0x14, 0x10, 0, 0, 0x14, 0x10, 0, 0}));
}

// A COPY section is loaded nowhere: its bytes are kept out of the image, so that two of them
// that share addresses each keep their own.
TEST(LinkScript, CopySectionsKeepTheirBytesOutsideTheImage) {
  const Linked linked = link_through(
      in_flash_and_ram(".cp1 (COPY) : { *(.orphdata) } > RAM\n  .cp2 (COPY) : { *(.data) } > RAM"));
  ASSERT_TRUE(linked.image) << linked.refusal;
  const LinkedImage& image = *linked.image;
  ASSERT_EQ(image.sections().size(), 5U) << layout_of(image);
  for (const std::size_t copied : {2U, 3U}) {
    EXPECT_EQ(image.sections()[copied].flags & SHF_ALLOC, 0U);
    const auto bytes = image.section_bytes(copied);
    EXPECT_EQ(Bytes(bytes.begin(), bytes.end()), (Bytes{1, 2, 3, 4}));
  }
  EXPECT_EQ(image.regions()[0].used, 0x14U);  // .text and .orph
}

// GNU ld gives a COPY or INFO section no load offset of its own: without AT or AT> it is loaded
// at its address, whatever the section before it in the region carried; a NOLOAD one too when
// it lays out an output other than ELF (noload_unallocated), and in ELF it keeps that offset.
TEST(LinkScript, UnallocatedSectionsLoadAtTheirAddress) {
  struct Case {
    std::string type;
    bool noload_unallocated;
    bool at_address;
  };
  for (const Case& test : {Case{"COPY", false, true}, Case{"INFO", false, true},
                           Case{"NOLOAD", true, true}, Case{"NOLOAD", false, false}}) {
    LinkOptions options;
    options.noload_unallocated = test.noload_unallocated;
    const Linked linked =
        link_through(in_flash_and_ram(".data : AT(0x8001000) { *(.data) } > RAM\n  .kept (" +
                                      test.type + ") : { *(.orphdata) } > RAM"),
                     options);
    ASSERT_TRUE(linked.image) << linked.refusal;
    const auto& sections = linked.image->sections();
    const auto kept = std::ranges::find(sections, ".kept", &qorm_elf::OutputSection::name);
    ASSERT_NE(kept, sections.end()) << layout_of(*linked.image);
    EXPECT_EQ(kept->load_address == kept->address, test.at_address)
        << test.type << ' ' << test.noload_unallocated << '\n'
        << layout_of(*linked.image);
    EXPECT_EQ((kept->flags & SHF_ALLOC) == 0, test.at_address) << test.type;
  }
}

// A note orphan has a class of its own, placed after `.interp`, else after the last read-only
// data section; the read-only orphan still follows `.rodata`.
TEST(LinkScript, NoteOrphansFollowTheLastReadOnlyData) {
  Object written;
  written.elf_class = elf_writer::Class::elf32;
  const auto section = [&](std::string name, std::uint32_t type, std::uint64_t flags,
                           std::size_t size) {
    written.sections.push_back({.name = std::move(name),
                                .type = type,
                                .flags = flags,
                                .addralign = 4,
                                .bytes = Bytes(size, 0)});
  };
  section(".text", SHT_PROGBITS, code, 0x20);
  section(".rodata", SHT_PROGBITS, SHF_ALLOC, 8);
  section(".extra", SHT_PROGBITS, SHF_ALLOC, 4);
  section(".data", SHT_PROGBITS, data, 8);
  section(".note.x", SHT_NOTE, SHF_ALLOC, 12);
  section(".orphro", SHT_PROGBITS, SHF_ALLOC, 4);
  written.symbols = {{.name = "_start", .binding = STB_GLOBAL, .section = 1}};
  const Linked linked = link_object(elf_writer::write(written).bytes, R"(
SECTIONS { . = 0x1000; .text : { *(.text) } .rodata : { *(.rodata) } .extra : { *(.extra) }
           .data : { *(.data) } })");
  ASSERT_TRUE(linked.image) << linked.refusal;
  EXPECT_EQ(layout_of(*linked.image),
            ".text 20 1000 1000\n.rodata 8 1020 1020\n.orphro 4 1028 1028\n"
            ".extra 4 102c 102c\n.note.x c 1030 1030\n.data 8 103c 103c\n");
}

TEST(LinkScript, OrphanHandlingWarnsRefusesOrDiscards) {
  constexpr std::string_view named = "SECTIONS { .text : { *(.text .text.*) } }";
  LinkOptions options;
  options.orphan_handling = qorm_elf::OrphanHandling::warn;
  Linked linked = link_through(named, options);
  ASSERT_TRUE(linked.image) << linked.refusal;
  ASSERT_FALSE(linked.image->warnings().empty());
  EXPECT_EQ(linked.image->warnings().front(),
            "orphan section `.data' from `a.o' being placed in section `.data'");
  options.orphan_handling = qorm_elf::OrphanHandling::discard;
  linked = link_through(named, options);
  ASSERT_TRUE(linked.image) << linked.refusal;
  // The commons no rule takes still go to a .bss of their own.
  EXPECT_EQ(layout_of(*linked.image), ".text 8 0 0\n.bss 8 8 8\n");
  options.orphan_handling = qorm_elf::OrphanHandling::error;
  linked = link_through(named, options);
  ASSERT_FALSE(linked.image);
  EXPECT_EQ(linked.refusal,
            "unplaced orphan section `.data' from `a.o'\n"
            "unplaced orphan section `.bss' from `a.o'\n"
            "unplaced orphan section `.rodata' from `a.o'\n"
            "unplaced orphan section `.orph' from `a.o'\n"
            "unplaced orphan section `.orphdata' from `a.o'\n"
            "unplaced orphan section `.vectors' from `a.o'\n");
  // Placed all the same, as GNU ld does, they overflow the region: both are told.
  linked = link_through(
      "MEMORY { ROM (rwx) : ORIGIN = 0, LENGTH = 8 }\n"
      "SECTIONS { .text : { *(.text .text.*) } > ROM }",
      options);
  ASSERT_FALSE(linked.image);
  EXPECT_TRUE(linked.refusal.starts_with("unplaced orphan section `.data' from `a.o'\n"))
      << linked.refusal;
  EXPECT_NE(linked.refusal.find("\nregion ROM overflowed by 48 bytes\n"), std::string::npos)
      << linked.refusal;
}

TEST(LinkScript, RefusalsNameTheirPlace) {
  struct Case {
    std::string_view script;
    std::string_view refusal;
  };
  const std::vector<Case> cases{
      {"SECTIONS { .text : { *(.text) } x = missing + 1; }",
       "test.ld:1:37: undefined symbol `missing' referenced in expression\n"},
      {"SECTIONS { .text : { *(.text) } }\nASSERT(SIZEOF(.text) > 0x100, \"text too small\")",
       "test.ld:2:1: text too small\n"},
      {"SECTIONS { .text : { *(.text) } > FLASH }",
       "test.ld:1:12: memory region `FLASH' not declared\n"},
      {"MEMORY { RAM (w) : ORIGIN = 0, LENGTH = 1K }\nSECTIONS { .text : { *(.text) } }",
       "test.ld:2:12: no memory region specified for loadable section `.text'\n"},
      // Inside a section the number is an offset from its start: back to 0x102.
      {"SECTIONS { .text 0x100 : { *(.text) . = 2; } }",
       "test.ld:1:37: cannot move location counter backwards (from 0x104 to 0x102)\n"},
      {"SECTIONS { .text : { *(.text) } .size : { LONG(SIZEOF(.nothing)) } }",
       "test.ld:1:48: undefined section `.nothing' referenced in expression\n"},
      {"MEMORY { ROM (rx) : ORIGIN = 0, LENGTH = 4 }\nSECTIONS { .text : { *(.text*) } > ROM }",
       "region ROM overflowed by 12 bytes\n  a.o(COMMON) 8 bytes\n  a.o(.text) 4 bytes\n"
       "  a.o(.text.f) 4 bytes\n"},
  };
  for (const Case& test : cases) {
    LinkOptions options;
    options.orphan_handling = qorm_elf::OrphanHandling::discard;
    const Linked linked = link_through(test.script, options);
    EXPECT_FALSE(linked.image) << test.script;
    EXPECT_EQ(linked.refusal, test.refusal) << test.script;
  }
}

// As GNU ld checks them, read from its messages for the same scripts: load addresses of
// sections with contents, then addresses unless two sections start together (overlays); a
// section told of for its load address is not told of again. Orphans are discarded.
TEST(LinkScript, SectionsLaidOverEachOtherAreRefusedAsGnuLdTellsThem) {
  struct Case {
    std::string_view script;
    std::string_view refusal;  // empty: it links
  };
  const std::vector<Case> cases{
      {"SECTIONS { .text 0x100 : { *(.text) } .rodata 0x200 : AT(0x102) { *(.rodata) } }",
       "section .rodata LMA [00000102,00000105] overlaps section .text LMA "
       "[00000100,00000103]\n"},
      {"SECTIONS { .text 0x100 : { *(.text) } .rodata 0x102 : AT(0x200) { *(.rodata) } }",
       "section .rodata VMA [00000102,00000105] overlaps section .text VMA "
       "[00000100,00000103]\n"},
      {"SECTIONS { .text 0x100 : { *(.text) } .rodata 0x102 : { *(.rodata) } }",
       "section .rodata LMA [00000102,00000105] overlaps section .text LMA "
       "[00000100,00000103]\n"},
      // Two sections at one address are overlays: their load addresses alone are checked.
      {"SECTIONS { .text 0x100 : AT(0x200) { *(.text) } .rodata 0x100 : AT(0x300) { *(.rodata) } }",
       ""},
      // SHT_NOBITS has no load image to overlap.
      {"SECTIONS { .text 0x100 : { *(.text) } .bss 0x200 : AT(0x100) { *(.bss) } }", ""},
  };
  for (const Case& test : cases) {
    LinkOptions options;
    options.orphan_handling = qorm_elf::OrphanHandling::discard;
    const Linked linked = link_through(test.script, options);
    EXPECT_EQ(linked.image.has_value(), test.refusal.empty()) << test.script;
    EXPECT_EQ(linked.refusal, test.refusal) << test.script;
    if (!linked.image) {
      EXPECT_EQ(kind(linked.image.error()), qorm_elf::LinkErrorKind::layout);
    }
  }
}

// A .bss of `bss_size` bytes, then the commons (name, size, alignment) in the order given.
Bytes commons_object(
    std::uint64_t bss_size,
    const std::vector<std::tuple<std::string, std::uint64_t, std::uint64_t>>& commons) {
  Object object;
  object.elf_class = elf_writer::Class::elf32;
  object.sections.push_back(
      {.name = ".bss", .type = SHT_NOBITS, .flags = data, .addralign = 1, .nobits_size = bss_size});
  for (const auto& [name, size, alignment] : commons) {
    object.symbols.push_back({.name = name,
                              .binding = STB_GLOBAL,
                              .section = SHN_COMMON,
                              .value = alignment,
                              .size = size});
  }
  return elf_writer::write(object).bytes;
}

// First seen zz, aa in a.o and yy, bb in b.o; GNU ld's table of names walks them bb, aa, zz, yy.
std::vector<LinkInput> commons_inputs() {
  static const Bytes a = commons_object(3, {{"zz", 4, 4}, {"aa", 1, 1}});
  static const Bytes b = commons_object(5, {{"yy", 2, 2}, {"bb", 8, 8}});
  return {{.name = "a.o", .bytes = a}, {.name = "b.o", .bytes = b}};
}

TEST(LinkScript, CommonsGoAsGnuLdAllocatesThem) {
  // Each input's commons follow its .bss in the walk's order, from the largest alignment among
  // them, as GNU ld's COMMON section of that input; --sort-common sorts the walk by alignment.
  struct Case {
    qorm_elf::CommonSort sort;
    std::uint64_t aa, zz, bb, yy, bss_size;
  };
  const std::vector<Case> cases{
      {qorm_elf::CommonSort::none, 0x1004, 0x1008, 0x1018, 0x1020, 0x22},
      {qorm_elf::CommonSort::descending, 0x1008, 0x1004, 0x1010, 0x1018, 0x1a},
      {qorm_elf::CommonSort::ascending, 0x1004, 0x1008, 0x1020, 0x1018, 0x28},
  };
  auto script = qorm_elf::script::parse_script("SECTIONS { . = 0x1000; .bss : { *(.bss COMMON) } }",
                                               "test.ld");
  ASSERT_TRUE(script);
  for (const Case& test : cases) {
    LinkOptions options;
    options.scripts.push_back(*script);
    options.sort_commons = test.sort;
    const auto image = qorm_elf::link(commons_inputs(), 0, options);
    ASSERT_TRUE(image) << static_cast<int>(test.sort);
    EXPECT_EQ(symbol(*image, "aa"), test.aa) << static_cast<int>(test.sort);
    EXPECT_EQ(symbol(*image, "zz"), test.zz) << static_cast<int>(test.sort);
    EXPECT_EQ(symbol(*image, "bb"), test.bb) << static_cast<int>(test.sort);
    EXPECT_EQ(symbol(*image, "yy"), test.yy) << static_cast<int>(test.sort);
    ASSERT_EQ(image->sections().size(), 1U);
    EXPECT_EQ(image->sections()[0].size, test.bss_size) << static_cast<int>(test.sort);
  }
}

TEST(LinkScript, CommonsThatGcSectionsLeavesOutAreStillListed) {
  // GNU ld's map lists every common, those of a COMMON section that gc_sections drops too, and
  // that section among the dropped ones, its commons laid out in it.
  Object start;
  start.elf_class = elf_writer::Class::elf32;
  start.sections.push_back({.name = ".text", .flags = code, .addralign = 1, .bytes = Bytes(4)});
  start.symbols.push_back({.name = "_start", .binding = STB_GLOBAL, .section = 1});
  const Bytes a = elf_writer::write(start).bytes;
  const Bytes b = commons_object(0, {{"spare", 6, 2}, {"extra", 4, 2}});
  auto script = qorm_elf::script::parse_script(
      "ENTRY(_start) SECTIONS { . = 0x1000; .text : { *(.text) } .bss : { *(COMMON) } }",
      "test.ld");
  ASSERT_TRUE(script);
  LinkOptions options;
  options.scripts.push_back(std::move(*script));
  options.gc_sections = true;
  const auto image = qorm_elf::link(
      std::vector<LinkInput>{{.name = "a.o", .bytes = a}, {.name = "b.o", .bytes = b}}, 0, options);
  ASSERT_TRUE(image);
  std::vector<qorm_elf::ListedCommon> listed = image->commons();
  std::ranges::sort(listed, {}, &qorm_elf::ListedCommon::name);
  EXPECT_EQ(listed,
            (std::vector<qorm_elf::ListedCommon>{{.name = "extra", .size = 4, .input = "b.o"},
                                                 {.name = "spare", .size = 6, .input = "b.o"}}));
  EXPECT_EQ(std::ranges::find(image->symbols(), "spare", &qorm_elf::LinkedSymbol::name),
            image->symbols().end());
  const auto unused = qorm_elf::DroppedSection::Reason::unused;
  EXPECT_EQ(image->dropped(),
            (std::vector<qorm_elf::DroppedSection>{
                {.input = "b.o", .name = ".bss", .reason = unused, .size = 0},
                {.input = "b.o", .name = "COMMON", .reason = unused, .size = 10}}));
}

TEST(LinkScript, AnInputThatKeepsNothingLosesItsCommentAndDebugSections) {
  // GNU ld keeps an input's .comment and .debug_* only where one of its allocated sections is
  // kept; b.o keeps none of its own, and its note does not count.
  const auto object = [](const std::string& text_name) {
    Object written;
    written.elf_class = elf_writer::Class::elf32;
    written.sections = {{.name = text_name, .flags = code, .addralign = 1, .bytes = Bytes(4)},
                        {.name = ".note.b",
                         .type = SHT_NOTE,
                         .flags = SHF_ALLOC,
                         .addralign = 4,
                         .bytes = Bytes(12)},
                        {.name = ".comment", .flags = 0, .addralign = 1, .bytes = Bytes(6, 'c')},
                        {.name = ".debug_info", .flags = 0, .addralign = 1, .bytes = Bytes(8)}};
    if (text_name == ".text") {
      written.symbols.push_back({.name = "_start", .binding = STB_GLOBAL, .section = 1});
    }
    return elf_writer::write(written).bytes;
  };
  const Bytes a = object(".text");
  const Bytes b = object(".text.unused");
  LinkOptions options;
  options.gc_sections = true;
  const Linked linked = link_inputs_through(
      "ENTRY(_start) SECTIONS { . = 0x1000; .text : { a.o(.text) } .note : { KEEP(*(.note.b)) } }",
      {{.name = "a.o", .bytes = a}, {.name = "b.o", .bytes = b}}, options);
  ASSERT_TRUE(linked.image) << linked.refusal;
  std::vector<std::string> dropped;
  for (const qorm_elf::DroppedSection& section : linked.image->dropped()) {
    dropped.push_back(section.input + ' ' + section.name);
  }
  EXPECT_EQ(dropped,
            (std::vector<std::string>{"b.o .text.unused", "b.o .comment", "b.o .debug_info"}));
  ASSERT_EQ(linked.image->debug_sections().size(), 1U);
  EXPECT_EQ(linked.image->debug_sections()[0].size, 8U);  // a.o's alone
}

TEST(LinkScript, TheBuiltInLayoutKeepsCommonsInTheOrderFirstSeen) {
  // After every .bss, by each name's first common symbol; --sort-common sorts that order.
  const auto order = [](qorm_elf::CommonSort sort) {
    LinkOptions options;
    options.sort_commons = sort;
    const auto image = qorm_elf::link(commons_inputs(), 0x1000, options);
    EXPECT_TRUE(image);
    std::vector<std::pair<std::uint64_t, std::string>> placed;
    for (const std::string name : {"aa", "zz", "bb", "yy"}) {
      if (image) placed.emplace_back(symbol(*image, name), name);
    }
    std::ranges::sort(placed);
    std::string names;
    for (const auto& [address, name] : placed) names += name + ' ';
    return names;
  };
  EXPECT_EQ(order(qorm_elf::CommonSort::none), "zz aa yy bb ");
  EXPECT_EQ(order(qorm_elf::CommonSort::descending), "bb zz yy aa ");
  EXPECT_EQ(order(qorm_elf::CommonSort::ascending), "aa yy zz bb ");
}

TEST(LinkScript, TheBuiltInScriptIsTheLinkWithout) {
  static const Bytes object = firmware_object();
  const std::vector<LinkInput> inputs{{.name = "a.o", .bytes = object}};
  LinkOptions options;
  options.regions = {
      {.name = "FLASH", .origin = 0x8000, .length = 0x1000, .readable = true, .executable = true},
      {.name = "RAM", .origin = 0x20000, .length = 0x1000, .readable = true, .writable = true}};
  const auto direct = qorm_elf::link(inputs, 0x8000, options);
  ASSERT_TRUE(direct);
  // The script it printed, given back as a script, lays the same image out.
  const std::string printed = qorm_elf::script::print_script(direct->script());
  auto script = qorm_elf::script::parse_script(printed, "built-in.ld");
  ASSERT_TRUE(script) << script.error().to_string() << '\n' << printed;
  LinkOptions scripted;
  scripted.scripts.push_back(std::move(*script));
  const auto through = qorm_elf::link(inputs, 0, scripted);
  ASSERT_TRUE(through) << printed;
  EXPECT_EQ(layout_of(*through), layout_of(*direct));
  EXPECT_TRUE(std::ranges::equal(through->bytes(), direct->bytes()));
}

// .text (`_start`) holds the address of `__start_kept`; .dead, which nothing keeps, that of
// `__start_gone`; `kept` and `gone` are data sections nothing else refers to.
Bytes bounded_sections_object() {
  Object object;
  object.elf_class = elf_writer::Class::elf32;
  const auto section = [&](std::string name, std::uint64_t flags) {
    object.sections.push_back({.name = std::move(name), .flags = flags, .bytes = Bytes(4, 0)});
  };
  section(".text", code);
  section(".dead", code);
  section("kept", data);
  section("gone", data);
  const auto relocation = [&](std::string name, std::uint32_t target, std::uint32_t symbol) {
    object.sections.push_back({.name = std::move(name),
                               .type = SHT_RELA,
                               .target = target,
                               .relocations = {{.type = word, .symbol = symbol}}});
  };
  relocation(".rela.text", 1, 2);
  relocation(".rela.dead", 2, 3);
  object.symbols = {{.name = "_start", .binding = STB_GLOBAL, .section = 1},
                    {.name = "__start_kept", .binding = STB_GLOBAL},
                    {.name = "__start_gone", .binding = STB_GLOBAL}};
  return elf_writer::write(object).bytes;
}

TEST(LinkScript, GarbageCollectionKeepsSectionsBoundedFromKeptCodeOnly) {
  // GNU ld keeps the sections NAME for a reference to `__start_NAME` only where the section
  // that refers is kept itself.
  const Bytes object = bounded_sections_object();
  LinkOptions options;
  options.gc_sections = true;
  const Linked linked = link_inputs_through("SECTIONS { .text 0x100 : { *(.text .dead) } }",
                                            {{.name = "a.o", .bytes = object}}, options);
  ASSERT_TRUE(linked.image) << linked.refusal;
  EXPECT_EQ(layout_of(*linked.image), ".text 4 100 100\nkept 4 104 104\n");
  EXPECT_EQ(symbol(*linked.image, "__start_kept"), 0x104U);
}

TEST(LinkScript, SymbolsOfEmptySectionsLeftOutKeepTheirAddress) {
  // `.none` is empty: its output section is left out, yet `in_empty`, defined in it, takes the
  // address it would have had, as GNU ld gives it.
  Object object;
  object.elf_class = elf_writer::Class::elf32;
  object.sections = {{.name = ".text", .flags = code, .bytes = Bytes(4, 0)},
                     {.name = ".none", .flags = SHF_ALLOC, .addralign = 8},
                     {.name = ".rela.text",
                      .type = SHT_RELA,
                      .target = 1,
                      .relocations = {{.type = word, .symbol = 2}}}};
  object.symbols = {{.name = "_start", .binding = STB_GLOBAL, .section = 1},
                    {.name = "in_empty", .binding = STB_GLOBAL, .section = 2}};
  const Bytes bytes = elf_writer::write(object).bytes;
  const Linked linked =
      link_inputs_through("SECTIONS { .text 0x100 : { *(.text) } .empty : { *(.none) } }",
                          {{.name = "a.o", .bytes = bytes}});
  ASSERT_TRUE(linked.image) << linked.refusal;
  EXPECT_EQ(layout_of(*linked.image), ".text 4 100 100\n");
  EXPECT_EQ(symbol(*linked.image, "in_empty"), 0x108U);
  const auto listed =
      std::ranges::find(linked.image->symbols(), "in_empty", &qorm_elf::LinkedSymbol::name);
  ASSERT_NE(listed, linked.image->symbols().end());
  EXPECT_EQ(listed->section, "");  // absolute, its section being none of the image's
  const auto text = linked.image->section_bytes(0);
  EXPECT_EQ(Bytes(text.begin(), text.end()), (Bytes{0x08, 0x01, 0, 0}));
}

// An object of the one section `name` (four bytes of `type`), defining `_start` when asked.
Bytes one_section_object(std::string name, std::uint32_t type, bool start = false) {
  Object object;
  object.elf_class = elf_writer::Class::elf32;
  const std::uint64_t flags = type == SHT_PROGBITS ? code : data;
  object.sections = {{.name = std::move(name), .type = type, .flags = flags, .bytes = Bytes(4, 0)}};
  if (start) object.symbols = {{.name = "_start", .binding = STB_GLOBAL, .section = 1}};
  return elf_writer::write(object).bytes;
}

TEST(LinkScript, OrphansJoinASectionOfTheirNameOnlyOfTheirType) {
  // An output section named `.fini_array` is of SHT_FINI_ARRAY by its name: the
  // SHT_INIT_ARRAY orphans of that name after the first, which made it, take one of their own,
  // the SHT_FINI_ARRAY one joins it.
  const Bytes text = one_section_object(".text", SHT_PROGBITS, true);
  const Bytes init = one_section_object(".fini_array", SHT_INIT_ARRAY);
  const Bytes fini = one_section_object(".fini_array", SHT_FINI_ARRAY);
  const Linked linked = link_inputs_through("SECTIONS { .text 0x100 : { *(.text) } }",
                                            {{.name = "a.o", .bytes = text},
                                             {.name = "b.o", .bytes = init},
                                             {.name = "c.o", .bytes = init},
                                             {.name = "d.o", .bytes = fini}});
  ASSERT_TRUE(linked.image) << linked.refusal;
  EXPECT_EQ(layout_of(*linked.image),
            ".text 4 100 100\n.fini_array 8 104 104\n.fini_array 4 10c 10c\n");
}

TEST(LinkScript, AlignofOfASectionNeverMadeIsZero) {
  // GNU ld makes an output section it places nothing in only for an assignment inside it or an
  // ADDR or LOADADDR of it; ALIGNOF is then its ALIGN (else 1), and 0 for one never made.
  const Linked linked = link_through(R"(SECTIONS {
  .text 0x100 : { *(.text) }
  .a : ALIGN(8) { *(.nothing) }
  .b : ALIGN(8) { bsym = .; }
  .c : ALIGN(8) { *(.nothing) }
  .e : { esym = .; }
  x_a = ALIGNOF(.a); x_b = ALIGNOF(.b); x_c = ALIGNOF(.c); y_c = ADDR(.c); x_e = ALIGNOF(.e);
})");
  ASSERT_TRUE(linked.image) << linked.refusal;
  EXPECT_EQ(symbol(*linked.image, "x_a"), 0U);
  EXPECT_EQ(symbol(*linked.image, "x_b"), 8U);
  EXPECT_EQ(symbol(*linked.image, "x_c"), 8U);
  EXPECT_EQ(symbol(*linked.image, "x_e"), 1U);
}

TEST(LinkScript, AnEmptySectionsAssignmentsReadAsInsideIt) {
  // `.` and ORIGIN inside a section left out for being empty are relative to where it would
  // have started, and a symbol assigned there keeps that start.
  const Linked linked = link_through(R"(
MEMORY { ROM (rx) : ORIGIN = 0x100, LENGTH = 0x100  AUX (rw) : ORIGIN = 0x3000, LENGTH = 0x100 }
SECTIONS {
  .text : { *(.text) } > ROM
  .aux : { in_aux = (. - ORIGIN(AUX)) & 0xffff; copied = in_aux; } > AUX
  /DISCARD/ : { *(*) }
})");
  ASSERT_TRUE(linked.image) << linked.refusal;
  EXPECT_EQ(symbol(*linked.image, "in_aux"), 0x3000U);
  EXPECT_EQ(symbol(*linked.image, "copied"), 0x3000U);
  const auto listed =
      std::ranges::find(linked.image->symbols(), "copied", &qorm_elf::LinkedSymbol::name);
  ASSERT_NE(listed, linked.image->symbols().end());
  EXPECT_EQ(listed->section, "");
}

// A rule of whole files that sorts them has no section pattern to compare by.
TEST(LinkScript, ARuleOfWholeFilesSorted) {
  const Linked linked = link_through("SECTIONS { .all 0x100 : { SORT(*) } }");
  ASSERT_TRUE(linked.image) << linked.refusal;
  ASSERT_EQ(linked.image->sections().size(), 1U);
  EXPECT_EQ(linked.image->sections().front().name, ".all");
}

TEST(LinkScript, ARulesSortedAndUnsortedMatchesComeInGnuLdsTreeOrder) {
  // Sections .rodata.b, .rodata.a, .rodata and .rodata.c defining sym_b, sym_a, sym_r, sym_c.
  Object object;
  object.elf_class = elf_writer::Class::elf32;
  for (const auto& [name, letter] : {std::pair{".rodata.b", 'b'}, std::pair{".rodata.a", 'a'},
                                     std::pair{".rodata", 'r'}, std::pair{".rodata.c", 'c'}}) {
    object.sections.push_back({.name = name, .flags = SHF_ALLOC, .bytes = Bytes(4, 0)});
    object.symbols.push_back({.name = std::string("sym_") + letter,
                              .binding = STB_GLOBAL,
                              .section = static_cast<std::uint16_t>(object.sections.size())});
  }
  const Bytes bytes = elf_writer::write(object).bytes;
  struct Case {
    std::string_view rule;
    std::string_view order;  // the symbols' letters by address
  };
  // GNU ld puts each match, in input order, at the right end of a tree, or for a sorting
  // pattern down from the root by its keys; the tree read in order is the rule's.
  const std::vector<Case> cases{
      {"*(SORT_BY_NAME(.rodata) .rodata.*)", "rbac"},  // .rodata goes left of .rodata.b
      {"*(.rodata.b SORT_BY_NAME(.rodata.*) .rodata)", "abrc"},
      {"*(SORT_BY_NAME(.rodata*))", "rabc"},
      // .rodata.a ties with .rodata.b, going right of it: the unsorted ones follow it.
      {"*(.rodata.b SORT_BY_ALIGNMENT(.rodata.a) .rodata .rodata.c)", "barc"},
  };
  for (const Case& test : cases) {
    const std::string script = "SECTIONS { .ro 0x100 : { " + std::string(test.rule) + " } }";
    const Linked linked = link_inputs_through(script, {{.name = "a.o", .bytes = bytes}});
    ASSERT_TRUE(linked.image) << linked.refusal;
    std::string order;
    for (std::uint64_t address = 0x100; address < 0x110; address += 4) {
      for (const char letter : std::string_view("abcr")) {
        if (symbol(*linked.image, std::string("sym_") + letter) == address) order += letter;
      }
    }
    EXPECT_EQ(order, test.order) << test.rule;
  }
}

TEST(LinkScript, ContentsAfterNobitsInputsMakeTheSectionProgbits) {
  // .bss (16 bytes, SHT_NOBITS) comes first; the data or the input after it has bytes, which
  // GNU ld keeps by making the section SHT_PROGBITS.
  struct Case {
    std::string_view script;
    Bytes bytes;
  };
  Bytes zeros(16, 0);
  const auto after_zeros = [&](Bytes tail) {
    Bytes all = zeros;
    all.insert(all.end(), tail.begin(), tail.end());
    return all;
  };
  const std::vector<Case> cases{
      {"SECTIONS { .text 0x100 : { *(.text) } .d 0x200 : { *(.bss) *(.data) } /DISCARD/ : { *(*) } "
       "}",
       after_zeros({1, 2, 3, 4})},
      {"SECTIONS { .text 0x100 : { *(.text) } .d 0x200 : { *(.bss) SHORT(0x5566) } /DISCARD/ : { "
       "*(*) } }",
       after_zeros({0x66, 0x55})},
  };
  for (const Case& test : cases) {
    const Linked linked = link_through(test.script);
    ASSERT_TRUE(linked.image) << linked.refusal;
    ASSERT_EQ(linked.image->sections().size(), 2U) << layout_of(*linked.image);
    const qorm_elf::OutputSection& section = linked.image->sections()[1];
    EXPECT_EQ(section.type, SHT_PROGBITS) << test.script;
    const auto bytes = linked.image->section_bytes(1);
    EXPECT_EQ(Bytes(bytes.begin(), bytes.end()), test.bytes) << test.script;
  }
}

// .text (3 bytes, `_start`) and the empty read-only sections .e1 (alignment 1) and .e8 (8).
Bytes empty_sections_object() {
  Object object;
  object.elf_class = elf_writer::Class::elf32;
  object.sections = {{.name = ".text", .flags = code, .addralign = 1, .bytes = Bytes{1, 2, 3}},
                     {.name = ".e1", .flags = SHF_ALLOC, .addralign = 1},
                     {.name = ".e8", .flags = SHF_ALLOC, .addralign = 8}};
  object.symbols = {{.name = "_start", .binding = STB_GLOBAL, .section = 1}};
  return elf_writer::write(object).bytes;
}

// `mid` between .text and .next in FLASH, then `after = .` and .ram loaded into FLASH.
std::string around_empty(std::string_view mid, std::string_view end = "") {
  return R"(MEMORY { FLASH (rx) : ORIGIN = 0x1000, LENGTH = 4K  RAM (rw) : ORIGIN = 0x2000, LENGTH = 4K }
SECTIONS { .text : { *(.text) } > FLASH
)" + std::string(mid) +
         R"(
  after = .;
  .next : { BYTE(7) } > FLASH
  .ram : { BYTE(9) } > RAM AT> FLASH
)" + std::string(end) +
         "}";
}

TEST(LinkScript, EmptySectionsMoveTheLocationCounterAndRegionsAsGnuLd) {
  // GNU ld ignores a section that comes out empty and defines no symbol: its start is aligned,
  // but neither `.` nor its region moves. It decides before SUBALIGN counts in the alignment, so
  // one whose SUBALIGN pads its input is kept. A section of neither inputs nor bytes is never
  // allocated: `.` moves to its start, its region does not.
  struct Case {
    std::string_view mid;
    std::uint64_t after;
    std::string_view layout;
  };
  const std::string_view unmoved = ".text 3 1000 1000\n.next 1 1003 1003\n.ram 1 2000 1004\n";
  const std::vector<Case> cases{
      {".mid : { *(.e8) } > FLASH", 0x1003, unmoved},
      {".mid : ALIGN(16) SUBALIGN(4) { *(.e1) } > FLASH", 0x1003, unmoved},
      {".mid : ALIGN(16) { PROVIDE(unneeded = .); } > FLASH", 0x1003, unmoved},
      {".mid : SUBALIGN(4) { *(.e1) } > FLASH", 0x1004,
       ".text 3 1000 1000\n.next 1 1004 1004\n.ram 1 2000 1005\n"},
      {".mid : ALIGN(16) { . = ALIGN(16); } > FLASH", 0x1010, unmoved},
      {".mid : ALIGN(16) { defined = .; } > FLASH", 0x1010, unmoved},
  };
  const Bytes object = empty_sections_object();
  for (const Case& test : cases) {
    const Linked linked = link_object(object, around_empty(test.mid));
    ASSERT_TRUE(linked.image) << linked.refusal;
    EXPECT_EQ(symbol(*linked.image, "after"), test.after) << test.mid;
    EXPECT_EQ(layout_of(*linked.image), test.layout) << test.mid;
  }
  const Linked defined = link_object(object, around_empty(cases.back().mid));
  ASSERT_TRUE(defined.image) << defined.refusal;
  EXPECT_EQ(symbol(*defined.image, "defined"), 0x1010U);
}

TEST(LinkScript, ASectionPlacingNothingTakesTheLoadRegionItFollows) {
  // .n follows .ram in RAM with no AT or AT> of its own: it is loaded into FLASH as .ram is, at
  // FLASH's next byte, though it places nothing.
  for (const std::string_view type : {"", "(NOLOAD) "}) {
    const Linked linked = link_object(
        empty_sections_object(),
        around_empty("", ".n " + std::string(type) +
                             ": { *(.none) } > RAM\n  lma_n = LOADADDR(.n); vma_n = ADDR(.n);\n"));
    ASSERT_TRUE(linked.image) << linked.refusal;
    EXPECT_EQ(symbol(*linked.image, "lma_n"), 0x1005U) << type;
    EXPECT_EQ(symbol(*linked.image, "vma_n"), 0x2001U) << type;
  }
}

}  // namespace
