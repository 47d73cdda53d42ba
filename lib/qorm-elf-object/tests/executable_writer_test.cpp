// The ELF executable writer read back by tools nobody here wrote: GNU readelf and llvm-readelf
// show every segment, section and symbol of random executables as built, objcopy -O binary finds
// the bytes at their load addresses, and what cannot be written is refused with its message.
#include <elf.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "qorm_elf/image.hpp"
#include "support/external_tools.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;
using qorm_elf::Executable;
using qorm_elf::ExecutableSection;
using qorm_elf::ExecutableSymbol;

// Stands in the samples and in the refusal cases. The tests that run eu-elflint set EM_386 or
// EM_X86_64 instead.
constexpr std::uint16_t machine = 0x5A4B;

// Divides rather than masks, so any alignment but 0 works as long as the sum does not wrap: 0x1005
// to 8 gives 0x1008, and 0x1008 stays as it is.
std::uint64_t align_up(std::uint64_t value, std::uint64_t alignment) {
  return (value + alignment - 1) / alignment * alignment;
}

// A segment as the test built it: a group of sections laid out one after the other.
struct ExpectedSegment {
  std::uint64_t vaddr = 0;
  std::uint64_t paddr = 0;
  // Reaches to the end of the last section with bytes, padding between sections included;
  // memory_size goes on over the SHT_NOBITS sections behind it. A segment with SHT_NOBITS sections
  // alone keeps 0 here.
  std::uint64_t file_size = 0;
  std::uint64_t memory_size = 0;
  std::string flags;  // as readelf shows them: "R E", "RW ", ...
  std::uint64_t alignment = 1;
  // Indices into the executable's sections. In the written file each is one higher, because the
  // null section comes first.
  std::vector<std::size_t> sections;
};

// A random executable with the segments it was built as; `contents` owns the sections' bytes.
struct Sample {
  Executable executable;
  // One entry for each section, in the same order, empty for SHT_NOBITS. Moving a Sample leaves
  // the inner buffers where they are, but the sections of a copy would still refer to the bytes of
  // the original.
  std::vector<Bytes> contents;
  std::vector<ExpectedSegment> segments;
};

// Draws by modulus from mt19937_64, whose sequence the C++ standard fixes, and not through the
// standard distributions, whose results differ between libraries. A seed named in a failure
// therefore gives the same draws again elsewhere.
class Random {
 public:
  explicit Random(std::uint64_t seed) : engine_(seed) {}
  // Gives 0 to bound - 1; bound must not be 0. chance(in) builds on it and is true about once in
  // `in` draws.
  std::uint64_t below(std::uint64_t bound) { return engine_() % bound; }
  bool chance(std::uint64_t in) { return below(in) == 0; }

 private:
  std::mt19937_64 engine_;
};

// A third of the ELF64 samples lie above 4 GiB, where a value cut to 32 bits would show. The
// highest ELF32 base leaves 128 KiB below 4 GiB: 64 KiB for the sections and 64 KiB for the load
// images that start at base + 0x10000, which 8 small sections cannot fill.
std::uint64_t random_base(Random& random, bool is64) {
  static constexpr std::array<std::uint64_t, 4> elf32_bases = {0, 0x1000, 0x0800'0000, 0xFFFE'0000};
  if (is64 && random.chance(3)) return 0x7FFF'F000'0000 + (random.below(16) * 0x1000);
  return elf32_bases.at(random.below(elf32_bases.size()));
}

