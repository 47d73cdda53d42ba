// Each refusal of a link and the kind it carries, with the kind's stable name.
#include <elf.h>
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "qorm_elf/link.hpp"
#include "qorm_elf/script.hpp"
#include "support/elf_writer.hpp"

namespace {

using qorm_elf::LinkErrorKind;
using qorm_elf::LinkInput;
using qorm_elf::LinkOptions;

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t doubleword = 5;
// The "unknown relocation" case spells this number out in decimal in its expected message, so the
// two change together.
constexpr std::uint32_t unknown_relocation = 200;

// An object with an 8-byte .text that defines `defines` at its start, an 8-byte .data, and, when
// `wanted` is given, an entry of `type` at .text+0 against it.
Bytes object(const std::string& defines, const std::string& wanted = {},
             std::uint32_t type = doubleword) {
  // ELF index 0 is the null entry for both sections and symbols, so indexes count from 1 in push
  // order: .text is section 1, `defines` is symbol 1 and `wanted` is symbol 2. The `.section`,
  // `.target` and `.symbol` numbers below depend on that order.
  elf_writer::Object written;
  written.sections.push_back(
      {.name = ".text", .flags = SHF_ALLOC | SHF_EXECINSTR, .addralign = 8, .bytes = Bytes(8, 0)});
  written.sections.push_back(
      {.name = ".data", .flags = SHF_ALLOC | SHF_WRITE, .addralign = 8, .bytes = Bytes(8, 0)});
  written.symbols.push_back({.name = defines, .binding = STB_GLOBAL, .section = 1});
  if (!wanted.empty()) {
    // No section is given, so the symbol is a bare reference. With `wanted` equal to `defines` it
    // resolves to the object's own definition, which leaves the relocation's type as the one thing
    // to refuse.
    written.symbols.push_back({.name = wanted, .binding = STB_GLOBAL});
    written.sections.push_back({.name = ".rela.text",
                                .type = SHT_RELA,
                                .addralign = 8,
                                .target = 1,
                                .relocations = {{.offset = 0, .type = type, .symbol = 2}}});
  }
  return elf_writer::write(written).bytes;
}

// A script that fails to parse is reported by a non-fatal check and replaced by an empty one,
// because a fatal gtest assertion cannot be used in a function that returns a value. The case that
// asked for it then goes on to the link.
qorm_elf::script::Script script(std::string_view text) {
  auto parsed = qorm_elf::script::parse_script(text, "kinds.ld");
  EXPECT_TRUE(parsed.has_value()) << (parsed ? "" : parsed.error().to_string());
  return parsed ? std::move(*parsed) : qorm_elf::script::Script{};
}

// Lets a case write its options in place, as one expression inside a designated initializer.
template <typename Set>
LinkOptions with(Set set) {
  LinkOptions options;
  set(options);
  return options;
}

// Designated initializers must follow the order of these fields. A case that leaves out `.base`
// links at 0x1000, so the cases whose addresses come from regions or a script set it to 0.
struct Case {
  std::string name;
  std::vector<Bytes> objects;
  LinkOptions options = {};
  std::uint32_t base = 0x1000;
  LinkErrorKind kind;
  std::string message;  // a part of the refusal's text
};

// Executable but not writable, so on its own it has no place for .data; the "no region of a kind"
// case rests on this.
const qorm_elf::MemoryRegion flash{
    .name = "FLASH", .origin = 0x1000, .length = 0x100, .readable = true, .executable = true};
const qorm_elf::MemoryRegion ram{
    .name = "RAM", .origin = 0x2000, .length = 0x100, .readable = true, .writable = true};

std::vector<Case> cases() {
  // Well formed and linkable by itself: whatever is refused with it comes from the options, the
  // script or a second copy of it.
  const Bytes start = object("_start");
  std::vector<Case> all;
  all.push_back({.name = "entry",
                 .objects = {start},
                 .options = with([](LinkOptions& o) { o.entry = "main"; }),
                 .kind = LinkErrorKind::options,
                 .message = "entry symbol main not defined"});
  // FLASH covers 0x1000 up to 0x1100, and F2's eight bytes from 0x1080 fall inside it.
  all.push_back({.name = "regions overlap",
                 .objects = {start},
                 .options = with([](LinkOptions& o) {
                   o.regions = {flash, {.name = "F2", .origin = 0x1080, .length = 8}};
                 }),
                 .base = 0,
                 .kind = LinkErrorKind::options,
                 .message = "overlap"});
  all.push_back({.name = "no region of a kind",
                 .objects = {start},
                 .options = with([](LinkOptions& o) { o.regions = {flash}; }),
                 .base = 0,
                 .kind = LinkErrorKind::options,
                 .message = "no region for section .data"});
  // The base stays at the default 0x1000 here on purpose: the clash between it and the script is
  // what is refused. The other script cases pass 0.
  all.push_back({.name = "base beside a script",
                 .objects = {start},
                 .options = with([](LinkOptions& o) {
                   o.scripts.push_back(script("SECTIONS { .text : { *(.text) } }"));
                 }),
                 .kind = LinkErrorKind::options,
                 .message = "a linker script gives the addresses"});
  // The magic alone, four bytes, is shorter than an ELF header. The expected text is just the
  // input's name, which shows that the refusal says where it arose.
  all.push_back({.name = "malformed input",
                 .objects = {Bytes{0x7f, 'E', 'L', 'F'}},
                 .kind = LinkErrorKind::input,
                 .message = "in.o:"});
  all.push_back({.name = "undefined",
                 .objects = {object("_start", "missing")},
                 .kind = LinkErrorKind::undefined_reference,
                 .message = "against missing: undefined symbol"});
  all.push_back({.name = "unknown relocation",
                 .objects = {object("_start", "_start", unknown_relocation)},
                 .kind = LinkErrorKind::relocation,
                 .message = "unknown Zelkon relocation 200"});
  // The same bytes given twice make two global definitions of _start.
  all.push_back({.name = "duplicate",
                 .objects = {start, start},
                 .kind = LinkErrorKind::multiple_definition,
                 .message = "duplicate symbol _start"});
  // Overflowing by 12 a region of length 4 means 16 bytes were charged to it, which matches the 8
  // of .text plus the 8 of .data, even though RAM is there as well.
  all.push_back({.name = "overflow",
                 .objects = {start},
                 .options = with([](LinkOptions& o) {
                   o.regions = {
                       {.name = "FLASH", .origin = 0x1000, .length = 4, .executable = true}, ram};
                 }),
                 .base = 0,
                 .kind = LinkErrorKind::region_overflow,
                 .message = "region FLASH overflowed by 12 bytes"});
  // The condition is the constant 0, so the assertion fails whatever the layout, and its own text
  // becomes the message.
  all.push_back({.name = "assert",
                 .objects = {start},
                 .options = with([](LinkOptions& o) {
                   o.scripts.push_back(
                       script("SECTIONS { .text : { *(.text) } }\n"
                              "ASSERT(0, \"no room\")"));
                 }),
                 .base = 0,
                 .kind = LinkErrorKind::script,
                 .message = "no room"});
  // The script must parse, since `script` checks that; the unknown region is found when linking.
  all.push_back({.name = "alias of no region",
                 .objects = {start},
                 .options = with([](LinkOptions& o) {
                   o.scripts.push_back(
                       script("REGION_ALIAS(\"R\", NONE)\n"
                              "SECTIONS { .text : { *(.text) } }"));
                 }),
                 .base = 0,
                 .kind = LinkErrorKind::layout,
                 .message = "memory region `NONE' for alias `R' does not exist"});
  // .text fits in the 64 bytes of ROM. What is refused is .data, which names no region although
  // the script declares MEMORY.
  all.push_back({.name = "placement with no region",
                 .objects = {start},
                 .options = with([](LinkOptions& o) {
                   o.scripts.push_back(
                       script("MEMORY { ROM (x) : ORIGIN = 0, LENGTH = 64 }\n"
                              "SECTIONS { .text : { *(.text) } > ROM .data : { *(.data) } }"));
                 }),
                 .base = 0,
                 .kind = LinkErrorKind::script,
                 .message = "no memory region specified for loadable section `.data'"});
  // The limit of 4 is below the 8 bytes of .text alone.
  all.push_back({.name = "too large",
                 .objects = {start},
                 .options = with([](LinkOptions& o) { o.image_limit = 4; }),
                 .kind = LinkErrorKind::image_too_large,
                 .message = "image too large"});
  return all;
}

TEST(LinkErrorKinds, EachRefusalCarriesItsKind) {
  for (const Case& refusal : cases()) {
    SCOPED_TRACE(refusal.name);
    std::vector<LinkInput> inputs;
    inputs.reserve(refusal.objects.size());
    for (const Bytes& bytes : refusal.objects) inputs.push_back({.name = "in.o", .bytes = bytes});
    const auto linked = qorm_elf::link(inputs, refusal.base, refusal.options);
    // Fatal, because `error()` may not be read from a link that succeeded. It also ends the loop,
    // so later cases do not run after such a failure.
    ASSERT_FALSE(linked);
    std::ostringstream text;
    text << linked.error();
    EXPECT_NE(text.str().find(refusal.message), std::string::npos) << text.str();
    // Comparing names instead of enumerators makes a failure print words. It tells kinds apart
    // only while their names differ, which the next test pins down.
    EXPECT_EQ(qorm_elf::link_error_kind_name(qorm_elf::kind(linked.error())),
              qorm_elf::link_error_kind_name(refusal.kind))
        << text.str();
  }
}

TEST(LinkErrorKinds, NamesAreDistinctAndStable) {
  // Distinctness follows from the literals here all being different and each being required
  // exactly. A new kind has to be added by hand.
  const std::vector<std::pair<LinkErrorKind, std::string_view>> names{
      {LinkErrorKind::options, "options"},
      {LinkErrorKind::input, "input"},
      {LinkErrorKind::undefined_reference, "undefined reference"},
      {LinkErrorKind::multiple_definition, "multiple definition"},
      {LinkErrorKind::relocation, "relocation"},
      {LinkErrorKind::region_overflow, "region overflow"},
      {LinkErrorKind::script, "script"},
      {LinkErrorKind::layout, "layout"},
      {LinkErrorKind::image_too_large, "image too large"}};
  for (const auto& [kind, name] : names) EXPECT_EQ(qorm_elf::link_error_kind_name(kind), name);
}

}  // namespace
