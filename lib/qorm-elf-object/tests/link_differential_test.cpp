// The link held against a model written from its header alone: random link sets of objects and
// archives, and a table of the symbol, archive and group rules' edge cases, each checked against
// the rule as stated and against the link.
#include "model/link_differential.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <random>
#include <sstream>
#include <string>

#include "model/link_model.hpp"
#include "support/random_link.hpp"

namespace {

using elf_writer::Object;
using elf_writer::Relocation;
using elf_writer::Section;
using elf_writer::Symbol;
using link_model::Input;
using link_model::Outcome;

// The relocation type of the entries that the tables below build. Each such entry has a field of
// eight bytes, which is why referring() sets them 8 apart.
constexpr std::uint32_t doubleword = 5;

// The model's readings of the rules the header leaves open (see link_model::Readings).
constexpr link_model::Readings readings{};

// Text for the failure message: each region as name=0xorigin:0xlength:rights, then each
// section=region pair. A readable and executable region of 0x40 bytes at 0x100 reads "
// name=0x100:0x40:rx". A case without regions adds nothing to the message.
std::string regions_text(const random_link::Case& made) {
  std::ostringstream out;
  for (const qorm_elf::MemoryRegion& region : made.regions) {
    out << ' ' << region.name << "=0x" << std::hex << region.origin << ":0x" << region.length
        << std::dec << ':' << (region.readable ? "r" : "") << (region.writable ? "w" : "")
        << (region.executable ? "x" : "");
  }
  for (const auto& [section, region] : made.section_regions) out << ' ' << section << '=' << region;
  return out.str();
}

// Whether a set holds a SHF_MERGE section that its link merges.
bool merges(const random_link::Case& made) {
  // Without this option the link leaves such sections as they are, so nothing counts as merged.
  if (!made.merge_duplicates) return false;
  const auto any_merge = [](const Object& object) {
    return std::ranges::any_of(object.sections, [](const Section& section) {
      // The flag alone isn't enough: a section with an entry size of 0 isn't counted.
      return (section.flags & SHF_MERGE) != 0 && section.entsize != 0;
    });
  };
  // Looks at plain inputs and at every archive member, whether or not the link extracts it. It
  // tells what the set holds, not which sections ended up in the image.
  return std::ranges::any_of(made.inputs, [&](const Input& input) {
    return any_merge(input.object) ||
           std::ranges::any_of(input.members, [&](const link_model::Member& member) {
             return any_merge(member.object);
           });
  });
}

TEST(LinkDifferential, RandomLinkSetsAgreeWithTheModel) {
  constexpr std::uint64_t seeds = 3000;
  // Indexed by link_model::Path: linked, refused, input error. at() throws should a value be
  // outside these three.
  std::array<std::size_t, 3> paths{};
  std::array<std::size_t, 3> in_regions{};  // linked, overflowed, refused otherwise
  std::size_t failures = 0;
  std::size_t merged = 0;  // linked with merge sections merged
  for (std::uint64_t seed = 0; seed < seeds; ++seed) {
    // Each seed starts a generator of its own, so a reported seed rebuilds its case without
    // running the ones before it.
    std::mt19937_64 random(seed);
    const random_link::Case made = random_link::generate(random);
    // Runs the model and the link on the same inputs and options, and describes in `differences`
    // where they disagree. An empty text means agreement, also when both refuse the inputs.
    const link_model::Comparison result =
        link_model::compare(made.inputs, made.image_base, made.options(), readings);
    ++paths.at(static_cast<std::size_t>(result.path));
    if (result.path == link_model::Path::linked && merges(made)) ++merged;
    // An overflow is counted first, whatever path was taken. Of the other cases only those with
    // regions count here, as linked or as refused for another reason.
    if (result.overflowed) {
      ++in_regions[1];
    } else if (!made.regions.empty()) {
      ++in_regions.at(result.path == link_model::Path::linked ? 0 : 2);
    }
    // `failures` goes up only when there are differences, and only the first three are printed in
    // full. The loop runs on, so the total below still covers all seeds.
    if (!result.differences.empty() && ++failures <= 3) {
      ADD_FAILURE() << "seed " << seed << " base 0x" << std::hex << made.image_base << std::dec
                    << " resolver " << made.has_resolver << " limit " << made.problem_limit
                    << " merging " << made.merge_duplicates << regions_text(made) << ':'
                    << result.differences << "\n inputs:\n"
                    << link_model::describe(made.inputs);
    }
  }
  // The bounds after this guard against a generator that stops producing some kind of case, which
  // would let the test pass without testing it. With 3000 seeds they ask for more than 600 linked,
  // 300 refused and 30 input errors, and for more than 200 linked into regions, 150 overflowed and
  // 150 merged.
  EXPECT_EQ(failures, 0U);
  // Every path is taken often enough to mean something.
  EXPECT_GT(paths[0], seeds / 5) << "linked";
  EXPECT_GT(paths[1], seeds / 10) << "refused";
  EXPECT_GT(paths[2], seeds / 100) << "input error";
  // Region layouts link, and overflow at their limits, often enough too.
  EXPECT_GT(in_regions[0], seeds / 15) << "linked into regions";
  EXPECT_GT(in_regions[1], seeds / 20) << "overflowed a region";
  EXPECT_GT(merged, seeds / 20) << "linked with merge sections";
  std::cout << "linked " << paths[0] << ", refused " << paths[1] << ", input errors " << paths[2]
            << "; in regions linked " << in_regions[0] << ", overflowed " << in_regions[1]
            << ", refused otherwise " << in_regions[2] << "; merged " << merged << '\n';
}

// Small objects for the table.
Section code(std::size_t size = 8, std::uint64_t align = 4) {
  // The callers count section headers from 1, index 0 being the null section, so the first section
  // given to object() is number 1 in symbols and relocations.
  Section section;
  section.name = ".text";
  section.flags = SHF_ALLOC | SHF_EXECINSTR;
  section.addralign = align;
  section.bytes.assign(size, 0x11);
  return section;
}

// Aligned to 8 and filled with zeros. A field that resolves to 0 therefore leaves the image all
// zero, which the weak reference case relies on.
Section data(std::size_t size = 16) {
  Section section;
  section.name = ".data";
  section.flags = SHF_ALLOC | SHF_WRITE;
  section.addralign = 8;
  section.bytes.assign(size, 0);
  return section;
}

// `target` is the header index of the section to patch. The name is right for .data only, so a
// caller that patches another section has to set its own.
Section rela(std::uint32_t target, std::vector<Relocation> entries) {
  Section section;
  section.name = ".rela.data";
  section.type = SHT_RELA;
  section.addralign = 8;
  section.target = target;
  section.relocations = std::move(entries);
  return section;
}

// `section` is a header index and `value` the offset inside that section. The type is STT_FUNC
// even for symbols placed in .data.
Symbol defined(std::string name, std::uint16_t section, std::uint64_t value,
               std::uint8_t binding = STB_GLOBAL) {
  return {std::move(name), binding, STT_FUNC, section, value, 0};
}

Symbol undefined(std::string name, std::uint8_t binding = STB_GLOBAL) {
  return {std::move(name), binding, STT_NOTYPE, SHN_UNDEF, 0, 0};
}

// A common symbol has no place yet, so ELF keeps its alignment in the value field: common("c", 4,
// 16) stores value 16 and size 4.
Symbol common(std::string name, std::uint64_t size, std::uint64_t alignment) {
  return {std::move(name), STB_GLOBAL, STT_OBJECT, SHN_COMMON, alignment, size};
}

// Class and machine keep the defaults of the writer, which the messages expected below show as
// ELF64 and machine 0.
Object object(std::vector<Section> sections, std::vector<Symbol> symbols) {
  Object made;
  made.sections = std::move(sections);
  made.symbols = std::move(symbols);
  return made;
}

// An object whose .data holds a doubleword against each named symbol, in order.
Object referring(std::vector<Symbol> symbols) {
  std::vector<Relocation> entries;
  entries.reserve(symbols.size());
  for (std::uint32_t i = 0; i < symbols.size(); ++i) {
    // Symbol 0 is the null symbol, so the i-th name is symbol i + 1: with two names the field at 0
    // refers to symbol 1 and the field at 8 to symbol 2. A name defined in the same object gets a
    // field as well.
    entries.push_back({std::uint64_t{8} * i, doubleword, i + 1, 0});
  }
  // The size must be taken before the next line moves the symbols away.
  Section fields = data(8 * symbols.size());
  return object({std::move(fields), rela(1, entries)}, std::move(symbols));
}

Input input(std::string name, Object made) { return {std::move(name), false, std::move(made), {}}; }

// The object is left empty, as only the members count for an archive. The third part of each
// member lists the names under which the archive's index has it; extraction goes by these.
Input archive(std::string name, std::vector<link_model::Member> members) {
  return {std::move(name), true, {}, std::move(members)};
}

// A COMDAT group of one code section defining the signature, as header sections 1 and 2.
Object with_group(const std::string& signature, std::uint8_t fill, std::vector<Section> more = {},
                  std::vector<Symbol> locals = {}) {
  Section group;
  group.name = ".group";
  group.type = SHT_GROUP;
  group.addralign = 4;
  // Header index 2 is the code section added right after the group. Sections passed in `more`
  // follow from index 3 and stay outside the group.
  group.group_members = {2};
  Section member = code(8);
  member.name = ".text." + signature;
  member.flags |= SHF_GROUP;
  // A different fill for each copy makes it visible in the image which one was kept.
  member.bytes.assign(8, fill);
  std::vector<Section> sections{group, member};
  sections.insert(sections.end(), more.begin(), more.end());
  // ELF wants local symbols before all others, so they come first and the signature follows.
  std::vector<Symbol> symbols = std::move(locals);
  symbols.push_back(defined(signature, 2, 0, STB_WEAK));
  // The group names its signature by symbol index. Indices start at 1, so right after the push the
  // size is that of the last symbol: 1 without locals, 2 with one. Symbols appended later don't
  // disturb it.
  sections[0].target = static_cast<std::uint32_t>(symbols.size());
  return object(std::move(sections), std::move(symbols));
}

// Returns a pointer into the outcome, or nullptr if the name isn't there. The checks dereference
// it directly, so they should ask only for names that their inputs bring in.
const qorm_elf::LinkedSymbol* find_symbol(const Outcome& outcome, const std::string& name) {
  for (const auto& symbol : outcome.symbols) {
    if (symbol.name == name) return &symbol;
  }
  return nullptr;
}

// One rule with the smallest inputs that show it. The order of `inputs` is the link order and
// matters wherever the first of several wins.
struct RuleCase {
  const char* rule;
  std::vector<Input> inputs;
  std::function<void(const Outcome&)> check;  // the rule as stated, on the model's outcome
  qorm_elf::LinkOptions options{};
};

std::vector<RuleCase> rule_cases() {
  std::vector<RuleCase> cases;
  cases.push_back(
      {"two non-weak definitions are a duplicate",
       {input("a.o", object({code()}, {defined("f", 1, 4)})),
        input("b.o", object({code()}, {defined("f", 1, 0)}))},
       [](const Outcome& out) {
         // The expected entry gives both places in input order, each with input, section and
         // offset. The offsets 4 and 0 differ so that swapped places would be noticed.
         ASSERT_EQ(out.duplicates.size(), 1U);
         EXPECT_EQ(out.duplicates[0],
                   (qorm_elf::DuplicateSymbol{"f", {"a.o", ".text", 4}, {"b.o", ".text", 0}}));
       }});
  // The weak definition comes first here, so going by order alone would give the wrong answer.
  cases.push_back({"a non-weak definition wins over a weak one",
                   {input("a.o", object({code()}, {defined("f", 1, 4, STB_WEAK)})),
                    input("b.o", object({code()}, {defined("f", 1, 0)}))},
                   [](const Outcome& out) {
                     // A failed ASSERT leaves only this lambda, which keeps the dereferences below
                     // from running on a refused link. The test goes on to the comparison.
                     ASSERT_TRUE(out.linked());
                     EXPECT_EQ(find_symbol(out, "f")->input, "b.o");
                     EXPECT_EQ(find_symbol(out, "f")->binding, qorm_elf::Binding::global);
                   }});
  cases.push_back({"the first weak definition wins",
                   {input("a.o", object({code()}, {defined("f", 1, 4, STB_WEAK)})),
                    input("b.o", object({code()}, {defined("f", 1, 0, STB_WEAK)})),
                    input("c.o", referring({undefined("f")}))},
                   [](const Outcome& out) {
                     ASSERT_TRUE(out.linked());
                     EXPECT_EQ(find_symbol(out, "f")->input, "a.o");
                   }});
  // Size and alignment are taken separately: 4 bytes aligned to 16 and 12 bytes aligned to 2 give
  // 12 bytes aligned to 16. The symbol is credited to b.o, which has the largest size.
  cases.push_back({"common symbols take the largest size and alignment",
                   {input("a.o", object({code()}, {common("c", 4, 16)})),
                    input("b.o", object({code()}, {common("c", 12, 2)})),
                    input("d.o", referring({undefined("c")}))},
                   [](const Outcome& out) {
                     ASSERT_TRUE(out.linked());
                     const auto* symbol = find_symbol(out, "c");
                     EXPECT_TRUE(symbol->common);
                     EXPECT_EQ(symbol->input, "b.o");
                     // The common symbol is given its space in .bss, the last output section.
                     const auto& bss = out.sections.back();
                     EXPECT_EQ(bss.name, ".bss");
                     EXPECT_EQ(bss.alignment, 16U);
                     EXPECT_EQ(bss.size, 12U);
                     EXPECT_EQ(symbol->address % 16, 0U);
                   }});
  cases.push_back({"a definition wins over common symbols",
                   {input("a.o", object({code()}, {common("c", 64, 8)})),
                    input("b.o", object({data()}, {defined("c", 1, 8)}))},
                   [](const Outcome& out) {
                     ASSERT_TRUE(out.linked());
                     EXPECT_FALSE(find_symbol(out, "c")->common);
                     EXPECT_EQ(find_symbol(out, "c")->input, "b.o");
                     // With the definition in b.o taken, no space is set aside for the common
                     // symbol, although its 64 bytes are more than .data holds.
                     for (const auto& section : out.sections) EXPECT_NE(section.name, ".bss");
                   }});
  cases.push_back({"a weak definition wins over common symbols",
                   {input("a.o", object({code()}, {common("c", 4, 4)})),
                    input("b.o", object({data()}, {defined("c", 1, 8, STB_WEAK)}))},
                   [](const Outcome& out) {
                     ASSERT_TRUE(out.linked());
                     EXPECT_FALSE(find_symbol(out, "c")->common);
                     EXPECT_EQ(find_symbol(out, "c")->input, "b.o");
                   }});
  {
    // The archive could supply w, so the empty extraction list shows that the weak reference was
    // the reason for not taking it.
    link_model::Member member{"w.o", object({code()}, {defined("w", 1, 0)}), {"w"}};
    cases.push_back(
        {"a weak undefined reference is 0 and extracts nothing",
         {input("a.o", referring({undefined("w", STB_WEAK)})), archive("libw.a", {member})},
         [](const Outcome& out) {
           ASSERT_TRUE(out.linked());
           EXPECT_TRUE(out.extracted.empty());
           EXPECT_EQ(*find_symbol(out, "w"), (qorm_elf::LinkedSymbol{"w", qorm_elf::Binding::weak,
                                                                     0, 0, 0, "", "", false}));
           // One field of eight bytes, holding the address 0 that the missing symbol gets.
           EXPECT_EQ(out.image, std::vector<std::uint8_t>(8, 0));
         }});
  }
  {
    // lib1.a comes before the member of lib2.a that needs it: a single pass would miss it.
    link_model::Member g{"g.o", object({code()}, {defined("g", 1, 0)}), {"g"}};
    // Defines f in its own .data and refers to g, so extracting it creates the need for the member
    // in the earlier archive.
    link_model::Member f{"f.o", referring({defined("f", 1, 0), undefined("g")}), {"f"}};
    cases.push_back(
        {"members extract members, whatever the archives' order",
         {input("a.o", referring({undefined("f")})), archive("lib1.a", {g}),
          archive("lib2.a", {f})},
         [](const Outcome& out) {
           ASSERT_TRUE(out.linked());
           // Each extraction gives the member, the symbol that asked for it and the input that
           // referred to it. The order shows the chain: a.o needs f, and the f.o brought in for it
           // needs g.
           EXPECT_EQ(out.extracted,
                     (std::vector<qorm_elf::Extraction>{{"lib2.a(f.o)", "f", "a.o"},
                                                        {"lib1.a(g.o)", "g", "lib2.a(f.o)"}}));
           EXPECT_EQ(out.inputs, (std::vector<std::string>{"a.o", "lib2.a(f.o)", "lib1.a(g.o)"}));
         }});
  }
  {
    // Both members define a non-weak f. Extracting both would be a duplicate, so a successful link
    // also shows that the second was left alone.
    link_model::Member first{"one.o", object({code()}, {defined("f", 1, 0)}), {"f"}};
    link_model::Member second{"two.o", object({code()}, {defined("f", 1, 4)}), {"f"}};
    cases.push_back({"the first archive that names a symbol gives it",
                     {input("a.o", referring({undefined("f")})), archive("lib1.a", {first}),
                      archive("lib2.a", {second})},
                     [](const Outcome& out) {
                       ASSERT_TRUE(out.linked());
                       ASSERT_EQ(out.extracted.size(), 1U);
                       EXPECT_EQ(out.extracted[0].member, "lib1.a(one.o)");
                     }});
  }
  cases.push_back({"a second COMDAT group is dropped",
                   {input("a.o", with_group("inl", 0xAA)), input("b.o", with_group("inl", 0xBB)),
                    input("c.o", referring({undefined("inl")}))},
                   [](const Outcome& out) {
                     ASSERT_TRUE(out.linked());
                     EXPECT_EQ(
                         out.dropped,
                         (std::vector<qorm_elf::DroppedSection>{
                             {"b.o", ".text.inl", qorm_elf::DroppedSection::Reason::comdat, 8}}));
                     EXPECT_EQ(find_symbol(out, "inl")->input, "a.o");
                     // Only one code section remains in the output section, the copy from a.o.
                     ASSERT_EQ(out.sections[0].inputs.size(), 1U);
                   }});
  {
    // b.o's .data refers to its own copy of the group's section through the section symbol.
    Symbol section_symbol{"", STB_LOCAL, STT_SECTION, 2, 0, 0};
    // The header sections are the group (1), .text.inl (2), .data (3) and its relocations (4). The
    // section symbol is local and so becomes symbol 1, the one that the entry refers to, ahead of
    // the signature.
    Object b =
        with_group("inl", 0xBB, {data(8), rela(3, {{0, doubleword, 1, 0}})}, {section_symbol});
    // The vector counts from 0 and the headers from 1: sections[3] is header section 4, and its
    // target 3 is .data.
    b.sections[3].name = ".rela.data";
    b.sections[3].target = 3;
    cases.push_back({"a section symbol of a dropped section is a problem",
                     {input("a.o", with_group("inl", 0xAA)), input("b.o", b)},
                     [](const Outcome& out) {
                       ASSERT_EQ(out.problems.size(), 1U);
                       EXPECT_EQ(out.problems[0].text,
                                 "b.o: .rela.data entry 0: .data+0x0 against .text.inl: symbol "
                                 "in a dropped section");
                     }});
  }
  {
    // The member's index rightly names it for `helper`, defined in its copy of a group that the
    // link drops: the member is extracted, and the name is still undefined.
    Object copy = with_group("inl", 0xBB);
    // Placed at offset 4 of section 2, the group's member, so it goes when the group goes.
    // Appending it leaves the signature's index valid.
    copy.symbols.push_back(defined("helper", 2, 4));
    link_model::Member member{"copy.o", copy, {"helper"}};
    cases.push_back({"a member whose definition lies in a dropped group is extracted",
                     {input("a.o", with_group("inl", 0xAA)),
                      input("b.o", referring({undefined("helper")})), archive("lib.a", {member})},
                     [](const Outcome& out) {
                       // Extraction goes by the archive's index before the groups are settled, so
                       // the member is still listed although it doesn't resolve the name in the
                       // end.
                       EXPECT_EQ(
                           out.extracted,
                           (std::vector<qorm_elf::Extraction>{{"lib.a(copy.o)", "helper", "b.o"}}));
                       ASSERT_EQ(out.problems.size(), 1U);
                       EXPECT_EQ(out.problems[0].text,
                                 "b.o: .rela.data entry 0: .data+0x0 against helper: undefined "
                                 "symbol");
                     }});
  }
  cases.push_back({"an undefined symbol is a problem at every entry, naming its input",
                   {input("a.o", referring({undefined("u"), undefined("u")})),
                    input("b.o", referring({undefined("u")}))},
                   [](const Outcome& out) {
                     // Two entries in a.o and one in b.o give three problems, in input order.
                     // Repeated names aren't folded into one.
                     ASSERT_EQ(out.problems.size(), 3U);
                     EXPECT_EQ(out.problems[2].text,
                               "b.o: .rela.data entry 0: .data+0x0 against u: undefined symbol");
                   }});
  {
    Object elf32 = object({code()}, {});
    elf32.elf_class = elf_writer::Class::elf32;
    cases.push_back({"an object of another class is refused naming both",
                     {input("a.o", object({code()}, {})), input("b.o", elf32)},
                     [](const Outcome& out) {
                       // An input error ends the link before symbols are resolved, so these cases
                       // look only at input_error: the refused input first, then the one that set
                       // the expectation.
                       ASSERT_TRUE(out.input_error);
                       EXPECT_EQ(
                           *out.input_error,
                           (qorm_elf::InputError{"b.o", qorm_elf::Object{"object of another class"},
                                                 "a.o", "ELF32", "ELF64", std::nullopt}));
                       EXPECT_EQ(message(*out.input_error), "b.o: ELF32, a.o: ELF64");
                     }});
    Object other = object({code()}, {});
    // Only b.o's machine changes; a.o keeps machine 0, and as first input it sets what later
    // inputs must match.
    other.machine = 7;
    cases.push_back(
        {"an object for another machine is refused naming both",
         {input("a.o", object({code()}, {})), input("b.o", other)},
         [](const Outcome& out) {
           ASSERT_TRUE(out.input_error);
           EXPECT_EQ(
               *out.input_error,
               (qorm_elf::InputError{"b.o", qorm_elf::Object{"object for machine 7 (Intel 80860)"},
                                     "a.o", "machine 7 (Intel 80860)", "machine 0", std::nullopt}));
           EXPECT_EQ(message(*out.input_error), "b.o: machine 7 (Intel 80860), a.o: machine 0");
         }});
    // The same two objects in the other order: now there is no earlier input to compare with, so
    // the message names b.o alone.
    cases.push_back({"a first object for a known other architecture is refused naming it",
                     {input("b.o", other), input("a.o", object({code()}, {}))},
                     [](const Outcome& out) {
                       ASSERT_TRUE(out.input_error);
                       EXPECT_EQ(message(*out.input_error),
                                 "b.o: object for machine 7 (Intel 80860)");
                     }});
    qorm_elf::LinkOptions for_seven;
    // With the machine set in the options b.o is accepted, and a.o is the one refused, against the
    // option and not against b.o.
    for_seven.machine = 7;
    cases.push_back({"the options' machine, a known one, is taken and named",
                     {input("b.o", other), input("a.o", object({code()}, {}))},
                     [](const Outcome& out) {
                       ASSERT_TRUE(out.input_error);
                       EXPECT_EQ(message(*out.input_error),
                                 "a.o: machine 0, asked for machine 7 (Intel 80860)");
                     },
                     for_seven});
    qorm_elf::LinkOptions for_unknown;
    // 0x5A4B is 23115 in decimal. The message gives the bare number because no name is known for
    // it, unlike machine 7.
    for_unknown.machine = 0x5A4B;
    cases.push_back(
        {"an object for another machine than the options' is refused naming both",
         {input("a.o", object({code()}, {}))},
         [](const Outcome& out) {
           ASSERT_TRUE(out.input_error);
           EXPECT_EQ(out.input_error->error,
                     qorm_elf::ElfError(qorm_elf::Object{"object for another machine"}));
           EXPECT_EQ(message(*out.input_error), "a.o: machine 0, asked for machine 23115");
         },
         for_unknown});
  }
  {
    // The size is independent of the entry size, so that malformed sections can be made: 12 bytes
    // of 8-byte entries or 6 bytes of 4-byte ones.
    const auto merge_section = [](std::string name, std::uint64_t entry, std::size_t size) {
      Section section;
      section.name = std::move(name);
      section.flags = SHF_ALLOC | SHF_MERGE;
      section.entsize = entry;
      section.addralign = entry;
      section.bytes.assign(size, 0x5A);
      return section;
    };
    // b.o's .rodata.cst8 comes first in it, but a.o gave the cst4 group first.
    cases.push_back({"the first malformed merge section of the first group refuses the link",
                     {input("a.o", object({merge_section(".rodata.cst4", 4, 4)}, {})),
                      input("b.o", object({merge_section(".rodata.cst8", 8, 12),
                                           merge_section(".rodata.cst4", 4, 6)},
                                          {}))},
                     [](const Outcome& out) {
                       ASSERT_TRUE(out.input_error);
                       // Both sections of b.o are malformed, with 4 and 2 bytes left over. The
                       // groups are checked in the order in which they first appeared, so
                       // .rodata.cst4 is reported.
                       EXPECT_EQ(message(*out.input_error),
                                 "b.o: .rodata.cst4: size 6 not a multiple of its entry size 4");
                     }});
    // The REL field lies past .data's end, but the symbol is refused before it is read.
    Section strings = merge_section(".rodata.str1.1", 1, 3);
    strings.flags |= SHF_STRINGS;
    // One string with its terminator, offsets 0 to 2. The symbol's value 3 is thus one past the
    // last byte.
    strings.bytes = {'a', 'b', 0};
    Section fields = data(4);
    // Section 2 is .data. Its four bytes can't hold a doubleword at offset 2, so reading the field
    // first would give a different problem.
    Section relocations = rela(2, {{2, doubleword, 1, 0}});
    // rela() builds a RELA section. As REL the addend comes from the field itself, which is what
    // makes the order of the two checks matter.
    relocations.type = SHT_REL;
    relocations.name = ".rel.data";
    cases.push_back(
        {"a symbol past the end of its merged section is refused before its field is read",
         {input("a.o",
                object({strings, fields, relocations}, {{"s", STB_LOCAL, STT_OBJECT, 1, 3, 0}}))},
         [](const Outcome& out) {
           ASSERT_EQ(out.problems.size(), 1U);
           EXPECT_EQ(out.problems[0].text,
                     "a.o: .rel.data entry 0: .data+0x2 against s: symbol past the end of its "
                     "merged section");
         }});
  }
  return cases;
}

// An empty section of one output section, a SHT_NOBITS output section after it at the same
// address.
TEST(LinkDifferential, EmptySectionBeforeNobitsSection) {
  // The only memory in this link is these 24 bytes without file contents; the other object adds an
  // empty section of another output section.
  Section small_bss;
  small_bss.name = ".sbss.small";
  small_bss.type = SHT_NOBITS;
  small_bss.flags = SHF_ALLOC | SHF_WRITE;
  small_bss.addralign = 4;
  small_bss.nobits_size = 24;
  Section empty = data(0);
  empty.name = ".data.rel";
  const std::vector<Input> inputs{input("a.o", object({small_bss}, {})),
                                  input("b.o", object({empty}, {}))};
  const Outcome outcome = link_model::link(inputs, 0x100, {}, readings);
  ASSERT_TRUE(outcome.linked());
  // The image holds the memory of the SHT_NOBITS section as zeros, and the empty section adds
  // nothing to it.
  EXPECT_EQ(outcome.image, std::vector<std::uint8_t>(24, 0));
  EXPECT_EQ(link_model::compare(inputs, 0x100, {}, readings).differences, "");
}

TEST(LinkDifferential, RuleTableAgreesWithTheRulesAndTheLink) {
  // Each rule is held against two things: `check` looks at the model's outcome, and compare then
  // sets the link against the model. Only both together show that the link follows the rule as
  // stated.
  for (const RuleCase& rule : rule_cases()) {
    SCOPED_TRACE(rule.rule);
    const Outcome outcome = link_model::link(rule.inputs, 0x1000, rule.options, readings);
    rule.check(outcome);
    const link_model::Comparison result =
        link_model::compare(rule.inputs, 0x1000, rule.options, readings);
    EXPECT_EQ(result.differences, "") << "\n inputs:\n" << link_model::describe(rule.inputs);
  }
}

}  // namespace