// 1 to 8 allocated sections in groups that each make one segment: a group is placed where the
// previous one ends (so only its region, its LMA - VMA difference or a SHT_NOBITS end keeps them
// apart) or after a gap; then non-allocated debug sections and 0 to 20 symbols.
Sample random_sample(std::uint64_t seed, bool is64) {
  Random random(seed);
  Sample sample;
  Executable& executable = sample.executable;
  executable.is64 = is64;
  executable.machine = machine;
  const std::uint64_t base = random_base(random, is64);
  const std::size_t regions = 1 + random.below(2);
  std::uint64_t vma = base;
  std::uint64_t lma_area = base + 0x10000;  // where the load images of copied groups go
  std::size_t remaining = 1 + random.below(8);
  while (remaining > 0) {
    const std::size_t count = 1 + random.below(std::min<std::size_t>(remaining, 4));
    remaining -= count;
    const std::size_t region = random.below(regions);
    const bool copied = random.chance(3);
    // At most the last two sections of the group are SHT_NOBITS, and a group of one or two may
    // have no others. They come last because a segment's memory beyond its file bytes is its tail.
    const std::size_t no_bits = random.below(std::min<std::size_t>(count, 2) + 1);
    std::vector<std::uint64_t> alignments(count);
    for (auto& alignment : alignments) alignment = std::uint64_t{1} << random.below(7);
    const std::uint64_t largest = *std::ranges::max_element(alignments);
    std::uint64_t start = align_up(vma, alignments[0]);
    if (random.chance(2)) start += alignments[0] * (1 + random.below(4));
    const std::uint64_t lma_start = copied ? align_up(lma_area, largest) : start;
    // One difference serves the whole group, since a program header has one vaddr and one paddr
    // for all it holds. It is 0 for a group that is not copied.
    const std::uint64_t difference = lma_start - start;
    if (!sample.segments.empty() && start == align_up(vma, alignments[0])) {
      // Placed where the previous group ends: something must keep the two segments apart.
      const ExecutableSection& last = executable.sections.back();
      const bool first_no_bits = no_bits == count;
      // Three things split two groups that touch: another region, another LMA - VMA difference, or
      // bytes after SHT_NOBITS, which a single segment cannot hold because its zero-filled part
      // ends it.
      const bool apart = last.region != region || last.load_address - last.address != difference ||
                         (last.type == SHT_NOBITS && !first_no_bits);
      // Leaves a gap of a whole alignment, more than padding alone would. With the previous end at
      // 0x1005 and alignment 8, start moves from 0x1008 to 0x1010. The difference is kept, so the
      // load address moves by the same 8.
      if (!apart) start += alignments[0];
    }
    ExpectedSegment segment;
    segment.vaddr = start;
    segment.paddr = start + difference;
    segment.alignment = largest;
    std::uint64_t cursor = start;
    bool writable = false;
    bool executable_code = false;
    for (std::size_t index = 0; index < count; ++index) {
      ExecutableSection section;
      section.type = index >= count - no_bits ? SHT_NOBITS : SHT_PROGBITS;
      section.flags = SHF_ALLOC;
      if (random.chance(2)) section.flags |= SHF_WRITE;
      if (section.type == SHT_PROGBITS && random.chance(2)) section.flags |= SHF_EXECINSTR;
      writable = writable || (section.flags & SHF_WRITE) != 0;
      executable_code = executable_code || (section.flags & SHF_EXECINSTR) != 0;
      section.name = (section.type == SHT_NOBITS ? ".bss." : ".data.") +
                     std::to_string(executable.sections.size());
      section.alignment = alignments[index];
      // Padding up to the next section's alignment stays inside the segment, so a group remains
      // one segment although its sections need not touch.
      section.address = align_up(cursor, section.alignment);
      section.load_address = section.address + difference;
      // At least 1, as a section of size 0 belongs to no segment and would upset the expected
      // ones; EmptySectionsAreInNoSegment covers those.
      section.size = 1 + random.below(section.type == SHT_NOBITS ? 256 : 64);
      section.region = region;
      cursor = section.address + section.size;
      if (section.type == SHT_PROGBITS) {
        Bytes bytes(section.size);
        for (auto& byte : bytes) byte = static_cast<std::uint8_t>(random.below(256));
        sample.contents.push_back(std::move(bytes));
        // Overwritten by each section that has bytes, so it ends at the last of them. With 16
        // bytes and then a .bss of 32 that needs no padding, file_size stays 16 and memory_size
        // becomes 48.
        segment.file_size = cursor - start;
      } else {
        // Holds the place of a section without bytes, so that contents and sections keep the same
        // indices for the loop that joins them below.
        sample.contents.emplace_back();
      }
      segment.sections.push_back(executable.sections.size());
      executable.sections.push_back(std::move(section));
    }
    segment.memory_size = cursor - start;
    segment.flags = std::string("R") + (writable ? "W" : " ") + (executable_code ? "E" : " ");
    sample.segments.push_back(segment);
    vma = cursor;
    // The next copied group loads behind this one. Groups that are not copied load at their own
    // addresses, well below this area, and leave it alone.
    if (copied) lma_area = cursor + difference;
  }
  executable.entry = executable.sections.front().address + random.below(4);

  static constexpr std::array<const char*, 4> debug_names = {".debug_info", ".debug_abbrev",
                                                             ".debug_line", ".debug_str"};
  const std::size_t debug_sections = random.below(debug_names.size() + 1);
  for (std::size_t index = 0; index < debug_sections; ++index) {
    ExecutableSection section;
    section.name = debug_names.at(index);
    section.type = SHT_PROGBITS;
    section.address = random.below(0x1000);  // not allocated: written as 0
    section.alignment = std::uint64_t{1} << random.below(4);
    section.size = 1 + random.below(100);
    Bytes bytes(section.size);
    for (auto& byte : bytes) byte = static_cast<std::uint8_t>(random.below(256));
    sample.contents.push_back(std::move(bytes));
    executable.sections.push_back(std::move(section));
  }
  // The bytes are attached once both lists are complete, by index, which is why each section
  // pushed its contents in step, debug sections included.
  for (std::size_t index = 0; index < executable.sections.size(); ++index) {
    executable.sections[index].bytes = sample.contents[index];
  }

  static constexpr std::array<std::uint8_t, 3> bindings = {STB_LOCAL, STB_GLOBAL, STB_WEAK};
  static constexpr std::array<std::uint8_t, 3> types = {STT_NOTYPE, STT_OBJECT, STT_FUNC};
  const std::size_t symbols = random.below(21);
  for (std::size_t index = 0; index < symbols; ++index) {
    ExecutableSymbol symbol;
    symbol.name = random.chance(10) ? "" : "symbol_" + std::to_string(index);
    symbol.size = random.below(64);
    symbol.binding = bindings.at(random.below(bindings.size()));
    symbol.type = types.at(random.below(types.size()));
    if (random.chance(4)) {
      // A symbol without a section is absolute and may have any value that its class can hold; for
      // ELF32 that means below 2^32.
      symbol.value = is64 ? random.below(UINT64_MAX) : random.below(std::uint64_t{1} << 32);
    } else {
      symbol.section = random.below(executable.sections.size());
      const ExecutableSection& section = executable.sections[*symbol.section];
      // The value lies inside the section, counted from the address that gets written, which is 0
      // for a debug section whatever address it was given. The random size may still run past the
      // section's end, and explained_by allows for that.
      symbol.value =
          ((section.flags & SHF_ALLOC) != 0 ? section.address : 0) + random.below(section.size);
    }
    executable.symbols.push_back(std::move(symbol));
  }
  return sample;
}

