// Broken objects, each refused as a whole with one Object error and no crash, by load_object
// (both overloads, the caller's memory left as it was), layout_object where the fault is in
// what it reads, and list_relocations where the fault is in what it lists.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "qorm_elf/object.hpp"
#include "support/elf_writer.hpp"

namespace {

using elf_writer::Class;
using elf_writer::HeaderField;
using elf_writer::RelocationField;
using elf_writer::SectionField;
using elf_writer::SymbolField;
using elf_writer::Written;

// Header indices of the base object's sections.
constexpr std::size_t text = 1, rela_text = 2, bss = 3, debug_info = 4, rel_debug = 5, symtab = 6,
                      strtab = 7;

// The valid starting point that each fault edits. Section 0 and symbol 0 are the null entries, so
// the vectors count from 1 in the file: `.text` is 1 and `entry` is symbol 2. A relocation reads
// offset, type, symbol, addend, so `.rela.text` holds type 4 against symbol 2 at 0 and type 2
// against symbol 1 at 4. The cases rely on these numbers.
elf_writer::Object base_object(Class elf_class) {
  elf_writer::Object object{.elf_class = elf_class, .machine = 0x5A4B};
  // The order here fixes the index constants above and the `.target` values 1 and 4. Inserting or
  // moving a section means changing all of them together.
  object.sections = {
      {.name = ".text",
       .flags = SHF_ALLOC | SHF_EXECINSTR,
       .addralign = 4,
       .bytes = std::vector<std::uint8_t>(16, 0)},
      {.name = ".rela.text",
       .type = SHT_RELA,
       .addralign = 8,
       .target = 1,
       .relocations = {{0, 4, 2, 0}, {4, 2, 1, 0}}},
      {.name = ".bss",
       .type = SHT_NOBITS,
       .flags = SHF_ALLOC | SHF_WRITE,
       .addralign = 8,
       .nobits_size = 8},
      {.name = ".debug_info", .bytes = {0, 0, 0, 0}},
      {.name = ".rel.debug_info", .type = SHT_REL, .target = 4, .relocations = {{0, 4, 1}}},
  };
  // With the null symbol the table holds indices 0 to 2, so 3 is the first index past it, which
  // the symbol index cases use.
  object.symbols = {
      {.type = STT_SECTION, .section = 1},
      {.name = "entry", .binding = STB_GLOBAL, .type = STT_FUNC, .section = 1, .value = 4}};
  return object;
}

// What list_relocations does with a broken object. A fault outside what a listing looks at still
// refuses the load but leaves the listing working.
enum class Listing : std::uint8_t { refuses, accepts };

// One fault: an edit to a correctly written file, and what each entry point must then answer.
struct Case {
  // Printed in the trace of a failure, and also the key by which the layout test picks its rows,
  // so it has to stay unique and in step with that list.
  const char* what;
  // Edits the written file in place. It may also shrink `bytes`, so take pointers or spans into
  // them only after it has run.
  std::function<void(Written&)> breaks;
  // The message the header names for the fault; none where libelf's own text may be given.
  std::optional<std::string_view> message;
  // When a listing refuses, it must give the same `message` as the load.
  Listing listing = Listing::refuses;
  // Passed to load_object and layout_object. list_relocations takes no options, so a fault that
  // exists only through them has to be marked `accepts`.
  qorm_elf::LoadOptions options = {};
};

// The largest offset or size the class can hold, used to make sums wrap. For `.text`, an offset of
// all_ones - 3 plus a size of 16 comes to 12 in the class's own width, so an end computed without
// regard to overflow would look well inside the file.
std::uint64_t all_ones(const Written& object) {
  return object.elf_class == Class::elf32 ? 0xFFFFFFFFU : UINT64_MAX;
}

// An entry's r_info for `symbol` and `type`.
std::uint64_t info(const Written& object, std::uint32_t symbol, std::uint32_t type) {
  // ELF32 keeps the type in the low 8 bits and the symbol above it, ELF64 gives each 32 bits.
  // Symbol 1 with type 4 is 0x104 in ELF32 and 0x100000004 in ELF64.
  return object.elf_class == Class::elf32 ? (symbol << 8) | (type & 0xFF)
                                          : (std::uint64_t{symbol} << 32) | type;
}
// e_shnum: one past the last section index.
std::uint64_t section_count(const Written& object) { return object.contents.size(); }

// Builds the fault table anew on each call. Many values sit right beside a limit: 51 and 63 bytes
// are one short of the ELF32 and ELF64 headers, section_count is the first index with no section,
// and 13 and 25 are one byte more than a single RELA entry. Where the two classes differ in width
// or entry size, the edit chooses by `elf_class`, so that the same fault arises in both.
std::vector<Case> cases() {
  // One more than the machine base_object writes, so the file itself stays untouched and only the
  // options make it wrong.
  qorm_elf::LoadOptions zelkon_elsewhere;
  zelkon_elsewhere.machine = 0x5A4C;
  return {
      {"no bytes at all", [](Written& o) { o.bytes.clear(); }, std::nullopt},
      {"header cut short", [](Written& o) { o.bytes.resize(20); }, std::nullopt},
      {"header cut one byte short",
       [](Written& o) { o.bytes.resize(o.elf_class == Class::elf32 ? 51 : 63); }, std::nullopt},
      {"no ELF magic", [](Written& o) { o.bytes[1] = 'F'; }, "not an ELF file"},
      {"big-endian", [](Written& o) { set(o, HeaderField::ident_data, ELFDATA2MSB); },
       "big-endian object"},
      {"no class", [](Written& o) { set(o, HeaderField::ident_class, ELFCLASSNONE); },
       std::nullopt},
      {"an executable, not ET_REL", [](Written& o) { set(o, HeaderField::type, ET_EXEC); },
       "not a relocatable object", Listing::accepts},
      {"machine other than the options name", [](Written&) {}, "object for another machine",
       Listing::accepts, zelkon_elsewhere},
      {"section header table past the end",
       [](Written& o) { set(o, HeaderField::shoff, o.bytes.size() - 8); }, std::nullopt},
      {"section header table offset near 2^64",
       [](Written& o) { set(o, HeaderField::shoff, all_ones(o) - 16); }, std::nullopt},
      {"wrong section header size", [](Written& o) { set(o, HeaderField::shentsize, 12); },
       std::nullopt},
      {"more sections than the file holds",
       [](Written& o) { set(o, HeaderField::shnum, 0xFF00 - 1); }, std::nullopt},
      {"extended numbering whose count runs past the file",
       [](Written& o) {
         set(o, HeaderField::shnum, 0);
         set(o, 0, SectionField::size, 5000);
       },
       std::nullopt},
      {"e_shstrndx out of range", [](Written& o) { set(o, HeaderField::shstrndx, 40); },
       "section index out of range"},
      {"e_shstrndx equal to e_shnum",
       [](Written& o) { set(o, HeaderField::shstrndx, section_count(o)); },
       "section index out of range"},
      {".text's sh_offset + sh_size wraps",
       [](Written& o) {
         set(o, text, SectionField::offset, all_ones(o) - 3);
         set(o, text, SectionField::size, 16);
       },
       "section outside the file"},
      {".text runs past the end of the file",
       [](Written& o) { set(o, text, SectionField::size, o.bytes.size()); },
       "section outside the file"},
      {"relocation table runs past the end of the file",
       [](Written& o) { set(o, rela_text, SectionField::offset, o.bytes.size() - 8); },
       "section outside the file"},
      {"symbol table's sh_size, whole entries, wraps with its offset",
       [](Written& o) {
         // Rounding down to a multiple of the entry size keeps the table a whole number of
         // entries, so the range is at fault and not the size. With 16-byte ELF32 entries this
         // gives 0xFFFFFFF0, which wraps once the table's offset is added.
         const std::uint64_t entry = o.entry_sizes[symtab];
         set(o, symtab, SectionField::size, all_ones(o) / entry * entry);
       },
       "section outside the file"},
      {"relocation section's sh_link out of range",
       [](Written& o) { set(o, rela_text, SectionField::link, 99); }, "section index out of range"},
      {"relocation section's sh_link equal to e_shnum",
       [](Written& o) { set(o, rela_text, SectionField::link, section_count(o)); },
       "section index out of range"},
      {"relocation section's sh_info out of range",
       [](Written& o) { set(o, rela_text, SectionField::info, 99); }, "section index out of range"},
      {"relocation section's sh_info equal to e_shnum",
       [](Written& o) { set(o, rela_text, SectionField::info, section_count(o)); },
       "section index out of range"},
      {"symbol table's sh_link out of range",
       [](Written& o) { set(o, symtab, SectionField::link, 99); }, "section index out of range"},
      {"relocation section linked to .text, not a symbol table",
       [](Written& o) { set(o, rela_text, SectionField::link, text); },
       "relocation section not linked to a symbol table"},
      {"relocation section linked to a string table",
       [](Written& o) { set(o, rela_text, SectionField::link, strtab); },
       "relocation section not linked to a symbol table"},
      {"symbol index past the symbol table",
       [](Written& o) {
         // Symbol 3, one past the last index 2, with the entry's own type 4 kept so that only the
         // symbol is wrong.
         const std::uint64_t info =
             o.elf_class == Class::elf32 ? (3U << 8) | 4U : (std::uint64_t{3} << 32) | 4U;
         // Changes entry 0 only; entry 1 still names symbol 1, which exists.
         set_relocation(o, rela_text, 0, RelocationField::info, info);
       },
       "symbol index out of range"},
      {"a symbol that no entry names in a section past the last",
       [](Written& o) {
         // Entry 0 is the only one that names symbol 2. Pointing it at symbol 1 leaves symbol 2
         // unreferenced, so a listing has no reason to refuse while a load still must.
         set_relocation(o, rela_text, 0, RelocationField::info, info(o, 1, 4));
         // The base object has far fewer than 99 sections, and 99 is also well below the reserved
         // index values, so it is read as a plain index.
         set_symbol(o, 2, SymbolField::shndx, 99);
       },
       "section index out of range", Listing::accepts},
      {"relocation section with sh_link 0 whose entries name symbol 0",
       [](Written& o) {
         set(o, rela_text, SectionField::link, 0);
         // Symbol 0 means no symbol, so these entries can be listed without a symbol table, though
         // a load still wants the link.
         set_relocation(o, rela_text, 0, RelocationField::info, info(o, 0, 4));
         // The second entry has to be changed as well: it names symbol 1, and one such entry is
         // enough to make the listing refuse, as the next case shows.
         set_relocation(o, rela_text, 1, RelocationField::info, info(o, 0, 2));
       },
       "relocation section not linked to a symbol table", Listing::accepts},
      {"relocation section with sh_link 0 and an entry naming symbol 1",
       [](Written& o) {
         set(o, rela_text, SectionField::link, 0);
         // Entry 1 keeps symbol 1, which cannot be looked up without a symbol table, so here the
         // listing refuses along with the load.
         set_relocation(o, rela_text, 0, RelocationField::info, info(o, 0, 4));
       },
       "relocation section not linked to a symbol table"},
      {"symbol table past the end of the file, no relocation section linked to it",
       [](Written& o) {
         // Both relocation sections must lose their link. If either still led to the symbol table,
         // the listing would have a reason to look at the table and could not be expected to
         // succeed.
         for (const std::size_t relocations : {rela_text, rel_debug}) {
           set(o, relocations, SectionField::link, 0);
           // Entry 0 is of type 4 in both sections, so one value serves for both and only the
           // symbol changes.
           set_relocation(o, relocations, 0, RelocationField::info, info(o, 0, 4));
         }
         // `.rela.text` has a second entry, of type 2, while `.rel.debug_info` has just the one
         // handled in the loop.
         set_relocation(o, rela_text, 1, RelocationField::info, info(o, 0, 2));
         set(o, symtab, SectionField::offset, o.bytes.size());
       },
       "section outside the file", Listing::accepts},
      {"symbol's st_shndx equal to e_shnum",
       [](Written& o) { set_symbol(o, 2, SymbolField::shndx, section_count(o)); },
       "section index out of range"},
      {"symbol name past the string table",
       [](Written& o) { set_symbol(o, 2, SymbolField::name, 5000); },
       "name outside its string table"},
      {"section name past the section name table",
       [](Written& o) { set(o, rela_text, SectionField::name, 5000); },
       "name outside its string table"},
      {"relocation entry size 7", [](Written& o) { set(o, rela_text, SectionField::entsize, 7); },
       "wrong relocation entry size"},
      {"RELA entries sized as REL",
       [](Written& o) {
         set(o, rela_text, SectionField::entsize, o.elf_class == Class::elf32 ? 8 : 16);
       },
       "wrong relocation entry size"},
      {"REL entries sized as RELA",
       [](Written& o) {
         set(o, rel_debug, SectionField::entsize, o.elf_class == Class::elf32 ? 12 : 24);
       },
       "wrong relocation entry size"},
      {"symbol entry size 7", [](Written& o) { set(o, symtab, SectionField::entsize, 7); },
       "wrong symbol entry size"},
      {"relocation table not a whole number of entries",
       [](Written& o) {
         set(o, rela_text, SectionField::size, o.elf_class == Class::elf32 ? 13 : 25);
       },
       std::nullopt},
      {"a SHT_NOBITS section of 2^40 bytes",
       [](Written& o) {
         set(o, bss, SectionField::size,
             o.elf_class == Class::elf32 ? 0xFFFFFFF0U : std::uint64_t{1} << 40);
       },
       "image too large", Listing::accepts},
      {"a section aligned to 2^63",
       [](Written& o) {
         set(o, bss, SectionField::addralign,
             o.elf_class == Class::elf32 ? 0x80000000U : std::uint64_t{1} << 63);
       },
       "image too large", Listing::accepts},
  };
}

// Text for failure messages. GoogleTest evaluates what is streamed into an assertion only when
// that assertion fails, so calls such as `shown(loaded.error())` are reached only when there is an
// error to read.
std::string shown(const qorm_elf::LoadError& error) {
  std::ostringstream out;
  out << error;
  return out.str();
}

// True when `error` is one Object error with the expected message, or any non-empty one.
testing::AssertionResult is_object_error(const qorm_elf::ElfError& error,
                                         std::optional<std::string_view> message) {
  // get_if gives null when the error holds another alternative of the variant, which makes a
  // different kind of error a failed assertion and not an exception.
  const auto* object = std::get_if<qorm_elf::Object>(&error);
  if (!object) return testing::AssertionFailure() << "not an Object error: " << error;
  if (object->message.empty()) return testing::AssertionFailure() << "an empty message";
  // With no expected message the comparison is skipped, and the check above for an empty text is
  // all that is asked of it.
  if (message && object->message != *message) {
    return testing::AssertionFailure()
           << "message \"" << object->message << "\", expected \"" << *message << '"';
  }
  return testing::AssertionSuccess();
}

// Passes only when the load failed, carries an object error and lists no problems beside it. An
// error with both parts filled in fails, since a broken file must be refused as a whole and not
// reported piece by piece.
testing::AssertionResult refused_as_object(
    const std::expected<qorm_elf::LoadedImage, qorm_elf::LoadError>& loaded,
    std::optional<std::string_view> message) {
  if (loaded) return testing::AssertionFailure() << "loaded";
  // This also guards the dereference of `object` in the return below.
  if (!loaded.error().object || !loaded.error().problems.empty()) {
    return testing::AssertionFailure() << "refused with " << shown(loaded.error());
  }
  return is_object_error(*loaded.error().object, message);
}

// The control for the fault tables: the unedited object loads and lists in both classes, so a
// refusal in the tests below comes from the edit.
TEST(MalformedObjects, BaseObjectLoads) {
  for (const Class elf_class : {Class::elf32, Class::elf64}) {
    const Written written = elf_writer::write(base_object(elf_class));
    ASSERT_TRUE(qorm_elf::load_object(written.bytes, 0x1000));
    ASSERT_TRUE(qorm_elf::list_relocations(written.bytes));
  }
}

// Runs each fault in both classes through both load overloads and the listing. The object is
// written afresh for every case, so no edit carries over into the next.
TEST(MalformedObjects, RefusedWithOneObjectError) {
  for (const Class elf_class : {Class::elf32, Class::elf64}) {
    for (const Case& c : cases()) {
      SCOPED_TRACE(std::string(elf_class == Class::elf32 ? "ELF32: " : "ELF64: ") + c.what);
      Written written = elf_writer::write(base_object(elf_class));
      c.breaks(written);
      // Taken after `breaks`, which may resize or clear the vector; a span made earlier could keep
      // the old length.
      const std::span<const std::uint8_t> bytes = written.bytes;

      EXPECT_TRUE(refused_as_object(qorm_elf::load_object(bytes, 0x1000, c.options), c.message));
      // The fill is nonzero because `.text` and `.bss` in the base object are all zeros: over
      // zeroed memory, a load that copied them before refusing would go unnoticed.
      std::vector<std::uint8_t> memory(256, 0x3C);
      EXPECT_TRUE(
          refused_as_object(qorm_elf::load_object(bytes, 0x1000, memory, c.options), c.message));
      EXPECT_EQ(memory, std::vector<std::uint8_t>(256, 0x3C));

      const auto listing = qorm_elf::list_relocations(bytes);
      if (c.listing == Listing::refuses) {
        EXPECT_FALSE(listing) << "listed " << (listing ? listing->size() : 0) << " entries";
        // error() may be read only when there is no value, and EXPECT_FALSE does not stop the
        // test, so the check is needed here.
        if (!listing) {
          EXPECT_TRUE(is_object_error(listing.error(), c.message));
        }
      } else {
        EXPECT_TRUE(listing) << qorm_elf::to_string(listing.error());
      }
    }
  }
}

// The layout reads the header and section headers only: every fault there refuses it too.
TEST(MalformedObjects, LayoutRefusesFaultsInTheSectionHeaders) {
  // Rows are selected by comparing these strings with `Case::what`. A string that equals no row
  // selects nothing and fails nothing, so rename a row in both places.
  const std::vector<std::string_view> header_faults{"no bytes at all",
                                                    "no ELF magic",
                                                    "big-endian",
                                                    "an executable, not ET_REL",
                                                    "machine other than the options name",
                                                    "section header table past the end",
                                                    ".text's sh_offset + sh_size wraps",
                                                    "a SHT_NOBITS section of 2^40 bytes",
                                                    "a section aligned to 2^63"};
  for (const Class elf_class : {Class::elf32, Class::elf64}) {
    for (const Case& c : cases()) {
      // The comparison is by content, since the elements are string_views, so it does not matter
      // that the literals are separate objects.
      if (std::ranges::find(header_faults, c.what) == header_faults.end()) continue;
      SCOPED_TRACE(std::string(elf_class == Class::elf32 ? "ELF32: " : "ELF64: ") + c.what);
      Written written = elf_writer::write(base_object(elf_class));
      c.breaks(written);
      // The options are needed here too: without them the row about another machine would be a
      // sound file with nothing to refuse.
      const auto layout = qorm_elf::layout_object(written.bytes, 0x1000, c.options);
      EXPECT_FALSE(layout) << "laid out " << (layout ? layout->size : 0) << " bytes";
      if (!layout) {
        EXPECT_TRUE(is_object_error(layout.error(), c.message));
      }
    }
  }
}

// A section of no bytes may start right at the end of the file: it lies inside it.
TEST(MalformedObjects, EmptySectionAtTheEndOfTheFileLoads) {
  // Offset equal to the file size with size 0 gives an end equal to the file size, so the bounds
  // check has to allow equality. The other cases place nonempty sections there, and those must be
  // refused.
  for (const Class elf_class : {Class::elf32, Class::elf64}) {
    SCOPED_TRACE(elf_class == Class::elf32 ? "ELF32" : "ELF64");
    elf_writer::Object object = base_object(elf_class);
    // The constants are header indices, which count the null section; the vector does not, hence
    // the - 1 here and on the next line.
    object.sections[debug_info - 1].bytes.clear();
    // Its one entry patches offset 0, which no longer exists once `.debug_info` is empty. Left in,
    // it would bring in a second fault.
    object.sections[rel_debug - 1].relocations.clear();
    // The object must be written first, because the offset to set is the size of the finished
    // file.
    Written written = elf_writer::write(object);
    set(written, debug_info, SectionField::offset, written.bytes.size());
    const auto loaded = qorm_elf::load_object(written.bytes, 0x1000);
    EXPECT_TRUE(loaded) << shown(loaded.error());
    const auto listing = qorm_elf::list_relocations(written.bytes);
    EXPECT_TRUE(listing) << qorm_elf::to_string(listing.error());
  }
}

// Extended numbering done right is no fault: the count in section 0's sh_size, the name
// table's index in its sh_link, symbols' sections in .symtab_shndx.
TEST(MalformedObjects, ExtendedNumberingDoneRightLoads) {
  for (const Class elf_class : {Class::elf32, Class::elf64}) {
    elf_writer::Object plain = base_object(elf_class);
    // Both files come from the same description and differ only in how sections are numbered, so
    // the loads can be compared field by field.
    elf_writer::Object extended = plain;
    extended.extended_numbering = true;
    extended.symbol_section_table = true;
    // The written file is a temporary that is gone at the end of this statement, as in the next
    // one, so what the image hands out below must not refer to the file's bytes.
    const auto want = qorm_elf::load_object(elf_writer::write(plain).bytes, 0x1000);
    const auto got = qorm_elf::load_object(elf_writer::write(extended).bytes, 0x1000);
    ASSERT_TRUE(want);
    ASSERT_TRUE(got) << shown(got.error());
    EXPECT_TRUE(std::ranges::equal(got->bytes(), want->bytes()));
    EXPECT_EQ(got->sections(), want->sections());
    EXPECT_EQ(got->symbols(), want->symbols());
    // Comparing this list too means the extra index table must not turn up as one more skipped
    // section.
    EXPECT_EQ(got->skipped(), want->skipped());
  }
}

// A CREL section in place of .rela.text: its bytes as given, read as untrusted numbers.
struct CrelCase {
  const char* what;
  // Takes the class because some limits depend on its width: a value too large for ELF32 may be
  // fine in ELF64.
  std::function<std::vector<std::uint8_t>(Class)> bytes;
  // Not optional as in `Case`: every CREL fault has an exact text to match.
  std::string_view message;
};

// Starts with fixed bytes and lets `rest` append what is easier to compute than to write out, such
// as a long varint.
std::vector<std::uint8_t> joined(std::initializer_list<std::uint8_t> start,
                                 const std::function<void(std::vector<std::uint8_t>&)>& rest = {}) {
  std::vector<std::uint8_t> bytes(start);
  // The default `rest` is an empty std::function, and calling that would throw.
  if (rest) rest(bytes);
  return bytes;
}

// One entry with addends (header 0x0C: count 1, addends, shift 0) whose first byte is `first`.
std::vector<std::uint8_t> one_entry(
    std::uint8_t first, const std::function<void(std::vector<std::uint8_t>&)>& rest = {}) {
  return joined({0x0C, first}, rest);
}

// The header is count * 8, plus 4 for addends, plus the shift. In an entry's first byte, bits 0 to
// 2 say that a symbol, type or addend delta follows, bits 3 to 6 start the offset delta, and bit 7
// continues it. Deltas add to running values that start at 0, so a symbol delta of 3 lands one
// past the last index 2, and -1 falls below 0.
std::vector<CrelCase> crel_cases() {
  using elf_writer::append_sleb128;
  using elf_writer::append_uleb128;
  using Bytes = std::vector<std::uint8_t>;
  // For data that ends too early. Header 0x2C promises five entries with two bytes left, and as an
  // entry takes at least one byte, the count alone is enough to refuse. Header 0x14 promises two
  // entries, but 0x01 0x02 is a single one with its symbol delta.
  constexpr std::string_view cut_short = "CREL relocations cut short";
  // For numbers that are complete but do not fit. In the ten-byte header, nine bytes supply 63
  // bits, and the 0x02 in the tenth would set bit 64.
  constexpr std::string_view out_of_range = "CREL value out of range";
  return {
      {"header varint cut short", [](Class) { return Bytes{0x8C}; }, cut_short},
      {"count larger than the bytes", [](Class) { return Bytes{0x2C, 0x00, 0x00}; }, cut_short},
      {"count near 2^61",
       [](Class) { return joined({}, [](Bytes& b) { append_uleb128(b, ~std::uint64_t{0} - 3); }); },
       cut_short},
      {"offset varint cut short", [](Class) { return one_entry(0x80); }, cut_short},
      {"symbol delta cut short", [](Class) { return one_entry(0x01); }, cut_short},
      {"symbol delta varint cut short",
       [](Class) { return one_entry(0x01, [](Bytes& b) { b.push_back(0x81); }); }, cut_short},
      {"type delta cut short", [](Class) { return one_entry(0x02); }, cut_short},
      {"addend delta cut short",
       [](Class) { return one_entry(0x04, [](Bytes& b) { b.push_back(0xFF); }); }, cut_short},
      {"second entry missing", [](Class) { return Bytes{0x14, 0x01, 0x02}; }, cut_short},
      {"header varint past 64 bits",
       [](Class) { return joined({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02}); },
       out_of_range},
      {"header varint of eleven bytes",
       [](Class) {
         // The value is only 0x0C, a good header, padded with zero groups. Ten groups of 7 bits
         // already cover 64 bits, so the eleventh byte is refused for length and not for value.
         return joined({0x8C, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00});
       },
       out_of_range},
      {"offset delta past the class's width once shifted",
       [](Class c) {
         // Header 0x0F: count 1, addends, shift 3; so many bits follow the first byte's 4.
         const unsigned continued = (c == Class::elf32 ? 32 : 64) - 3 - 4;
         return joined({0x0F, 0x80}, [&](Bytes& b) {
           // For ELF32 `continued` is 25: bit 25 moves up by the 4 bits of the first byte and the
           // shift of 3 to bit 32, the first one outside the class. For ELF64 it is 57, which
           // reaches bit 64.
           append_uleb128(b, std::uint64_t{1} << continued);
           b.push_back(0);
         });
       },
       out_of_range},
      {"symbol delta varint past 64 bits",
       [](Class) {
         return one_entry(0x01, [](Bytes& b) {
           // The tenth byte sets bit 63 while its sign bit stays clear, so the number is +2^63,
           // one more than a signed 64-bit value can hold.
           b.insert(b.end(), {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01});
         });
       },
       out_of_range},
      {"symbol delta past 32 bits",
       [](Class) {
         // A valid signed 64-bit varint, so it decodes without trouble and must be caught by the
         // narrower 32-bit limit on symbol deltas.
         return one_entry(0x01, [](Bytes& b) { append_sleb128(b, std::int64_t{1} << 32); });
       },
       out_of_range},
      {"type delta below -2^31",
       [](Class) {
         // Exactly one below the smallest signed 32-bit value, testing the lower end of the range.
         return one_entry(0x02, [](Bytes& b) { append_sleb128(b, -(std::int64_t{1} << 31) - 1); });
       },
       out_of_range},
      {"addend delta past the class's width",
       [](Class c) {
         return one_entry(0x04, [&](Bytes& b) {
           if (c == Class::elf32) {
             // One more than the largest signed 32-bit addend. ELF64 could hold it, which is why
             // that class needs its own bytes.
             append_sleb128(b, std::int64_t{1} << 31);
           } else {
             // Spelled out because no std::int64_t holds the value: bits 0 to 62 are ones, bit 63
             // is zero and the sign bit is set, which makes -2^63 - 1.
             b.insert(b.end(), {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7E});
           }
         });
       },
       out_of_range},
      {"symbol index past the symbol table",
       [](Class) { return one_entry(0x01, [](Bytes& b) { append_sleb128(b, 3); }); },
       "symbol index out of range"},
      {"symbol index wrapped below 0",
       [](Class) { return one_entry(0x01, [](Bytes& b) { append_sleb128(b, -1); }); },
       "symbol index out of range"},
  };
}

TEST(MalformedObjects, CrelRefusedWithOneObjectError) {
  for (const Class elf_class : {Class::elf32, Class::elf64}) {
    for (const CrelCase& c : crel_cases()) {
      SCOPED_TRACE(std::string(elf_class == Class::elf32 ? "ELF32: " : "ELF64: ") + c.what);
      elf_writer::Object object = base_object(elf_class);
      object.sections[rela_text - 1].type = elf_writer::sht_crel;
      // The entries are dropped so that the section's content is the raw CREL bytes given on the
      // next line. Its name and target stay those of `.rela.text`.
      object.sections[rela_text - 1].relocations.clear();
      object.sections[rela_text - 1].bytes = c.bytes(elf_class);
      const Written written = elf_writer::write(object);
      EXPECT_TRUE(refused_as_object(qorm_elf::load_object(written.bytes, 0x1000), c.message));
      std::vector<std::uint8_t> memory(256, 0x3C);
      EXPECT_TRUE(
          refused_as_object(qorm_elf::load_object(written.bytes, 0x1000, memory), c.message));
      EXPECT_EQ(memory, std::vector<std::uint8_t>(256, 0x3C));
      const auto listing = qorm_elf::list_relocations(written.bytes);
      // ASSERT and not EXPECT, because the next line reads error(), which requires that there is
      // no value.
      ASSERT_FALSE(listing) << "listed " << listing->size() << " entries";
      EXPECT_TRUE(is_object_error(listing.error(), c.message));
    }
  }
}

// The same CREL bytes, well formed, load: each refusal above is of its fault alone.
TEST(MalformedObjects, CrelWellFormedLoads) {
  for (const Class elf_class : {Class::elf32, Class::elf64}) {
    elf_writer::Object object = base_object(elf_class);
    object.sections[rela_text - 1].type = elf_writer::sht_crel;
    object.sections[rela_text - 1].relocations.clear();
    // Two entries: symbol 2 type 4 at 0, then symbol 1 type 2 addend -2 at 12, then bytes
    // after the last entry, which are not read.
    object.sections[rela_text - 1].bytes = {0x14, 0x03, 0x02, 0x04, 0x67, 0x7F, 0x7E, 0x7E, 0xFF};
    const Written written = elf_writer::write(object);
    const auto listing = qorm_elf::list_relocations(written.bytes);
    ASSERT_TRUE(listing) << qorm_elf::to_string(listing.error());
    ASSERT_EQ(listing->size(), 3U);  // and .rel.debug_info's
    // The second entry starts with 0x67, which is 12 * 8 + 7: offset delta 12 with all three
    // deltas present. The lines below follow from the first entry's symbol 2 and type 4: 0x7F is
    // -1 and gives symbol 1, 0x7E is -2 and gives type 2, and the last 0x7E takes the addend from
    // 0 to -2.
    EXPECT_EQ((*listing)[1].offset, 12U);
    EXPECT_EQ((*listing)[1].symbol_index, 1U);
    EXPECT_EQ((*listing)[1].type, 2U);
    EXPECT_EQ((*listing)[1].addend, -2);
    EXPECT_TRUE(qorm_elf::load_object(written.bytes, 0x1000));
  }
}

// Kinds that carry relocations a load does not apply are refused, whatever their entries; a
// kind outside the range, or named otherwise, or patching a section outside the image, is not.
TEST(MalformedObjects, UnappliedRelocationKindsRefused) {
  struct KindCase {
    std::uint32_t type;
    const char* name;
    std::uint32_t target;  // sh_info: 1 is .text, 4 is .debug_info, 99 is none
    // None means that the object must load in spite of the extra section.
    std::optional<std::string_view> message;
  };
  constexpr std::string_view relr = "SHT_RELR relocations not applied";
  constexpr std::string_view android = "Android packed relocations not applied";
  constexpr std::string_view unknown = "relocation section of an unknown kind not applied";
  // The unknown-kind rows test type, name and target together: changing just one, to a type right
  // outside SHT_LOOS to SHT_HIPROC, to a name that only ends in `.rel`, or to the target
  // `.debug_info`, lets the object load. Targets 0 and 99 do not excuse a section. SHT_RELR is
  // refused by type alone, even when it targets `.debug_info`.
  const std::vector<KindCase> kinds{
      {SHT_RELR, ".relr.dyn", 0, relr},
      {SHT_RELR, ".debug_relr", 4, relr},
      {0x60000001, ".rel.dyn", 0, android},
      {0x60000002, ".rela.dyn", 1, android},
      {SHT_LOOS, ".rel.text", 1, unknown},
      {0x6FFF4C00, ".rela.text", 1, unknown},
      {SHT_LOPROC, ".crel.text", 1, unknown},
      {SHT_HIPROC, ".rel.x", 0, unknown},
      {SHT_HIPROC, ".relocations", 99, unknown},
      {SHT_LOOS, ".rela.debug_info", 4, std::nullopt},
      {SHT_LOOS - 1, ".rela.text", 1, std::nullopt},
      {SHT_LOUSER, ".rela.text", 1, std::nullopt},
      {SHT_LOOS, ".text.rel", 1, std::nullopt},
      {SHT_GNU_HASH, ".gnu.hash", 0, std::nullopt},
  };
  for (const Class elf_class : {Class::elf32, Class::elf64}) {
    for (const KindCase& kind : kinds) {
      SCOPED_TRACE(std::string(kind.name) + " of type " + std::to_string(kind.type));
      elf_writer::Object object = base_object(elf_class);
      // Added at the end so that `.text` and `.debug_info` keep indices 1 and 4, which `target`
      // refers to. The file's symbol and string tables come after it, so the `symtab` and `strtab`
      // constants do not apply in this test.
      object.sections.push_back({.name = kind.name,
                                 .type = kind.type,
                                 .flags = SHF_ALLOC,
                                 .bytes = {1, 2, 3, 4, 5, 6, 7, 8},
                                 .target = kind.target});
      const Written written = elf_writer::write(object);
      const auto loaded = qorm_elf::load_object(written.bytes, 0x1000);
      if (kind.message) {
        EXPECT_TRUE(refused_as_object(loaded, kind.message));
      } else {
        EXPECT_TRUE(loaded) << shown(loaded.error());
      }
      // Asked of the refused kinds as well: only a load has to apply relocations, so a listing
      // succeeds with such a section present.
      EXPECT_TRUE(qorm_elf::list_relocations(written.bytes));
    }
  }
}

}  // namespace
