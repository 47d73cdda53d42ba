// Each load rule shown plainly on a small written object, with the numbers worked by hand.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "model/load_differential.hpp"
#include "qorm_elf/object.hpp"
#include "support/elf_writer.hpp"

namespace {

using elf_writer::Class;
using elf_writer::Object;
using elf_writer::Section;
using elf_writer::Symbol;
using qorm_elf::Binding;
using qorm_elf::LoadOptions;
using qorm_elf::PlacedSection;
using qorm_elf::PlacedSymbol;

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint64_t alloc = SHF_ALLOC;

Section progbits(std::string name, std::uint64_t align, Bytes bytes, std::uint64_t flags = alloc) {
  return {.name = std::move(name), .flags = flags, .addralign = align, .bytes = std::move(bytes)};
}

Section nobits(std::string name, std::uint64_t align, std::uint64_t size) {
  return {.name = std::move(name),
          .type = SHT_NOBITS,
          .flags = alloc | SHF_WRITE,
          .addralign = align,
          .nobits_size = size};
}

Section relocations(std::string name, std::uint32_t type, std::uint32_t target,
                    std::vector<elf_writer::Relocation> entries) {
  return {.name = std::move(name),
          .type = type,
          .addralign = 8,
          .target = target,
          .relocations = std::move(entries)};
}

Symbol global(std::string name, std::uint16_t section, std::uint64_t value = 0,
              std::uint8_t binding = STB_GLOBAL) {
  return {.name = std::move(name), .binding = binding, .section = section, .value = value};
}

Symbol section_symbol(std::uint16_t section) { return {.type = STT_SECTION, .section = section}; }

struct Loaded {
  Bytes object;
  std::expected<qorm_elf::LoadedImage, qorm_elf::LoadError> result;
};

Loaded load(const Object& object, std::uint32_t base, const LoadOptions& options = {}) {
  Bytes bytes = elf_writer::write(object).bytes;
  auto result = qorm_elf::load_object(bytes, base, options);
  return {std::move(bytes), std::move(result)};
}

std::string text(const auto& value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

Bytes image_of(const Loaded& loaded) {
  const auto bytes = loaded.result->bytes();
  return {bytes.begin(), bytes.end()};
}

// Alignment is of the address: from an unaligned base the first section starts past it, the
// gaps are zeros even in memory that held something else, zero-sized sections take a place.
TEST(LoadRules, AlignmentIsOfTheAddressFromAnUnalignedBase) {
  Object object;
  object.sections = {progbits(".text", 16, {1, 2, 3, 4}), progbits(".empty", 64, {}),
                     progbits(".data", 0, {5, 6, 7}), nobits(".bss", 8, 8),
                     progbits(".debug_info", 1, {9, 9}, 0)};
  const std::uint32_t base = 0x4C002;
  const std::vector<PlacedSection> placed{
      {".text", 0x4C010, 4}, {".empty", 0x4C040, 0}, {".data", 0x4C040, 3}, {".bss", 0x4C048, 8}};
  const Bytes written = elf_writer::write(object).bytes;

  const auto layout = qorm_elf::layout_object(written, base);
  ASSERT_TRUE(layout) << qorm_elf::to_string(layout.error());
  EXPECT_EQ(layout->image_base, base);
  EXPECT_EQ(layout->size, 0x4C050U - base);
  EXPECT_EQ(layout->sections, placed);

  Bytes memory(layout->size + 4, 0xEE);
  const auto loaded = qorm_elf::load_object(written, base, memory, {});
  ASSERT_TRUE(loaded) << text(loaded.error());
  Bytes expected(0x4E, 0);
  std::ranges::copy(Bytes{1, 2, 3, 4}, expected.begin() + 0x0E);
  std::ranges::copy(Bytes{5, 6, 7}, expected.begin() + 0x3E);
  expected.resize(0x4E + 4, 0xEE);
  EXPECT_EQ(memory, expected);
  EXPECT_EQ(loaded->sections(), placed);
}

// Every address is 64-bit, ELF32's too: sections past 4 GiB, a symbol there, a negative
// RELA addend sign-extended from 32 bits.
TEST(LoadRules, Elf32AddressesAreSixtyFourBit) {
  Object object{.elf_class = Class::elf32};
  object.sections = {nobits(".bss", 0x1000, 0x3000),
                     progbits(".data", 8, Bytes(8, 0xFF), alloc | SHF_WRITE),
                     relocations(".rela.data", SHT_RELA, 2, {{0, 5, 1, -4}})};
  object.symbols = {global("far", 1, 0x2000)};
  const Loaded loaded = load(object, 0xFFFFF000);
  ASSERT_TRUE(loaded.result) << text(loaded.result.error());
  EXPECT_EQ(loaded.result->sections(),
            (std::vector<PlacedSection>{{".bss", 0xFFFFF000, 0x3000}, {".data", 0x100002000, 8}}));
  EXPECT_EQ(loaded.result->symbols(),
            (std::vector<PlacedSymbol>{{"far", Binding::global, 0x100001000}}));
  const Bytes image = image_of(loaded);
  EXPECT_EQ(Bytes(image.end() - 8, image.end()), (Bytes{0xFC, 0x0F, 0, 0, 1, 0, 0, 0}));
}

// A SHT_NOBITS section is zeros in the image, and its fields are patched like any other's.
TEST(LoadRules, NobitsSectionsAreZerosAndPatched) {
  Object object;
  object.sections = {nobits(".bss", 4, 12),
                     relocations(".rela.bss", SHT_RELA, 1, {{4, 4, 1, 0x11}, {8, 2, 0, 0xBEEF}})};
  object.symbols = {global("port", SHN_ABS, 0xCAFE0000)};
  const Loaded loaded = load(object, 0x1000);
  ASSERT_TRUE(loaded.result) << text(loaded.result.error());
  EXPECT_EQ(image_of(loaded), (Bytes{0, 0, 0, 0, 0x11, 0, 0xFE, 0xCA, 0xEF, 0xBE, 0, 0}));
}

// An undefined weak symbol nobody knows is 0; an undefined strong one no entry uses is no
// fault; a resolved one takes the resolver's address.
TEST(LoadRules, WeakUndefinedIsZeroAndUnusedUndefinedIsNoFault) {
  Object object;
  object.sections = {progbits(".text", 4, Bytes(8, 0xAA), alloc | SHF_EXECINSTR),
                     relocations(".rela.text", SHT_RELA, 1, {{0, 4, 1, 0x20}, {4, 4, 3, 1}})};
  object.symbols = {global("maybe", SHN_UNDEF, 0, STB_WEAK), global("never_used", SHN_UNDEF),
                    global("known", SHN_UNDEF)};
  LoadOptions options;
  options.resolve = [](std::string_view name) -> std::optional<std::uint64_t> {
    if (name == "known") return 0x4000;
    return std::nullopt;
  };
  const Loaded loaded = load(object, 0, options);
  ASSERT_TRUE(loaded.result) << text(loaded.result.error());
  EXPECT_EQ(image_of(loaded), (Bytes{0x20, 0, 0, 0, 0x01, 0x40, 0, 0}));
  EXPECT_EQ(
      loaded.result->symbols(),
      (std::vector<PlacedSymbol>{{"maybe", Binding::weak, 0}, {"known", Binding::global, 0x4000}}));
}

// A REL entry's addend is what the field holds, read as the code reads it with base 0, from
// the object's bytes before any entry is placed: a later entry over the same field does not
// see the earlier one's value.
TEST(LoadRules, RelAddendIsReadFromTheObjectsField) {
  Object object;
  // Code 4 holds 0x100; code 7's low 18 bits hold 3, an addend of 12, with other bits set.
  object.sections = {progbits(".text", 4, {0x00, 0x01, 0x00, 0x00, 0x03, 0x00, 0xFC, 0xFF}),
                     relocations(".rel.text", SHT_REL, 1, {{0, 4, 1}, {4, 7, 1}, {0, 4, 1}})};
  object.symbols = {section_symbol(1)};
  const Loaded loaded = load(object, 0x2000);
  ASSERT_TRUE(loaded.result) << text(loaded.result.error());
  // .text at 0x2000: 0x2100 twice, then (0x2000 + 12) / 4 = 0x803 in bits 0-17.
  EXPECT_EQ(image_of(loaded), (Bytes{0x00, 0x21, 0x00, 0x00, 0x03, 0x08, 0xFC, 0xFF}));
}

// A REL entry's addend is what its field holds. A field outside its section holds nothing: the
// entry is refused as outside, with no value made up for it (code 1 and code 16 would
// otherwise speak of a value). A SHT_NOBITS section holds zeros, and its fields read as such.
TEST(LoadRules, RelFieldOutsideItsSectionIsRefusedAndNobitsFieldsReadZeros) {
  Object object;
  object.sections = {
      progbits(".text", 4, {0x10, 0, 0, 0, 0, 0, 0, 0}), nobits(".bss", 4, 8),
      relocations(".rel.text", SHT_REL, 1,
                  {{0xFFFFFFFF, 16, 1}, {8, 1, 1}, {4, 5, 1}, {0, 4, 1}, {0, 12, 1}}),
      relocations(".rel.bss", SHT_REL, 2, {{0, 4, 1}, {6, 4, 1}, {8, 1, 1}})};
  object.symbols = {global("g_5", SHN_ABS, 0xC91AD4C7)};
  const Loaded refused = load(object, 0x1000);
  ASSERT_FALSE(refused.result);
  EXPECT_FALSE(refused.result.error().object);
  const std::vector<std::string> lines{
      ".rel.text entry 0: .text+0xffffffff against g_5: Link(\"relocation outside section\")",
      ".rel.text entry 1: .text+0x8 against g_5: Link(\"relocation outside section\")",
      ".rel.text entry 2: .text+0x4 against g_5: Link(\"relocation outside section\")",
      ".rel.text entry 4: .text+0x0 against g_5: Link(\"unknown Zelkon relocation 12\")",
      ".rel.bss entry 1: .bss+0x6 against g_5: Link(\"relocation outside section\")",
      ".rel.bss entry 2: .bss+0x8 against g_5: Link(\"relocation outside section\")"};
  std::vector<std::string> got;
  for (const qorm_elf::Problem& problem : refused.result.error().problems) {
    got.push_back(text(problem));
  }
  EXPECT_EQ(got, lines);

  // Without the refused entries: .text's field holds 0x10, .bss's hold 0.
  object.sections[2].relocations = {{0, 4, 1}};
  object.sections[3].relocations = {{0, 4, 1}, {4, 4, 1}, {8, 0, 1}};
  const Loaded loaded = load(object, 0x1000);
  ASSERT_TRUE(loaded.result) << text(loaded.result.error());
  EXPECT_EQ(image_of(loaded), (Bytes{0xD7, 0xD4, 0x1A, 0xC9, 0, 0, 0, 0, 0xC7, 0xD4, 0x1A, 0xC9,
                                     0xC7, 0xD4, 0x1A, 0xC9}));
}

// A field that leaves its own section is refused even when the next section's bytes follow.
TEST(LoadRules, FieldsStayInsideTheirOwnSection) {
  Object object;
  object.sections = {progbits(".text", 4, Bytes(4, 0)), progbits(".data", 4, Bytes(8, 0)),
                     relocations(".rela.text", SHT_RELA, 1, {{0, 5, 0, 1}})};
  const Loaded loaded = load(object, 0);
  ASSERT_FALSE(loaded.result);
  ASSERT_EQ(loaded.result.error().problems.size(), 1U);
  EXPECT_EQ(text(loaded.result.error().problems[0]),
            ".rela.text entry 0: .text+0x0: Link(\"relocation outside section\")");
}

// The problem line, its plain form, and the refusals of symbols, only where entries use them.
TEST(LoadRules, ProblemsNameSectionEntryTargetOffsetAndSymbol) {
  Object object;
  object.sections = {progbits(".text", 4, Bytes(0x20, 0)), progbits(".note", 4, {}, 0),
                     relocations(".rela.text", SHT_RELA, 1,
                                 {{0, 4, 2, 0},
                                  {4, 4, 3, 0},
                                  {8, 4, 4, 0},
                                  {0x10, 7, 5, 0},
                                  {0x14, 4, 1, 0},
                                  {0x18, 12, 0, 0}})};
  object.symbols = {section_symbol(2),
                    global("missing", SHN_UNDEF),
                    {.name = "pool", .binding = STB_GLOBAL, .section = SHN_COMMON, .value = 8},
                    global("noted", 2),
                    global("uart_base", SHN_UNDEF)};
  LoadOptions options;
  options.resolve = [](std::string_view name) -> std::optional<std::uint64_t> {
    if (name == "uart_base") return 0x100000;
    return std::nullopt;
  };
  const Loaded loaded = load(object, 0, options);
  ASSERT_FALSE(loaded.result);
  const qorm_elf::LoadError& error = loaded.result.error();
  EXPECT_FALSE(error.object);
  const std::string outside_image = "Link(\"symbol in a section outside the image\")";
  const std::string unrepresentable = "Link(\"unrepresentable relocation type 7 value 0x40000\")";
  const std::vector<std::string> lines{
      ".rela.text entry 0: .text+0x0 against missing: Link(\"undefined symbol\")",
      ".rela.text entry 1: .text+0x4 against pool: Link(\"common symbol\")",
      ".rela.text entry 2: .text+0x8 against noted: " + outside_image,
      ".rela.text entry 3: .text+0x10 against uart_base: " + unrepresentable,
      ".rela.text entry 4: .text+0x14 against .note: " + outside_image,
      ".rela.text entry 5: .text+0x18: Link(\"unknown Zelkon relocation 12\")"};
  ASSERT_EQ(error.problems.size(), lines.size());
  std::string all;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(text(error.problems[i]), lines[i]);
    all += lines[i] + '\n';
  }
  EXPECT_EQ(qorm_elf::message(error.problems[3]),
            ".rela.text entry 3: .text+0x10 against uart_base: unrepresentable relocation type 7 "
            "value 0x40000");
  EXPECT_EQ(error.problems[3].symbol, "uart_base");
  EXPECT_EQ(error.problems[3].offset, 0x10U);
  EXPECT_EQ(error.problems[4].symbol, ".note");
  EXPECT_TRUE(error.problems[5].symbol.empty());
  // Whether the last line ends in a newline is not said; every line is there, in order.
  std::string listed = text(error);
  if (!listed.empty() && listed.back() != '\n') listed += '\n';
  EXPECT_EQ(listed, all);
}

// At most problem_limit problems, the first ones in header and table order; the others counted,
// those of later sections and past a chunk of entries too.
TEST(LoadRules, ProblemsStopAtTheLimit) {
  Object object;
  std::vector<elf_writer::Relocation> bad(30);
  for (std::size_t i = 0; i < bad.size(); ++i) bad[i] = {i, 2, 0, 0x10000};
  std::vector<elf_writer::Relocation> many(5000, {0, 2, 0, 0x10000});
  object.sections = {progbits(".data", 1, Bytes(4, 0)), relocations(".rela.data", SHT_RELA, 1, bad),
                     relocations(".rela.data.more", SHT_RELA, 1, bad),
                     relocations(".rela.data.many", SHT_RELA, 1, many)};
  constexpr std::size_t refused = 5060;
  for (const std::size_t limit :
       {std::size_t{20}, std::size_t{3}, std::size_t{45}, std::size_t{0}, refused, refused + 1}) {
    LoadOptions options;
    options.problem_limit = limit;
    const Loaded loaded = load(object, 0, options);
    ASSERT_FALSE(loaded.result);
    const auto& problems = loaded.result.error().problems;
    ASSERT_EQ(problems.size(), std::min(limit, refused));
    EXPECT_EQ(loaded.result.error().omitted, refused - problems.size());
    for (std::size_t i = 0; i < std::min<std::size_t>(limit, 60); ++i) {
      EXPECT_EQ(problems[i].relocation_section, i < 30 ? ".rela.data" : ".rela.data.more");
      EXPECT_EQ(problems[i].entry, i % 30);
    }
    const auto checked = qorm_elf::check_object(loaded.object, 0, options);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().omitted, refused - problems.size());
  }
}