using external_tools::installed;
using external_tools::run;

// A directory of its own for the files a test writes, removed at the end.
class ExecutableFiles : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so nothing is written under an empty
  // path.
  void SetUp() override { ASSERT_FALSE(directory_.path().empty()); }
  [[nodiscard]] std::filesystem::path save(const Bytes& bytes, const std::string& name) const {
    const std::filesystem::path path = directory_.path() / name;
    external_tools::write_file(path, bytes);
    return path;
  }
  const external_tools::TemporaryDirectory directory_;
};

// What readelf -hlSsW shows, in the columns compared here.
struct Shown {
  struct Segment {
    std::string type;
    std::uint64_t offset, vaddr, paddr, file_size, memory_size;
    std::string flags;
    std::uint64_t alignment;
  };
  struct Section {
    std::string name, type;
    std::uint64_t address, offset, size, entry_size;
    std::string flags;
    std::uint64_t link, info, alignment;
  };
  struct Symbol {
    std::uint64_t value, size;
    // The index stays text because readelf shows a word such as ABS for symbols that have no
    // section.
    std::string type, binding, index, name;
  };
  std::string file_type;
  std::uint64_t entry = 0;
  std::vector<Segment> segments;
  std::vector<Section> sections;
  std::vector<Symbol> symbols;
};

std::uint64_t hex(const std::string& text) { return std::stoull(text, nullptr, 16); }

// Tries the patterns on each line in turn and takes the first that fits the whole line; headings
// and other text match none and are dropped. A row in an unexpected layout is dropped too, and
// then shows up as a wrong count in expect_shown_as_built.
Shown parse(const std::string& text) {
  static const std::regex file_type(R"(^\s*Type:\s+(\S+).*$)");
  static const std::regex entry(R"(^\s*Entry point address:\s+0x([0-9a-fA-F]+)\s*$)");
  // The three flag columns are matched with their blanks, so "R E" and "RW " come out as
  // ExpectedSegment writes them.
  static const std::regex segment(
      R"(^\s+(\S+)\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)\s+)"
      R"(0x([0-9a-f]+)\s+([R ][W ][E ])\s+0x([0-9a-f]+)\s*$)");
  // Just one blank is matched before the name, and both the name and the flags may be empty. That
  // lets the null section's row match, which has neither, with NULL as its type and not as its
  // name.
  static const std::regex section(
      R"(^\s+\[\s*\d+\]\s(\S*)\s+(\S+)\s+([0-9a-f]+)\s+([0-9a-f]+)\s+([0-9a-f]+)\s+)"
      R"(([0-9a-f]+)\s+(\S*)\s+(\d+)\s+(\d+)\s+(\d+)\s*$)");
  // The visibility column is matched but not kept. The name is optional, since some samples have
  // unnamed symbols; it then comes out as an empty string.
  static const std::regex symbol(
      R"(^\s*\d+:\s+([0-9a-f]+)\s+(\S+)\s+(\S+)\s+(\S+)\s+\S+\s+(\S+)(?: (.*))?$)");
  Shown shown;
  std::istringstream lines(text);
  std::string line;
  std::smatch match;
  while (std::getline(lines, line)) {
    if (std::regex_match(line, match, file_type)) {
      shown.file_type = match[1];
    } else if (std::regex_match(line, match, entry)) {
      shown.entry = hex(match[1]);
    } else if (std::regex_match(line, match, segment)) {
      shown.segments.push_back({match[1], hex(match[2]), hex(match[3]), hex(match[4]),
                                hex(match[5]), hex(match[6]), match[7], hex(match[8])});
    } else if (std::regex_match(line, match, section)) {
      shown.sections.push_back({match[1], match[2], hex(match[3]), hex(match[4]), hex(match[5]),
                                hex(match[6]), match[7], std::stoull(match[8]),
                                std::stoull(match[9]), std::stoull(match[10])});
    } else if (std::regex_match(line, match, symbol)) {
      // Base 0 takes the size either in decimal or in hex with a 0x prefix, so both ways of
      // printing it are read.
      shown.symbols.push_back({hex(match[1]), std::stoull(match[2], nullptr, 0), match[3], match[4],
                               match[5], match[6]});
    }
  }
  return shown;
}

// Covers the two types that the samples give their sections; the null section and the tables are
// compared by literal names instead.
std::string section_type_name(std::uint32_t type) {
  return type == SHT_NOBITS ? "NOBITS" : "PROGBITS";
}

// The letters must be added in this order, W, A, X, because the result is compared as text with
// what the tools print.
std::string section_flags(std::uint64_t flags) {
  std::string letters;
  if ((flags & SHF_WRITE) != 0) letters += 'W';
  if ((flags & SHF_ALLOC) != 0) letters += 'A';
  if ((flags & SHF_EXECINSTR) != 0) letters += 'X';
  return letters;
}

std::string binding_name(std::uint8_t binding) {
  switch (binding) {
    case STB_LOCAL: return "LOCAL";
    case STB_GLOBAL: return "GLOBAL";
    default: return "WEAK";
  }
}

