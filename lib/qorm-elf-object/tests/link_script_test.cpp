// Links through linker scripts: what GNU ld 2.40 gives for the same script over i386 twins of
// these objects (each expected value below was read from `ld -m elf_i386` on such a twin), and
// every refusal with its message and place.
#include <elf.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "qorm_elf/link.hpp"
#include "qorm_elf/script.hpp"
#include "support/elf_writer.hpp"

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
  if (!linked.image) {
    std::ostringstream out;
    out << linked.image.error();
    linked.refusal = out.str();
  }
  return linked;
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

TEST(LinkScript, OrphansFallBackAsGnuLdPlacesThem) {
  struct Case {
    std::string_view script;
    std::string_view layout;
  };
  const std::vector<Case> cases{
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
  };
  for (const Case& test : cases) {
    const Linked linked = link_through(test.script);
    ASSERT_TRUE(linked.image) << linked.refusal;
    EXPECT_EQ(layout_of(*linked.image), test.layout) << test.script;
  }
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

constexpr std::uint32_t word = 4;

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

}  // namespace