// Relocation sections of sections outside the image are listed as skipped, never applied,
// so their entries are refused for nothing, not even for an undefined symbol.
TEST(LoadRules, DebugRelocationsAreSkipped) {
  Object object;
  object.sections = {progbits(".debug_info", 1, Bytes(2, 0), 0),
                     relocations(".rela.debug_info", SHT_RELA, 1, {{0, 4, 1, 0}, {100, 99, 1, 0}}),
                     progbits(".text", 4, Bytes(4, 0)),
                     relocations(".rel.debug_info", SHT_REL, 1, {{0, 5, 1}})};
  object.symbols = {global("missing", SHN_UNDEF)};
  const Loaded loaded = load(object, 0x100);
  ASSERT_TRUE(loaded.result) << text(loaded.result.error());
  EXPECT_EQ(loaded.result->skipped(),
            (std::vector<std::string>{".rela.debug_info", ".rel.debug_info"}));
  EXPECT_EQ(image_of(loaded), Bytes(4, 0));
}

// The caller's memory: too small is a Tool error with no byte changed; a refused load leaves
// it as it was.
TEST(LoadRules, CallersMemoryIsUntouchedWhenRefused) {
  Object object;
  object.sections = {progbits(".text", 4, Bytes(8, 1)),
                     relocations(".rela.text", SHT_RELA, 1, {{0, 4, 0, 0x1234}})};
  Bytes memory(16, 0x5C);
  const auto too_small =
      qorm_elf::load_object(elf_writer::write(object).bytes, 0, std::span(memory).first(7), {});
  ASSERT_FALSE(too_small);
  ASSERT_TRUE(too_small.error().object);
  EXPECT_TRUE(std::holds_alternative<qorm_elf::Tool>(*too_small.error().object))
      << qorm_elf::to_string(*too_small.error().object);
  EXPECT_EQ(memory, Bytes(16, 0x5C));

  object.sections[1].relocations.push_back({6, 4, 0, 0});
  const auto refused = qorm_elf::load_object(elf_writer::write(object).bytes, 0, memory, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().problems.size(), 1U);
  EXPECT_EQ(memory, Bytes(16, 0x5C));
}