std::string type_name(std::uint8_t type) {
  switch (type) {
    case STT_OBJECT: return "OBJECT";
    case STT_FUNC: return "FUNC";
    default: return "NOTYPE";
  }
}

// Everything `tool` shows of the written file against the sample it was written from.
void expect_shown_as_built(const Sample& sample, const Bytes& file, const Shown& shown) {
  const Executable& executable = sample.executable;
  EXPECT_EQ(shown.file_type, "EXEC");
  EXPECT_EQ(shown.entry, executable.entry);

  // The four extra sections are the null section in front and .symtab, .strtab and .shstrtab
  // behind. The check is fatal because the indices used below rely on that count.
  ASSERT_EQ(shown.sections.size(), executable.sections.size() + 4);
  EXPECT_EQ(shown.sections[0].type, "NULL");
  for (std::size_t index = 0; index < executable.sections.size(); ++index) {
    const ExecutableSection& section = executable.sections[index];
    const Shown::Section& seen = shown.sections[index + 1];
    SCOPED_TRACE(section.name);
    EXPECT_EQ(seen.name, section.name);
    EXPECT_EQ(seen.type, section_type_name(section.type));
    EXPECT_EQ(seen.address, (section.flags & SHF_ALLOC) != 0 ? section.address : 0);
    EXPECT_EQ(seen.size, section.size);
    EXPECT_EQ(seen.flags, section_flags(section.flags));
    EXPECT_EQ(seen.alignment, section.alignment);
    if (section.type == SHT_NOBITS) continue;
    // The offset is checked first so that the subtraction in the next line cannot wrap. Both
    // checks are fatal, as the comparison after them reads the file at that place.
    ASSERT_LE(seen.offset, file.size());
    ASSERT_LE(seen.size, file.size() - seen.offset);
    const auto at = file.begin() + static_cast<std::ptrdiff_t>(seen.offset);
    EXPECT_TRUE(std::equal(section.bytes.begin(), section.bytes.end(), at)) << "bytes differ";
  }
  const auto locals = static_cast<std::size_t>(std::ranges::count_if(
      executable.symbols, [](const ExecutableSymbol& s) { return s.binding == STB_LOCAL; }));
  // Index of .symtab, the first section after the sample's own. With 5 of those it is 6, then
  // .strtab is 7 and .shstrtab 8, 9 sections in all.
  const std::size_t tables = executable.sections.size() + 1;
  const Shown::Section& symtab = shown.sections[tables];
  EXPECT_EQ(symtab.name, ".symtab");
  EXPECT_EQ(symtab.type, "SYMTAB");
  EXPECT_EQ(symtab.entry_size, executable.is64 ? 24U : 16U);
  // The null symbol counts as a local, so with 3 local symbols the first other one has index 4.
  EXPECT_EQ(symtab.info, locals + 1) << "one past the last local";
  EXPECT_EQ(symtab.link, tables + 1);
  EXPECT_EQ(shown.sections[tables + 1].name, ".strtab");
  EXPECT_EQ(shown.sections[tables + 1].type, "STRTAB");
  EXPECT_EQ(shown.sections[tables + 2].name, ".shstrtab");
  EXPECT_EQ(shown.sections[tables + 2].type, "STRTAB");

  ASSERT_EQ(shown.segments.size(), sample.segments.size());
  std::uint64_t file_end_of_previous = 0;
  for (std::size_t index = 0; index < sample.segments.size(); ++index) {
    const ExpectedSegment& segment = sample.segments[index];
    const Shown::Segment& seen = shown.segments[index];
    SCOPED_TRACE("segment " + std::to_string(index));
    EXPECT_EQ(seen.type, "LOAD");
    EXPECT_EQ(seen.vaddr, segment.vaddr);
    EXPECT_EQ(seen.paddr, segment.paddr);
    EXPECT_EQ(seen.file_size, segment.file_size);
    EXPECT_EQ(seen.memory_size, segment.memory_size);
    EXPECT_EQ(seen.flags, segment.flags);
    EXPECT_EQ(seen.alignment, segment.alignment);
    // ELF wants a segment's file offset and its address to agree modulo the alignment, so that a
    // loader can map the file directly. An address of 0x1010 with alignment 64 leaves 0x10, and so
    // must the offset.
    EXPECT_EQ(seen.offset % segment.alignment, segment.vaddr % segment.alignment);
    EXPECT_GE(seen.offset, file_end_of_previous) << "segments overlap in the file";
    EXPECT_LE(seen.offset + seen.file_size, file.size());
    file_end_of_previous = seen.offset + seen.file_size;
    for (const std::size_t member : segment.sections) {
      const ExecutableSection& section = executable.sections[member];
      if (section.type == SHT_NOBITS) continue;
      // Section headers and program headers give two accounts of where the bytes lie. A section
      // 0x10 past its segment's address must be 0x10 past the segment's offset as well.
      EXPECT_EQ(shown.sections[member + 1].offset, seen.offset + (section.address - seen.vaddr))
          << section.name << " is not where its segment maps it";
    }
  }

  // ELF puts local symbols before all others, so the expected order takes two passes and keeps the
  // given order within each. Global a, local b, local c are written as b, c, a with indices 1, 2,
  // 3.
  std::vector<const ExecutableSymbol*> order;
  for (const bool local : {true, false}) {
    for (const ExecutableSymbol& symbol : executable.symbols) {
      if ((symbol.binding == STB_LOCAL) == local) order.push_back(&symbol);
    }
  }
  ASSERT_EQ(shown.symbols.size(), order.size() + 1);
  for (std::size_t index = 0; index < order.size(); ++index) {
    const ExecutableSymbol& symbol = *order[index];
    const Shown::Symbol& seen = shown.symbols[index + 1];
    SCOPED_TRACE("symbol " + std::to_string(index + 1) + " " + symbol.name);
    EXPECT_EQ(seen.value, symbol.value);
    EXPECT_EQ(seen.size, symbol.size);
    EXPECT_EQ(seen.binding, binding_name(symbol.binding));
    EXPECT_EQ(seen.type, type_name(symbol.type));
    EXPECT_EQ(seen.name, symbol.name);
    if (!symbol.section) {
      EXPECT_EQ(seen.index, "ABS");
    } else {
      const std::size_t shown_index = std::stoull(seen.index);
      ASSERT_LT(shown_index, shown.sections.size());
      // Compared by name, which identifies the section because sample names do not repeat: .data.
      // and .bss. names end in their index, and the debug names differ.
      EXPECT_EQ(shown.sections[shown_index].name, executable.sections[*symbol.section].name);
    }
  }
}