namespace {

// The flags are added to those of code(), so a section made with SHF_WRITE is still allocated and
// executable, whatever its name says.
Section named_code(std::string name, std::uint64_t flags = 0) {
  Section section = code(8);
  section.name = std::move(name);
  section.flags |= flags;
  return section;
}

// A single entry at offset 0 of section `target`. `symbol` is an index into the symbols of the
// object, counted from 1.
Section relocations_of(std::string name, std::uint32_t target, std::uint32_t symbol) {
  Section section = rela(target, {{0, doubleword, symbol, 0}});
  section.name = std::move(name);
  return section;
}

// Options that drop unused sections. What the entry, the kept symbols or the kept sections reach
// stays; a section is kept by its name.
qorm_elf::LinkOptions collecting(std::string entry, std::vector<std::string> symbols = {},
                                 std::vector<std::string> sections = {}) {
  qorm_elf::LinkOptions options;
  options.gc_sections = true;
  options.entry = std::move(entry);
  options.keep_symbols = std::move(symbols);
  options.keep_sections = std::move(sections);
  return options;
}

std::vector<RuleCase> unused_cases() {
  using Reason = qorm_elf::DroppedSection::Reason;
  std::vector<RuleCase> cases;
  {
    Section debug = named_code(".comment");
    // Without SHF_ALLOC the section isn't part of the image, which makes the reference from it one
    // that must not keep anything.
    debug.flags = 0;
    // Sections count from 1: .text.used is 2, .text.unused 3 and .comment 6. Symbol 1 stands for
    // section 2 and symbol 2 for section 3, so .text.main refers to .text.used, and only .comment
    // refers to .text.unused.
    const Object a =
        object({named_code(".text.main"), named_code(".text.used"), named_code(".text.unused"),
                named_code(".vectors"), named_code(".data.kept", SHF_WRITE | SHF_GNU_RETAIN), debug,
                relocations_of(".rela.text.main", 1, 1), relocations_of(".rela.comment", 6, 2)},
               {{"", STB_LOCAL, STT_SECTION, 2, 0, 0},
                {"", STB_LOCAL, STT_SECTION, 3, 0, 0},
                defined("main", 1, 0)});
    cases.push_back(
        {"the entry, retained and kept sections are roots; debug references keep "
         "nothing",
         {input("a.o", a)},
         [](const Outcome& out) {
           ASSERT_TRUE(out.linked());
           // The one section dropped is the one reached only from .comment. .vectors stays because
           // the options name it, .data.kept because of SHF_GNU_RETAIN, though nothing refers to
           // either.
           EXPECT_EQ(
               out.dropped,
               (std::vector<qorm_elf::DroppedSection>{{"a.o", ".text.unused", Reason::unused, 8}}));
           // Relocations of a section outside the image aren't applied but reported as skipped.
           EXPECT_EQ(out.skipped, std::vector<std::string>{"a.o: .rela.comment"});
         },
         collecting("main", {}, {".vectors"})});
  }
  // The entry refers to symbol 2, the undefined f, so the way from main to .text.f leads through
  // the name and into another object.
  const Object a = object({named_code(".text.main"), relocations_of(".rela.text.main", 1, 2)},
                          {defined("main", 1, 0), undefined("f")});
  const Object b = object({named_code(".text.f"), named_code(".text.g")},
                          {defined("f", 1, 0), defined("g", 2, 0)});
  cases.push_back({"a reference to a global keeps its definition's section in another object",
                   {input("a.o", a), input("b.o", b)},
                   [](const Outcome& out) {
                     ASSERT_TRUE(out.linked());
                     // b.o is a plain input and is linked, yet its sections are judged one by one:
                     // .text.f stays and .text.g goes.
                     EXPECT_EQ(out.dropped, (std::vector<qorm_elf::DroppedSection>{
                                                {"b.o", ".text.g", Reason::unused, 8}}));
                   },
                   collecting("main")});
  // The same inputs as before, with g now named as kept, so that .text.g survives without a
  // reference.
  cases.push_back({"a kept symbol is a root",
                   {input("a.o", a), input("b.o", b)},
                   [](const Outcome& out) {
                     ASSERT_TRUE(out.linked());
                     EXPECT_TRUE(out.dropped.empty());
                   },
                   collecting("main", {"g"})});
  return cases;
}

TEST(LinkDifferential, UnusedSectionTableAgreesWithTheRulesAndTheLink) {
  for (const RuleCase& rule : unused_cases()) {
    SCOPED_TRACE(rule.rule);
    // As in the first table: the rule on the model's outcome, then the link against the model with
    // the same base and options.
    rule.check(link_model::link(rule.inputs, 0x1000, rule.options, readings));
    EXPECT_EQ(link_model::compare(rule.inputs, 0x1000, rule.options, readings).differences, "")
        << "\n inputs:\n"
        << link_model::describe(rule.inputs);
  }
}

}  // namespace