// With problem_limit 0 a refused load lists no problem, yet is refused all the same and writes
// nothing into the caller's memory, whether the entry is refused by its code's check, its
// symbol or its REL field.
TEST(LoadRules, NoProblemListedStillRefusesAndWritesNothing) {
  struct Case {
    const char* what;
    std::uint32_t type;
    elf_writer::Relocation entry;
  };
  const std::vector<Case> cases{
      {"a value the field cannot hold", SHT_RELA, {0, 2, 0, 0x10000}},
      {"an undefined symbol", SHT_RELA, {0, 4, 1, 0}},
      {"a REL field outside the section", SHT_REL, {6, 4, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Object object;
    object.sections = {progbits(".text", 4, Bytes(8, 1)),
                       relocations(".rel.text", c.type, 1, {{0, 4, 0, 0}, c.entry})};
    object.symbols = {global("missing", SHN_UNDEF)};
    const Bytes written = elf_writer::write(object).bytes;
    LoadOptions options;
    options.problem_limit = 0;
    Bytes memory(16, 0x5C);
    const auto refused = qorm_elf::load_object(written, 0, memory, options);
    ASSERT_FALSE(refused);
    EXPECT_FALSE(refused.error().object);
    EXPECT_TRUE(refused.error().problems.empty()) << text(refused.error());
    EXPECT_EQ(memory, Bytes(16, 0x5C));
    const auto owned = qorm_elf::load_object(written, 0, options);
    ASSERT_FALSE(owned);
    EXPECT_TRUE(owned.error().problems.empty());
  }
}

// The limit is the largest image a load lays out: an image of exactly image_limit bytes loads,
// one byte more is refused.
TEST(LoadRules, ImageOfExactlyTheLimitLoads) {
  Object object;
  object.sections = {progbits(".text", 4, Bytes(6, 1)), nobits(".bss", 16, 0x20)};
  const Bytes written = elf_writer::write(object).bytes;
  const std::uint32_t base = 0x1004;  // .text at 0x1004, .bss at 0x1010 up to 0x1030
  LoadOptions options;
  options.image_limit = 0x2C;
  const auto layout = qorm_elf::layout_object(written, base, options);
  ASSERT_TRUE(layout) << qorm_elf::to_string(layout.error());
  EXPECT_EQ(layout->size, 0x2CU);
  const auto loaded = qorm_elf::load_object(written, base, options);
  ASSERT_TRUE(loaded) << text(loaded.error());
  EXPECT_EQ(loaded->bytes().size(), 0x2CU);

  options.image_limit = 0x2B;
  const qorm_elf::ElfError too_large = qorm_elf::Object{"image too large"};
  const auto refused_layout = qorm_elf::layout_object(written, base, options);
  ASSERT_FALSE(refused_layout);
  EXPECT_EQ(refused_layout.error(), too_large);
  const auto refused = qorm_elf::load_object(written, base, options);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().object, too_large);
}

// A machine number is checked only when the options name one.
TEST(LoadRules, MachineIsCheckedOnlyWhenGiven) {
  Object object{.machine = 0x5A4B};
  object.sections = {progbits(".text", 4, Bytes(4, 0))};
  const Bytes written = elf_writer::write(object).bytes;
  LoadOptions options;
  EXPECT_TRUE(qorm_elf::load_object(written, 0, options));
  options.machine = 0x5A4B;
  EXPECT_TRUE(qorm_elf::load_object(written, 0, options));
  options.machine = 0x5A4C;
  const auto other = qorm_elf::load_object(written, 0, options);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().object,
            qorm_elf::ElfError(qorm_elf::Object{"object for another machine"}));
}