// The flat image objcopy -O binary should make: every allocated section with bytes at its LMA,
// from the lowest to the end of the highest, zeros between.
Bytes flat_image(const Executable& executable) {
  // Starting from the far ends leaves low above high when no allocated section has bytes, and the
  // image is then empty rather than of a wrapped size.
  std::uint64_t low = UINT64_MAX;
  std::uint64_t high = 0;
  for (const ExecutableSection& section : executable.sections) {
    if ((section.flags & SHF_ALLOC) == 0 || section.type == SHT_NOBITS) continue;
    low = std::min(low, section.load_address);
    high = std::max(high, section.load_address + section.size);
  }
  // Sized from the lowest load address and not from 0, so a base near 0x7FFF'F000'0000 costs no
  // more memory than a base of 0. The vector starts as zeros, which fill the gaps.
  Bytes image(low < high ? high - low : 0);
  for (const ExecutableSection& section : executable.sections) {
    if ((section.flags & SHF_ALLOC) == 0 || section.type == SHT_NOBITS) continue;
    std::ranges::copy(section.bytes,
                      image.begin() + static_cast<std::ptrdiff_t>(section.load_address - low));
  }
  return image;
}

// Even seeds make ELF32 and odd ones ELF64, so there are 32 samples of each in every test that
// loops over them.
constexpr std::uint64_t samples = 64;

class ReadelfAgreement : public ExecutableFiles,
                         public ::testing::WithParamInterface<const char*> {};

