// The link's rules shown on small written objects and archives, with the numbers worked by hand.
#include <elf.h>
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "qorm_elf/link.hpp"
#include "support/archive_writer.hpp"
#include "support/elf_writer.hpp"

namespace {

using elf_writer::Object;
using elf_writer::Section;
using elf_writer::Symbol;
using qorm_elf::LinkInput;
using qorm_elf::LinkOptions;

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t doubleword = 5;
constexpr std::uint64_t code_flags = SHF_ALLOC | SHF_EXECINSTR;

Section text(std::string name, std::size_t size, std::uint64_t align = 4) {
  return {
      .name = std::move(name), .flags = code_flags, .addralign = align, .bytes = Bytes(size, 0)};
}

Section rela(std::uint32_t target, std::vector<elf_writer::Relocation> entries) {
  return {.name = ".rela.text",
          .type = SHT_RELA,
          .addralign = 8,
          .target = target,
          .relocations = std::move(entries)};
}

Symbol defined(std::string name, std::uint16_t section, std::uint64_t value = 0,
               std::uint8_t binding = STB_GLOBAL) {
  return {.name = std::move(name), .binding = binding, .section = section, .value = value};
}

Symbol undefined(std::string name, std::uint8_t binding = STB_GLOBAL) {
  return {.name = std::move(name), .binding = binding};
}

// An object with a 16-byte .text whose first doubleword holds the address of `wanted` (when
// given) and which defines `defines` at .text+8.
Bytes object(const std::vector<std::string>& defines, const std::string& wanted = {},
             std::uint8_t wanted_binding = STB_GLOBAL) {
  Object written;
  written.sections.push_back(text(".text", 16, 8));
  for (const std::string& name : defines) written.symbols.push_back(defined(name, 1, 8));
  if (!wanted.empty()) {
    written.symbols.push_back(undefined(wanted, wanted_binding));
    written.sections.push_back(
        rela(1, {{.offset = 0,
                  .type = doubleword,
                  .symbol = static_cast<std::uint32_t>(written.symbols.size()),
                  .addend = 0}}));
  }
  return elf_writer::write(written).bytes;
}

std::uint64_t doubleword_at(std::span<const std::uint8_t> image, std::size_t offset) {
  std::uint64_t value = 0;
  for (std::size_t byte = 0; byte < 8; ++byte) {
    value |= std::uint64_t{image[offset + byte]} << (8 * byte);
  }
  return value;
}

std::string described(const qorm_elf::LinkError& error) {
  std::ostringstream text;
  text << error;
  return text.str();
}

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
  EXPECT_EQ(out.inputs[1].address, 0x1010U);
  // a's field holds b (b.o's .text+8), b's field holds a.
  EXPECT_EQ(doubleword_at(linked->bytes(), 0), 0x1018U);
  EXPECT_EQ(doubleword_at(linked->bytes(), 16), 0x1008U);
}

TEST(LinkRules, ArchiveMembersAreExtractedWhateverTheArchiveOrder) {
  const Bytes main = object({"main"}, "first");
  const Bytes first = object({"first"}, "second");
  const Bytes second = object({"second"});
  const Bytes unused = object({"unused"});
  const Bytes library_a =
      archive_writer::write({{"second.o", second, {"second"}}, {"unused.o", unused, {"unused"}}})
          .bytes;
  const Bytes library_b = archive_writer::write({{"first.o", first, {"first"}}}).bytes;
  // The archive that second.o needs comes before the member that needs it.
  const std::vector<LinkInput> inputs{
      {"liba.a", library_a}, {"main.o", main}, {"libb.a", library_b}};
  const auto linked = qorm_elf::link(inputs, 0);
  ASSERT_TRUE(linked) << described(linked.error());
  EXPECT_EQ(linked->inputs(),
            (std::vector<std::string>{"main.o", "libb.a(first.o)", "liba.a(second.o)"}));
  ASSERT_EQ(linked->extracted().size(), 2U);
  EXPECT_EQ(linked->extracted()[0],
            (qorm_elf::Extraction{
                .member = "libb.a(first.o)", .symbol = "first", .referenced_by = "main.o"}));
  EXPECT_EQ(linked->extracted()[1], (qorm_elf::Extraction{.member = "liba.a(second.o)",
                                                          .symbol = "second",
                                                          .referenced_by = "libb.a(first.o)"}));
  EXPECT_EQ(doubleword_at(linked->bytes(), 0), 0x18U);
  EXPECT_EQ(doubleword_at(linked->bytes(), 16), 0x28U);
}

TEST(LinkRules, WeakReferencesExtractNothingAndResolveToZero) {
  const Bytes main = object({"main"}, "optional", STB_WEAK);
  const Bytes optional = object({"optional"});
  const Bytes library = archive_writer::write({{"optional.o", optional, {"optional"}}}).bytes;
  const std::vector<LinkInput> inputs{{"main.o", main}, {"lib.a", library}};
  const auto linked = qorm_elf::link(inputs, 0x100);
  ASSERT_TRUE(linked) << described(linked.error());
  EXPECT_TRUE(linked->extracted().empty());
  EXPECT_EQ(doubleword_at(linked->bytes(), 0), 0U);
}

TEST(LinkRules, TwoStrongDefinitionsAreOneDuplicateNamingBoth) {
  const Bytes a = object({"twice"});
  const Bytes b = object({"twice"});
  const Bytes library = archive_writer::write({{"b.o", b, {"twice", "wanted"}}}).bytes;
  const Bytes c = object({}, "wanted");
  const std::vector<LinkInput> inputs{{"a.o", a}, {"c.o", c}, {"libx.a", library}};
  const auto linked = qorm_elf::link(inputs, 0);
  ASSERT_FALSE(linked);
  // b.o does not define `wanted`: the index lies, and the member is refused before anything.
  ASSERT_TRUE(linked.error().input);
  EXPECT_EQ(message(*linked.error().input),
            "libx.a(b.o): archive index names a member that does not define the symbol");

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
  EXPECT_EQ(described(linked.error()),
            "a.o: .rela.text entry 0: .text+0x0 against nowhere: undefined symbol\n");
  LinkOptions options;
  options.resolve = [](std::string_view name) -> std::optional<std::uint64_t> {
    if (name == "nowhere") return 0x1234;
    return std::nullopt;
  };
  const auto resolved = qorm_elf::link(inputs, 0, options);
  ASSERT_TRUE(resolved) << described(resolved.error());
  EXPECT_EQ(doubleword_at(resolved->bytes(), 0), 0x1234U);
}

}  // namespace