// ELF64 keeps 32 bits of type: 0x104 is not code 4.
TEST(LoadRules, Elf64TypesAreThirtyTwoBits) {
  Object object;
  object.sections = {progbits(".text", 4, Bytes(4, 0)),
                     relocations(".rela.text", SHT_RELA, 1, {{0, 0x104, 0, 1}})};
  const Loaded loaded = load(object, 0);
  ASSERT_FALSE(loaded.result);
  ASSERT_EQ(loaded.result.error().problems.size(), 1U);
  EXPECT_EQ(qorm_elf::to_string(loaded.result.error().problems[0].error),
            "Link(\"unknown Zelkon relocation 260\")");
}

// Details the header leaves open, as the model reads them (see load_model.cpp), held against
// the loader through the same comparison as the random objects.
TEST(LoadRules, OpenDetailsAsTheModelReadsThem) {
  struct Case {
    const char* what;
    Object object;
    std::uint32_t base;
  };
  Object odd_alignment;
  odd_alignment.sections = {progbits(".a", 1, {1}), progbits(".b", 12, {2, 3}),
                            progbits(".c", 3, {4})};
  Object section_symbol_value;
  section_symbol_value.sections = {progbits(".text", 4, Bytes(8, 0)),
                                   relocations(".rela.text", SHT_RELA, 1, {{0, 4, 1, 0}})};
  section_symbol_value.symbols = {{.type = STT_SECTION, .section = 1, .value = 0x40}};
  Object rel_in_nobits;
  rel_in_nobits.sections = {nobits(".bss", 4, 8),
                            relocations(".rel.bss", SHT_REL, 1, {{0, 4, 1}, {4, 1, 1}, {8, 1, 1}})};
  rel_in_nobits.symbols = {global("port", SHN_ABS, 0x12)};
  Object rel_unreadable;
  rel_unreadable.sections = {progbits(".text", 4, Bytes(2, 0x77)),
                             relocations(".rel.text", SHT_REL, 1, {{1, 1, 1}, {2, 1, 1}})};
  rel_unreadable.symbols = {global("port", SHN_ABS, 0x12)};
  const std::vector<Case> cases{
      {"alignment 12 and 3 ask for multiples of 12 and 3", odd_alignment, 1},
      {"a section symbol's st_value plays no part", section_symbol_value, 0x100},
      {"a REL field in SHT_NOBITS reads zeros, one past its end is refused", rel_in_nobits, 0},
      {"a REL code 1 field outside its section is refused as outside", rel_unreadable, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(load_model::compare(c.object, c.base, {}).differences, "") << c.what;
  }
}

// A check lays out no image: an object with a SHT_NOBITS section of 1 TiB, beyond any memory
// here, is checked entry by entry against the section's size, its REL fields read as zeros.
TEST(LoadRules, CheckTakesNoMemoryForTheImage) {
  constexpr std::uint64_t tebibyte = std::uint64_t{1} << 40;
  Object object;
  object.sections = {nobits(".bss", 8, tebibyte),
                     relocations(".rela.bss", SHT_RELA, 1, {{tebibyte - 8, 5, 1, 8}}),
                     relocations(".rel.bss", SHT_REL, 1, {{tebibyte - 4, 4, 1}, {0, 4, 1}})};
  object.symbols = {global("port", SHN_ABS, 0x12)};
  LoadOptions unlimited;
  unlimited.image_limit = UINT64_MAX;
  const auto checked = qorm_elf::check_object(elf_writer::write(object).bytes, 0, unlimited);
  EXPECT_TRUE(checked) << text(checked.error());

  object.sections[2].relocations.push_back({tebibyte - 2, 4, 1});
  object.sections[1].relocations.push_back({tebibyte, 4, 0, 0});
  const auto refused = qorm_elf::check_object(elf_writer::write(object).bytes, 0, unlimited);
  ASSERT_FALSE(refused);
  EXPECT_EQ(text(refused.error()),
            ".rela.bss entry 1: .bss+0x10000000000: Link(\"relocation outside section\")\n"
            ".rel.bss entry 2: .bss+0xfffffffffe against port: Link(\"relocation outside "
            "section\")\n");
}

// Layouts far beyond memory: only laid out, never loaded.
TEST(LoadRules, HugeAlignmentIsLaidOutOrRefusedByTheLimit) {
  Object object;
  object.sections = {progbits(".a", std::uint64_t{1} << 63, Bytes(16, 0))};
  const Bytes written = elf_writer::write(object).bytes;
  const auto refused = qorm_elf::layout_object(written, 1);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), qorm_elf::ElfError(qorm_elf::Object{"image too large"}));

  LoadOptions unlimited;
  unlimited.image_limit = UINT64_MAX;
  const auto laid_out = qorm_elf::layout_object(written, 1, unlimited);
  ASSERT_TRUE(laid_out) << qorm_elf::to_string(laid_out.error());
  EXPECT_EQ(laid_out->size, (std::uint64_t{1} << 63) + 15);
  EXPECT_EQ(laid_out->sections, (std::vector<PlacedSection>{{".a", std::uint64_t{1} << 63, 16}}));

  // The next section would end past 2^64.
  object.sections.push_back(nobits(".bss", 1, std::uint64_t{1} << 63));
  const auto wrapped = qorm_elf::layout_object(elf_writer::write(object).bytes, 1, unlimited);
  ASSERT_FALSE(wrapped);
  EXPECT_EQ(wrapped.error(), qorm_elf::ElfError(qorm_elf::Object{"image too large"}));
}

}  // namespace