TEST_P(ReadelfAgreement, ShowsEverySegmentSectionAndSymbolAsBuilt) {
  const std::string tool = GetParam();
  if (!installed(tool)) GTEST_SKIP() << tool << " is not installed";
  for (std::uint64_t seed = 0; seed < samples; ++seed) {
    const bool is64 = seed % 2 == 1;
    SCOPED_TRACE("seed " + std::to_string(seed) + (is64 ? ", ELF64" : ", ELF32"));
    const Sample sample = random_sample(seed, is64);
    const auto written = qorm_elf::write_executable(sample.executable);
    ASSERT_TRUE(written) << qorm_elf::message(written.error());
    const std::filesystem::path path = save(*written, "random.elf");
    // The letters ask for the file header, program headers, sections and symbols. W keeps each row
    // on one line, which the patterns in parse need.
    const auto shown = run(tool + " -hlSsW '" + path.string() + "'");
    ASSERT_EQ(shown.status, 0) << shown.output;
    // Leaves out the first letter to catch both "Warning" and "warning", since the tool may warn
    // and still exit with 0.
    EXPECT_EQ(shown.output.find("arning"), std::string::npos) << shown.output;
    expect_shown_as_built(sample, *written, parse(shown.output));
    // Stops at the first sample that fails and adds the tool's raw output, as a wrong layout would
    // likely repeat for the seeds that follow.
    if (HasFailure()) {
      ADD_FAILURE() << shown.output;
      return;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Tools, ReadelfAgreement, ::testing::Values("readelf", "llvm-readelf-19"),
                         [](const auto& info) {
                           // Test names in GoogleTest may hold only letters, digits and
                           // underscores, which rules out the tool names with hyphens.
                           return std::string(info.param) == "readelf" ? "Gnu" : "Llvm";
                         });

// Section headers hold no load address, so objcopy has to work it out from the segment that holds
// the section. A wrong physical address, or a section at the wrong place in its segment, moves
// bytes in the flat image.
TEST_F(ExecutableFiles, ObjcopyFindsTheBytesAtTheirLoadAddresses) {
  if (!installed("objcopy")) GTEST_SKIP() << "objcopy (binutils) is not installed";
  for (std::uint64_t seed = 0; seed < samples; ++seed) {
    const bool is64 = seed % 2 == 1;
    SCOPED_TRACE("seed " + std::to_string(seed) + (is64 ? ", ELF64" : ", ELF32"));
    const Sample sample = random_sample(seed, is64);
    const auto written = qorm_elf::write_executable(sample.executable);
    ASSERT_TRUE(written) << qorm_elf::message(written.error());
    const std::filesystem::path path = save(*written, "random.elf");
    const std::filesystem::path flat = directory_.path() / "random.bin";
    // The generic little-endian target: objcopy recognises no machine number of its own here.
    const std::string input = is64 ? "elf64-little" : "elf32-little";
    const auto copied =
        run("objcopy -I " + input + " -O binary '" + path.string() + "' '" + flat.string() + "'");
    ASSERT_EQ(copied.status, 0) << copied.output;
    EXPECT_EQ(external_tools::read_file(flat), flat_image(sample.executable));
  }
}

// elflint's way of showing a section or segment index: "[ 5]".
std::string bracketed(std::size_t index) {
  const std::string digits = std::to_string(index);
  return "[" + std::string(digits.size() < 2 ? 1 : 0, ' ') + digits + "]";
}

// What eu-elflint says of a sample that the sample itself explains: symbols whose random size
// overruns their section, sections both writable and executable, and two of its heuristics for
// SHT_NOBITS sections: it counts a segment writable only for a writable section with bytes, and
// it gives a segment that ends in SHT_NOBITS the SHT_NOBITS sections of later segments whose
// file offsets fall within its memory size, then finds them too large for it.
std::set<std::string> explained_by(const Sample& sample) {
  const Executable& executable = sample.executable;
  std::set<std::string> lines;
  const std::string symtab = "section " + bracketed(executable.sections.size() + 1) + " '.symtab'";
  std::size_t number = 1;
  for (const bool local : {true, false}) {
    for (const ExecutableSymbol& symbol : executable.symbols) {
      if ((symbol.binding == STB_LOCAL) != local) continue;
      // The number is taken before absolute symbols are passed over, since they fill a place in
      // the table too. Counting starts at 1 after the null symbol and goes through locals first,
      // as the writer orders them.
      const std::size_t index = number++;
      if (!symbol.section) continue;
      const ExecutableSection& section = executable.sections[*symbol.section];
      const std::uint64_t start = (section.flags & SHF_ALLOC) != 0 ? section.address : 0;
      // Offset within the section plus size; ending exactly at the section's end still fits. A
      // symbol at offset 10 with size 20 in a section of 16 bytes gives 30 and so a line.
      if (symbol.value - start + symbol.size <= section.size) continue;
      lines.insert(symtab + ": symbol " + std::to_string(index) + " (" + symbol.name +
                   ") does not fit completely in referenced section " +
                   bracketed(*symbol.section + 1) + " '" + section.name + "'");
    }
  }
  for (std::size_t index = 0; index < executable.sections.size(); ++index) {
    const ExecutableSection& section = executable.sections[index];
    if ((section.flags & SHF_WRITE) != 0 && (section.flags & SHF_EXECINSTR) != 0) {
      lines.insert("section " + bracketed(index + 1) + " '" + section.name +
                   "' is both executable and writable");
    }
  }
  for (std::size_t index = 0; index < sample.segments.size(); ++index) {
    const ExpectedSegment& segment = sample.segments[index];
    const bool written_writable = std::ranges::any_of(segment.sections, [&](std::size_t member) {
      const ExecutableSection& section = executable.sections[member];
      return section.type != SHT_NOBITS && (section.flags & SHF_WRITE) != 0;
    });
    // The second flag letter is the write flag. This happens when read-only bytes are followed by
    // a writable .bss in the same segment.
    if (segment.flags[1] == 'W' && !written_writable) {
      lines.insert("loadable segment [" + std::to_string(index) +
                   "] is writable but contains no writable sections");
    }
    for (std::size_t earlier = 0; earlier < index; ++earlier) {
      const ExpectedSegment& claiming = sample.segments[earlier];
      // Equal sizes mean the earlier segment has no SHT_NOBITS end to claim others with. Otherwise
      // all SHT_NOBITS sections of the later segment are listed without looking at their file
      // offsets, which may allow more lines than elflint writes.
      if (claiming.memory_size == claiming.file_size) continue;
      for (const std::size_t member : segment.sections) {
        const ExecutableSection& section = executable.sections[member];
        if (section.type != SHT_NOBITS) continue;
        lines.insert("section " + bracketed(member + 1) + " '" + section.name +
                     "' not fully contained in segment of program header entry " +
                     std::to_string(earlier));
      }
    }
  }
  return lines;
}

// With a machine elfutils knows, so that it checks everything it can; each line it writes must
// be one the sample explains.
TEST_F(ExecutableFiles, ElfutilsLintFindsOnlyWhatTheSampleExplains) {
  if (!installed("eu-elflint")) GTEST_SKIP() << "eu-elflint (elfutils) is not installed";
  for (std::uint64_t seed = 0; seed < samples; ++seed) {
    const bool is64 = seed % 2 == 1;
    SCOPED_TRACE("seed " + std::to_string(seed) + (is64 ? ", ELF64" : ", ELF32"));
    Sample sample = random_sample(seed, is64);
    sample.executable.machine = is64 ? EM_X86_64 : EM_386;
    const auto written = qorm_elf::write_executable(sample.executable);
    ASSERT_TRUE(written) << qorm_elf::message(written.error());
    const auto lint =
        run("eu-elflint --gnu-ld --quiet '" + save(*written, "random.elf").string() + "'");
    const std::set<std::string> explained = explained_by(sample);
    std::istringstream lines(lint.output);
    std::string line;
    while (std::getline(lines, line)) {
      if (!line.empty()) {
        EXPECT_TRUE(explained.contains(line)) << line;
      }
    }
    // Where the sample explains a line, elflint may rightly report an error through its status, so
    // 0 is required only when there is nothing to explain.
    if (explained.empty()) {
      EXPECT_EQ(lint.status, 0) << lint.output;
    }
  }
}

// Sections of size 0 take no memory: they neither start a segment nor break one. In a segment's
// range, their end included, they take their place in its bytes, where elflint looks for them.
TEST_F(ExecutableFiles, EmptySectionsAreInNoSegment) {
  if (!installed("readelf")) GTEST_SKIP() << "readelf (binutils) is not installed";
  const Bytes code(16, 0xC3);
  const Bytes data = {1, 2, 3, 4, 5, 6, 7, 8};
  // The alignment of 32 is larger than that of the sections with bytes, and the addresses 0x1010
  // and 0x1018 are not multiples of it. If an empty section counted towards a segment, the
  // expected alignment of 8 below would come out as 32.
  const auto empty = [](const char* name, std::uint32_t type, std::uint64_t address) {
    return ExecutableSection{.name = name,
                             .type = type,
                             .flags = SHF_ALLOC | SHF_WRITE,
                             .address = address,
                             .load_address = address,
                             .alignment = 32,
                             .size = 0,
                             .bytes = {}};
  };
  Executable executable;
  executable.machine = EM_386;
  executable.entry = 0x1000;
  executable.sections = {
      {.name = ".text",
       .type = SHT_PROGBITS,
       .flags = SHF_ALLOC | SHF_EXECINSTR,
       .address = 0x1000,
       .load_address = 0x1000,
       .alignment = 4,
       .size = 16,
       .bytes = code},
      empty(".empty", SHT_PROGBITS, 0x1010),
      {.name = ".rodata",
       .type = SHT_PROGBITS,
       .flags = SHF_ALLOC,
       .address = 0x1010,
       .load_address = 0x1010,
       .alignment = 8,
       .size = 8,
       .bytes = data},
      empty(".tail", SHT_NOBITS, 0x1018),
      empty(".lonely", SHT_NOBITS, 0x3000),
  };
  const auto written = qorm_elf::write_executable(executable);
  ASSERT_TRUE(written) << qorm_elf::message(written.error());
  const std::filesystem::path path = save(*written, "empty.elf");
  const auto shown = run("readelf -hlSsW '" + path.string() + "'");
  const Shown parsed = parse(shown.output);
  // .text and .rodata share one segment although .empty lies between them, and .lonely at 0x3000
  // gets none of its own.
  ASSERT_EQ(parsed.segments.size(), 1U) << shown.output;
  const Shown::Segment& segment = parsed.segments[0];
  EXPECT_EQ(segment.vaddr, 0x1000U);
  // 16 bytes of .text and 8 of .rodata, with no padding because 0x1010 is already a multiple of 8.
  EXPECT_EQ(segment.file_size, 0x18U);
  EXPECT_EQ(segment.alignment, 8U);
  ASSERT_EQ(parsed.sections.size(), 9U) << shown.output;
  EXPECT_EQ(parsed.sections[2].address, 0x1010U);
  EXPECT_EQ(parsed.sections[2].offset, segment.offset + 0x10) << shown.output;
  // .tail lies exactly at the segment's end, 0x1018, and that end still counts as in range, so its
  // offset follows from its address like that of .empty.
  EXPECT_EQ(parsed.sections[4].offset, segment.offset + 0x18) << shown.output;
  EXPECT_EQ(parsed.sections[5].address, 0x3000U);
  // Skipped only from here on, so the checks against readelf have already run on a machine without
  // elfutils.
  if (!installed("eu-elflint")) GTEST_SKIP() << "eu-elflint (elfutils) is not installed";
  const auto lint = run("eu-elflint --gnu-ld --quiet '" + path.string() + "'");
  EXPECT_EQ(lint.output, "");
}

// One change to a valid ELF32 executable (a .text section and a symbol in it) and its refusal.
struct Refusal {
  const char* what;
  void (*spoil)(Executable&);
  std::optional<std::string> message;  // none: written
};

TEST(ExecutableRefusals, NameWhatCannotBeWritten) {
  static const Bytes code(8, 0);
  // The limits are tested from both sides. SHN_LORESERVE is 65280, and the null section and three
  // tables take 4, which leaves 65276. An ELF32 section of 8 bytes at 0xFFFF'FFF8 ends exactly at
  // 2^32 and is written; one byte higher it no longer fits.
  const std::vector<Refusal> cases = {
      {"short bytes", [](Executable& e) { e.sections[0].size = 12; },
       "section .text: 8 bytes for a size of 12"},
      {"bytes of SHT_NOBITS", [](Executable& e) { e.sections[0].type = SHT_NOBITS; },
       "section .text: bytes given for SHT_NOBITS"},
      {"alignment", [](Executable& e) { e.sections[0].alignment = 12; },
       "section .text: alignment 12 is not a power of two"},
      {"symbol's section", [](Executable& e) { e.symbols[0].section = 1; },
       "symbol start: section index 1 out of range"},
      {"symbol's binding", [](Executable& e) { e.symbols[0].binding = 16; },
       "symbol start: binding or type out of range"},
      {"too many sections",
       [](Executable& e) { e.sections.resize(SHN_LORESERVE - 3, e.sections[0]); },
       "too many sections: 65277 (at most 65276)"},
      {"as many sections as fit",
       [](Executable& e) { e.sections.resize(SHN_LORESERVE - 4, e.sections[0]); }, std::nullopt},
      {"ELF32 section end", [](Executable& e) { e.sections[0].address = 0xFFFF'FFF9; },
       "section .text does not fit ELF32"},
      {"ELF32 section at the top",
       [](Executable& e) { e.sections[0].address = e.sections[0].load_address = 0xFFFF'FFF8; },
       std::nullopt},
      {"ELF32 load address", [](Executable& e) { e.sections[0].load_address = 1ULL << 32; },
       "section .text does not fit ELF32"},
      {"ELF32 entry", [](Executable& e) { e.entry = 1ULL << 32; },
       "entry 0x100000000 does not fit ELF32"},
      {"ELF32 symbol value", [](Executable& e) { e.symbols[0].value = 1ULL << 32; },
       "symbol start does not fit ELF32"},
      {"ELF64 wrap",
       [](Executable& e) {
         e.is64 = true;
         // The section has 8 bytes, so its end would wrap around to address 3.
         e.sections[0].address = UINT64_MAX - 4;
       },
       "section .text wraps past the end of the address space"},
      {"ELF64 top",
       [](Executable& e) {
         e.is64 = true;
         // Here the end is UINT64_MAX itself, which does not wrap. The entry and the symbol sit on
         // that end, one past the last byte, and are accepted.
         e.sections[0].address = e.sections[0].load_address = UINT64_MAX - 8;
         e.entry = e.symbols[0].value = UINT64_MAX;
       },
       std::nullopt},
      {"padding",
       [](Executable& e) {
         e.is64 = true;
         e.sections[0].alignment = 1ULL << 40;
         // The file offset must match the address modulo 2^40, and the address leaves 2^40 - 8.
         // That would put nearly 1 TiB of padding before 8 bytes.
         e.sections[0].address = e.sections[0].load_address = (1ULL << 41) - 8;
       },
       "alignment padding beyond 1 GiB"},
      {"padding inside a segment",
       [](Executable& e) {
         e.is64 = true;
         ExecutableSection far = e.sections[0];
         far.name = ".far";
         far.alignment = 1ULL << 31;
         // From the end of .text at 0x1008, 2^31 is the next multiple of the alignment, so the gap
         // is padding within one segment and not a break between two. It comes to nearly 2 GiB,
         // above the limit.
         far.address = far.load_address = 1ULL << 31;
         e.sections.push_back(far);
       },
       "alignment padding beyond 1 GiB"},
  };
  for (const Refusal& refusal : cases) {
    SCOPED_TRACE(refusal.what);
    Executable executable;
    executable.machine = machine;
    executable.entry = 0x1000;
    executable.sections = {{.name = ".text",
                            .type = SHT_PROGBITS,
                            .flags = SHF_ALLOC | SHF_EXECINSTR,
                            .address = 0x1000,
                            .load_address = 0x1000,
                            .alignment = 4,
                            .size = code.size(),
                            .bytes = code}};
    executable.symbols = {
        {.name = "start", .value = 0x1000, .binding = STB_GLOBAL, .type = STT_FUNC, .section = 0}};
    // Applied to an executable built afresh in each round, so no change carries over into the next
    // case.
    refusal.spoil(executable);
    const auto written = qorm_elf::write_executable(executable);
    if (!refusal.message) {
      EXPECT_TRUE(written) << qorm_elf::message(written.error());
      continue;
    }
    ASSERT_FALSE(written);
    // The error is a variant, so the refusal must be of the Tool kind as well as carry the
    // expected text.
    ASSERT_TRUE(std::holds_alternative<qorm_elf::Tool>(written.error()));
    EXPECT_EQ(qorm_elf::message(written.error()), *refusal.message);
  }
}

// The file as pieces: each section's bytes where they lie (never a copy), the pieces in order,
// disjoint and inside the file.
TEST(ExecutablePieces, AreTheSectionsOwnBytesInOrder) {
  for (std::uint64_t seed = 0; seed < samples; ++seed) {
    const bool is64 = seed % 2 == 1;
    SCOPED_TRACE("seed " + std::to_string(seed) + (is64 ? ", ELF64" : ", ELF32"));
    const Sample sample = random_sample(seed, is64);
    // The pieces point into the sample's own buffers, so the sample must live as long as they are
    // read.
    const auto file = qorm_elf::executable_file(sample.executable);
    ASSERT_TRUE(file) << qorm_elf::message(file.error());
    std::uint64_t end = 0;
    for (const qorm_elf::FilePiece& piece : file->pieces) {
      // A gap before a piece is allowed, an overlap or a step back is not: each piece must start
      // at or after the end of the one before.
      EXPECT_LE(end, piece.offset);
      end = piece.offset + piece.bytes.size();
    }
    EXPECT_LE(end, file->size);
    for (const ExecutableSection& section : sample.executable.sections) {
      if (section.bytes.empty()) continue;
      EXPECT_EQ(std::ranges::count_if(file->pieces,
                                      [&](const qorm_elf::FilePiece& piece) {
                                        // Compares addresses and sizes rather than contents,
                                        // because a copy would hold equal bytes and go unnoticed.
                                        // Just one piece must match, so a section is neither left
                                        // out nor written twice.
                                        return piece.bytes.data() == section.bytes.data() &&
                                               piece.bytes.size() == section.bytes.size();
                                      }),
                1)
          << section.name;
    }
  }
}

}  // namespace
