// The writers of flat binaries, Intel HEX and S-records held against GNU objcopy: layouts of
// sections at chosen load addresses are assembled and linked by GNU as and ld into an
// executable, objcopy writes each format from it, and our writers, fed the same sections, must
// write the same bytes. srec_cat (srecord) reads our HEX and S-records back to the binary.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <random>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "qorm_elf/image.hpp"
#include "support/external_tools.hpp"

namespace {

namespace fs = std::filesystem;

// One section of a layout, which takes two paths: write_sources turns it into assembly and a
// linker script line for GNU as and ld, and chunks_of turns it into a LoadChunk for our writers.
// Empty `bytes` marks a section without file contents, and only then does nobits_size count.
struct Section {
  std::uint64_t load_address = 0;
  std::uint64_t address = 0;  // VMA
  std::vector<std::uint8_t> bytes = {};
  std::uint64_t nobits_size = 0;  // for a section without bytes in the file
};

// The position of a section in `sections` picks its name from section_names, both in the sources
// and in the chunks, so a layout holds at most six sections. Their order is the order in the
// linker script and need not follow the addresses.
struct Layout {
  std::vector<Section> sections;
  // Becomes the value of _start in the linker script and the entry argument of our HEX and
  // S-record writers; it need not lie inside a section.
  std::uint64_t entry = 0;
  std::uint8_t gap_fill = 0;
  std::optional<std::uint64_t> pad_to = std::nullopt;
};

// Lower-case digits after "0x", without leading zeros. The same text goes into the linker script,
// the shell command and the error messages expected below, so changing its form changes what the
// message checks look for.
std::string hex(std::uint64_t value) {
  std::ostringstream text;
  text << "0x" << std::hex << value;
  return text.str();
}

constexpr std::array<std::string_view, 6> section_names{".s0", ".s1", ".s2", ".s3", ".s4", ".s5"};

// Carries the bytes over unchanged, line ends included, so the comparisons with objcopy's text see
// each CR and LF.
std::string read_text(const fs::path& path) {
  const std::vector<unsigned char> bytes = external_tools::read_file(path);
  return {bytes.begin(), bytes.end()};
}

// Sections without bytes become chunks too, with empty `bytes`. A chunk views the section's bytes
// and doesn't own them, so the layout must outlive the result.
std::vector<qorm_elf::LoadChunk> chunks_of(const Layout& layout) {
  std::vector<qorm_elf::LoadChunk> chunks;
  chunks.reserve(layout.sections.size());
  for (const Section& section : layout.sections) {
    // chunks.size() is read before the push, so it is the index of the current section: the third
    // section is given ".s2", the name that write_sources gives it.
    chunks.push_back({.name = section_names.at(chunks.size()),
                      .load_address = section.load_address,
                      .bytes = section.bytes});
  }
  return chunks;
}

// The sections in the order of the linker script, which is not load-address order.
void write_sources(const Layout& layout, const fs::path& directory) {
  // Both streams are flushed and closed when the function returns, which has to happen before the
  // shell command reads the files.
  std::ofstream assembly{directory / "image.s"};
  std::ofstream script{directory / "image.ld"};
  // The script sets _start as a plain address, so the assembly defines no symbol and any entry
  // value can be tried.
  script << "ENTRY(_start)\nSECTIONS {\n  _start = " << hex(layout.entry) << ";\n";
  for (std::size_t i = 0; i < layout.sections.size(); ++i) {
    const Section& section = layout.sections[i];
    const std::string_view name = section_names.at(i);
    // In a @nobits section .zero reserves the size without putting bytes in the file, so objcopy
    // has nothing to write for it.
    if (section.bytes.empty()) {
      assembly << ".section " << name << ",\"aw\",@nobits\n.zero " << section.nobits_size << "\n";
    } else {
      assembly << ".section " << name << ",\"a\"\n";
      // At most 32 values go on one .byte line: a section of 40 bytes gives one line of 32 values
      // and one of 8.
      for (std::size_t at = 0; at < section.bytes.size(); at += 32) {
        assembly << ".byte ";
        for (std::size_t j = at; j < std::min(at + 32, section.bytes.size()); ++j) {
          // Streaming a std::uint8_t would print a character; the conversion to unsigned prints
          // the number that the assembler needs.
          assembly << (j == at ? "" : ",") << unsigned{section.bytes[j]};
        }
        assembly << "\n";
      }
    }
    // The first address is where the section runs, the one in AT() where it is loaded. Our chunks
    // carry only the load address, so the comparison holds only if objcopy goes by that one.
    script << "  " << name << " " << hex(section.address) << " : AT(" << hex(section.load_address)
           << ") { *(" << name << ") }\n";
  }
  // Notes that the assembler adds by itself would otherwise be placed in the executable and bring
  // bytes that our chunks don't have.
  script << "  /DISCARD/ : { *(.note.*) }\n}\n";
}

// The member initializers look for the tools when the object is made. as, ld and objcopy are
// needed together; without them the tests that compare with objcopy are skipped.
struct Binutils {
  bool present = external_tools::installed("as") && external_tools::installed("ld") &&
                 external_tools::installed("objcopy");
  // Optional: without it only the read-back is left out, and the comparison with objcopy still
  // runs.
  bool srec_cat = external_tools::installed("srec_cat");
};

// The function-local static makes the search for the tools happen once, on the first call.
const Binutils& binutils() {
  static const Binutils tools;
  return tools;
}

// The sections with bytes that start lowest and that reach furthest, by index.
struct LoadedSpan {
  std::size_t lowest = 0, furthest = 0;
  // Both are addresses of bytes, so `last` is inclusive: 16 bytes at 0x100 give first 0x100 and
  // last 0x10f.
  std::uint64_t first = 0, last = 0;
};

// Gives nullopt if no section has bytes, which callers must check before using an address.
// Sections without bytes are passed over, since they add nothing to a flat binary.
std::optional<LoadedSpan> loaded_span(const Layout& layout) {
  std::optional<LoadedSpan> span;
  for (std::size_t i = 0; i < layout.sections.size(); ++i) {
    const Section& section = layout.sections[i];
    if (section.bytes.empty()) continue;
    const std::uint64_t last = section.load_address + section.bytes.size() - 1;
    // The first section with bytes starts the span as both its lowest and its furthest section;
    // the two comparisons below then only have to widen it.
    if (!span) span.emplace(LoadedSpan{i, i, section.load_address, last});
    // The comma joins both assignments into the one statement under the `if`, so index and address
    // change together.
    if (section.load_address < span->first) span->lowest = i, span->first = section.load_address;
    if (last > span->last) span->furthest = i, span->last = last;
  }
  return span;
}

// 1048576 bytes, the number spelled out in the refusal that compare_with_objcopy expects. It also
// keeps objcopy from writing huge files for layouts spread over the address space.
constexpr std::uint64_t binary_limit = std::uint64_t{1} << 20;

// Totals over all layouts of a test, passed by reference through each comparison. The tests check
// `hex` at the end to see that every layout got as far as being compared.
struct Compared {
  int hex = 0, srec = 0, binary = 0, read_back = 0, too_large = 0;
  // Layouts whose HEX holds each record type (index) and whose S-records use S1, S2, S3.
  std::array<int, 6> hex_records{};
  std::array<int, 3> srec_widths{};

  // Counts layouts, not records: for each type the search stops at the first line that has it.
  void count(std::string_view ihex, std::string_view srec) {
    for (std::size_t type = 0; type < hex_records.size(); ++type) {
      // Builds the two type digits as they stand in the record, such as "04" for type 4.
      const std::array<char, 2> digits{'0', static_cast<char>('0' + type)};
      const std::string_view field{digits.data(), digits.size()};
      // Each step goes to the character after the next newline. The text must end in a newline:
      // the last find then gives size - 1, and `line` becomes size and ends the loop. Without it,
      // find would give npos and the search would start over at 0.
      for (std::size_t line = 0; line < ihex.size(); line = ihex.find('\n', line) + 1) {
        // A record starts with a colon, two count digits and four address digits, so its type is
        // at offset 7: in ":00000001FF" that is "01".
        if (ihex.substr(line + 7, 2) == field) {
          ++hex_records[type];
          break;
        }
      }
    }
    // The text starts with the S0 header, so the first "\r\nS" opens the second record, and its
    // type digit is three characters after the match. An end record there, such as S9, means no
    // data and isn't counted; S1 to S3 go to index 0 to 2.
    const std::size_t data = srec.find("\r\nS");
    if (data != std::string_view::npos && srec[data + 3] >= '1' && srec[data + 3] <= '3') {
      ++srec_widths[srec[data + 3] - '1'];
    }
  }
};

// Binary mode keeps the CR LF line ends as they are. The temporary stream is closed at the end of
// the statement, so the file is complete when srec_cat opens it.
void write_file(const fs::path& path, std::string_view text) {
  std::ofstream{path, std::ios::binary} << text;
}

// Links the layout, has objcopy write every format and srec_cat read ours back, in one shell,
// and compares.
void compare_with_objcopy(const Layout& layout, Compared& compared) {
  const external_tools::TemporaryDirectory directory;
  ASSERT_FALSE(directory.path().empty());
  const fs::path& at = directory.path();
  auto file = [&at](const char* name) { return (at / name).string(); };
  write_sources(layout, at);
  // objcopy writes the output file's name, as given, into the S0 record.
  const std::string srec_name = file("objcopy.srec");

  const std::vector<qorm_elf::LoadChunk> chunks = chunks_of(layout);
  const auto ours_hex = qorm_elf::write_ihex(chunks, layout.entry);
  ASSERT_TRUE(ours_hex) << qorm_elf::to_string(ours_hex.error());
  const auto ours_srec = qorm_elf::write_srec(chunks, srec_name, layout.entry);
  ASSERT_TRUE(ours_srec) << qorm_elf::to_string(ours_srec.error());
  // Not asserted here, unlike the two texts: for a layout over the limit an error is the right
  // answer, and which one to expect is known only once too_large is worked out.
  const auto binary = qorm_elf::write_binary(
      chunks, {.gap_fill = layout.gap_fill, .pad_to = layout.pad_to, .size_limit = binary_limit});

  const std::string elf = file("image.elf");
  // All commands are joined with &&, so the first tool that fails ends the chain and the one
  // status checked after the run covers them all.
  std::string command = "as --64 -o " + file("image.o") + " " + file("image.s") +
                        " && ld --no-warn-rwx-segments -T " + file("image.ld") + " -o " + elf +
                        " " + file("image.o") + " && objcopy -O ihex " + elf + " " +
                        file("objcopy.hex") + " && objcopy -O srec " + elf + " " + srec_name;
  const auto span = loaded_span(layout);
  // The size runs from the lowest byte to the end of the data or to the pad address, whichever is
  // higher. With bytes at 0x0 and a last byte at 0x2000000f it is 0x20000010, over the limit.
  // Without loaded bytes nothing is too large, and span isn't dereferenced.
  const bool too_large =
      span && std::max(span->last + 1, layout.pad_to.value_or(0)) - span->first > binary_limit;
  if (!too_large) {
    command += " && objcopy -O binary --gap-fill " + hex(layout.gap_fill);
    if (layout.pad_to) command += " --pad-to " + hex(*layout.pad_to);
    command += " " + elf + " " + file("objcopy.bin");
  }
  // The read-back needs a lowest address to subtract and a file of bounded size, so layouts
  // without bytes and those over the limit are left out.
  const bool read_back = binutils().srec_cat && span && !too_large;
  if (read_back) {
    write_file(at / "ours.hex", *ours_hex);
    write_file(at / "ours.srec", *ours_srec);
    // A raw binary starts at its lowest byte, while HEX and S-records carry full addresses.
    // Subtracting span->first moves that byte to offset 0; otherwise srec_cat would fill the file
    // from address 0 up.
    const std::string offset = " -offset -" + hex(span->first) + " -o ";
    command += " && srec_cat " + file("ours.hex") + " -Intel" + offset + file("hex.bin") +
               " -Binary && srec_cat " + file("ours.srec") + " -Motorola" + offset +
               file("srec.bin") + " -Binary";
  }
  const auto ran = external_tools::run(command);
  // An ASSERT returns from this function only. The callers notice through HasFailure or through
  // the count of compared layouts, which then stays short.
  ASSERT_EQ(ran.status, 0) << command << "\n" << ran.output;

  EXPECT_EQ(*ours_hex, read_text(file("objcopy.hex")));
  EXPECT_EQ(*ours_srec, read_text(srec_name));
  ++compared.hex;
  ++compared.srec;
  compared.count(*ours_hex, *ours_srec);
  if (too_large) {
    // Refused, naming the lowest section and the one reaching furthest (or the padding).
    ASSERT_FALSE(binary);
    // A set pad address is named as the end instead of the furthest section. That fits random
    // layouts, whose pad address is never below the end of the data.
    const std::string reach = layout.pad_to
                                  ? "padded to " + hex(*layout.pad_to)
                                  : "to section " + std::string{chunks[span->furthest].name} + " (";
    const std::string message = qorm_elf::message(binary.error());
    EXPECT_TRUE(message.starts_with("binary of ")) << message;
    EXPECT_NE(message.find(" bytes from section " + std::string{chunks[span->lowest].name} + " (" +
                           hex(span->first) + ") " + reach),
              std::string::npos)
        << message;
    EXPECT_TRUE(message.ends_with(
        " is larger than the limit of 1048576 bytes: write Intel HEX, S-records or ELF instead"))
        << message;
    ++compared.too_large;
  } else {
    ASSERT_TRUE(binary) << qorm_elf::to_string(binary.error());
    EXPECT_EQ(*binary, external_tools::read_file(file("objcopy.bin")));
    ++compared.binary;
  }
  if (read_back) {
    // srec_cat leaves gaps as zeros and writes up to the last byte: our binary without padding.
    const auto plain = qorm_elf::write_binary(chunks);
    ASSERT_TRUE(plain);
    EXPECT_EQ(external_tools::read_file(file("hex.bin")), *plain);
    EXPECT_EQ(external_tools::read_file(file("srec.bin")), *plain);
    ++compared.read_back;
  }
}

// Addresses where the formats change their records, and a random one.
constexpr std::array<std::uint64_t, 8> anchors{0x0,       0x1'0000,   0x2'0000,    0xF'0000,
                                               0x10'0000, 0x100'0000, 0xFFFF'F000, 0x8000'0000};

// Sections are placed in ascending order first, which rules out overlaps, and shuffled at the end.
// A layout that runs past the 32-bit addresses is thrown away and drawn again, so the function
// returns only layouts that HEX and S-records can hold.
Layout random_layout(std::mt19937_64& random) {
  // Both bounds are inclusive, hence the size() - 1 wherever it picks an index.
  auto uniform = [&random](std::uint64_t low, std::uint64_t high) {
    return std::uniform_int_distribution<std::uint64_t>{low, high}(random);
  };
  for (;;) {
    Layout layout;
    const std::size_t count = uniform(1, 6);
    // Sections near one boundary, so that the binary stays small, or spread over the space.
    const bool clustered = uniform(0, 2) != 0;
    // Drawn even for a spread layout, where it goes unused. Two layouts in three are clustered,
    // with all sections starting from this one anchor.
    const std::uint64_t cluster = anchors[uniform(0, std::size(anchors) - 1)];
    std::vector<std::uint64_t> starts;
    for (std::size_t i = 0; i < count; ++i) {
      std::uint64_t anchor = cluster;
      if (!clustered) {
        // One spread section in four starts at a random address. Its upper bound of 0xB000'0000
        // stays well below the block at 0xC000'0000 that the run addresses use further down.
        anchor = uniform(0, 3) == 0 ? uniform(0x100'0000, 0xB000'0000)
                                    : anchors.at(uniform(0, anchors.size() - 1));
      }
      const std::uint64_t jitter = uniform(0, 0x80);
      // Moves the start up to 128 bytes to either side, so that sections end before, at or across
      // the boundary: 0x1'0000 with jitter 0x10 gives 0xFFF0 or 0x1'0010. The first test keeps
      // anchor 0 from wrapping below zero.
      starts.push_back(anchor >= jitter && uniform(0, 1) == 0 ? anchor - jitter : anchor + jitter);
    }
    // The placement below only moves upwards through next_free, so the starts have to ascend.
    std::ranges::sort(starts);
    std::uint64_t next_free = 0;
    bool fits = true;
    for (std::size_t i = 0; i < count; ++i) {
      Section section;
      // Never 0, so a section that gets bytes can't be mistaken for one without. One in five is
      // longer than 32 bytes for certain and needs several lines of assembly.
      const std::uint64_t size = uniform(0, 4) == 0 ? uniform(33, 300) : uniform(1, 40);
      if (uniform(0, 4) == 0) {
        section.nobits_size = size;
      } else {
        section.bytes.resize(size);
        for (std::uint8_t& byte : section.bytes) byte = static_cast<std::uint8_t>(uniform(0, 255));
      }
      // The wanted start, or the end of the previous section if that is higher, with no gap half
      // of the time. If a section of 0x20 bytes is at 0x100 and the next wants 0x108, it goes to
      // 0x120 or up to 24 bytes further.
      section.load_address =
          std::max(starts[i], next_free + (uniform(0, 1) == 0 ? 0 : uniform(1, 24)));
      next_free = section.load_address + size;
      // next_free is one past the last byte, so exactly 2^32 still fits: that section's last byte
      // is at 0xFFFFFFFF.
      if (next_free > 0x1'0000'0000) fits = false;
      layout.sections.push_back(std::move(section));
    }
    if (!fits) continue;
    // Run addresses: the load address, or one after another in a RAM block of their own.
    std::uint64_t ram = 0xC000'0000;
    for (Section& section : layout.sections) {
      if (uniform(0, 1) == 0) {
        section.address = section.load_address;
      } else {
        // Run addresses in the block follow each other with 8 spare bytes, so they never overlap.
        // One of the two sizes is zero, and max picks the one that counts.
        section.address = ram;
        ram += std::max<std::uint64_t>(section.bytes.size(), section.nobits_size) + 8;
      }
    }
    // The script lists the sections in another order than their addresses.
    std::ranges::shuffle(layout.sections, random);
    // Entries on both sides of 0xF'FFFF, the last 20-bit address, as well as zero and values of 16
    // and 32 bits. The whole array is drawn each time, though only one entry is used.
    const std::array<std::uint64_t, 6> entries{
        0,        uniform(1, 0xFFFF), uniform(0x1'0000, 0xF'FFFF),
        0xF'FFFF, 0x10'0000,          uniform(0x10'0000, 0xFFFF'FFFF)};
    layout.entry = entries.at(uniform(0, entries.size() - 1));
    const std::array<std::uint8_t, 3> fills{0, 0xFF, static_cast<std::uint8_t>(uniform(0, 255))};
    layout.gap_fill = fills.at(uniform(0, 2));
    // The pad address is at least one past the last byte, because write_binary refuses a lower
    // one. A draw of 0 asks for padding that adds nothing. A layout without bytes gets no padding.
    if (const auto span = loaded_span(layout); span && uniform(0, 2) == 0) {
      layout.pad_to = span->last + 1 + uniform(0, 100);
    }
    return layout;
  }
}

TEST(ImageFormats, RandomLayoutsAgreeWithObjcopy) {
  if (!binutils().present) GTEST_SKIP() << "GNU as, ld or objcopy (binutils) is not installed";
  // A fixed seed, so a failing layout can be found again by its number in the trace.
  std::mt19937_64 random{0x1A4E'2025};
  Compared compared;
  constexpr int layouts = 60;
  // Stops at the first layout that fails, so the output shows one problem and not a repetition of
  // it.
  for (int i = 0; i < layouts && !HasFatalFailure() && !HasFailure(); ++i) {
    const Layout layout = random_layout(random);
    SCOPED_TRACE("layout " + std::to_string(i));
    compare_with_objcopy(layout, compared);
  }
  std::cout << "compared with objcopy: " << compared.hex << " HEX, " << compared.srec
            << " S-record, " << compared.binary << " binary (" << compared.too_large
            << " too large for a binary, refused); read back by srec_cat: " << compared.read_back
            << (binutils().srec_cat ? "" : " (srec_cat is not installed)")
            << "\nlayouts with HEX records of type 00-05:";
  for (const int layouts_with : compared.hex_records) std::cout << " " << layouts_with;
  std::cout << "; with S1, S2, S3 data:";
  for (const int layouts_with : compared.srec_widths) std::cout << " " << layouts_with;
  std::cout << "\n";
  // Fails if the loop ended early or a comparison returned before counting its layout. The other
  // totals are only printed.
  EXPECT_EQ(compared.hex, layouts);
}

// Byte i is 7i + 1 modulo 256: 1, 8, 15 and so on. As 7 is odd, no value repeats within 256 bytes,
// so a byte written at the wrong place shows up. Load and run address are the same.
Section bytes_at(std::uint64_t load_address, std::size_t size) {
  Section section{.load_address = load_address, .address = load_address};
  for (std::size_t i = 0; i < size; ++i)
    section.bytes.push_back(static_cast<std::uint8_t>((i * 7) + 1));
  return section;
}

// Layouts at the edges where the records change, held against objcopy as the random ones are.
TEST(ImageFormats, EdgeLayoutsAgreeWithObjcopy) {
  if (!binutils().present) GTEST_SKIP() << "GNU as, ld or objcopy (binutils) is not installed";
  struct Case {
    const char* what;
    Layout layout;
  };
  // The sizes are chosen from the last byte: 0x20 bytes at 0xFFE0 end at 0xFFFF, just below the
  // boundary, while 0x20 bytes at 0xFFF8 cross it after eight. Likewise 0x10 bytes at 0xFFF0 end
  // at 0xFFFF, and moving them up by one puts the last byte at 0x10000, where the S-records go
  // from S1 to S2.
  const std::vector<Case> cases{
      {"only a section without bytes",
       {.sections = {{.load_address = 0x100, .address = 0x100, .nobits_size = 16}},
        .entry = 0x100}},
      {"a chunk ending exactly at 0x10000", {.sections = {bytes_at(0xFFE0, 0x20)}}},
      {"a chunk crossing 0x10000 mid-record", {.sections = {bytes_at(0xFFF8, 0x20)}}},
      {"a chunk starting at 0xFFFF0", {.sections = {bytes_at(0xF'FFF0, 0x30)}, .entry = 0x1234}},
      {"a chunk spanning 1 MiB", {.sections = {bytes_at(0xF'FFE7, 0x40)}, .entry = 0xF'FFFF}},
      {"a segment base reset before a linear one",
       {.sections = {bytes_at(0x2'0000, 4), bytes_at(0x10'0000, 4)}, .entry = 0x10'0000}},
      {"entry exactly 0xFFFFF", {.sections = {bytes_at(0x10, 1)}, .entry = 0xF'FFFF}},
      {"entry exactly 0x100000", {.sections = {bytes_at(0x10, 1)}, .entry = 0x10'0000}},
      {"last byte at 0xFFFF: S1", {.sections = {bytes_at(0xFFF0, 0x10)}, .entry = 0x1'2345}},
      {"last byte at 0x10000: S2", {.sections = {bytes_at(0xFFF1, 0x10)}, .entry = 0x123'4567}},
      {"last byte at 0xFFFFFF: S2", {.sections = {bytes_at(0xFF'FFF0, 0x10)}}},
      {"last byte at 0x1000000: S3", {.sections = {bytes_at(0xFF'FFF1, 0x10)}, .entry = 7}},
      {"last byte at 0xFFFFFFFF",
       {.sections = {bytes_at(0xFFFF'FFE0, 0x20)}, .entry = 0xFFFF'FFFF}},
  };
  Compared compared;
  // Goes on after a failure, unlike the random test, as each edge stands for a rule of its own.
  for (const Case& edge : cases) {
    SCOPED_TRACE(edge.what);
    compare_with_objcopy(edge.layout, compared);
  }
  EXPECT_EQ(compared.hex, static_cast<int>(cases.size()));
}

// What our writers write without a tool to compare with: the records that matter, spelled out.
TEST(ImageFormats, EmptyInputWritesTheHeaderAndEndRecordsOnly) {
  const auto ihex = qorm_elf::write_ihex({}, std::nullopt);
  ASSERT_TRUE(ihex);
  // Count 00, address 0000 and type 01 add up to 1, and the checksum is the two's complement of
  // that, FF.
  EXPECT_EQ(*ihex, ":00000001FF\r\n");
  const auto srec = qorm_elf::write_srec({}, "a", std::nullopt);
  ASSERT_TRUE(srec);
  // S0 counts 4 bytes: two of address, the one of "a" (0x61) and the checksum. 04 + 61 is 65,
  // whose complement is 9A. Without an entry the S9 record holds address 0: 03 gives FC.
  EXPECT_EQ(*srec, "S0040000619A\r\nS9030000FC\r\n");
  const auto binary = qorm_elf::write_binary({});
  ASSERT_TRUE(binary);
  EXPECT_TRUE(binary->empty());
}

TEST(ImageFormats, RefusalsNameWhatCannotBeWritten) {
  // The chunks in the table only view these bytes, so the vector has to live until the last case
  // has run.
  const std::vector<std::uint8_t> bytes(16, 0xAB);
  const std::span<const std::uint8_t> all{bytes};
  using Chunks = std::vector<qorm_elf::LoadChunk>;
  struct Case {
    const char* what;
    // The three writers return different types on success. Wrapping each call to drop its value
    // gives them one signature, so that one table and one loop serve them all.
    std::function<std::expected<void, qorm_elf::ElfError>()> write;
    std::string message;
  };
  auto hex_of = [](const Chunks& chunks, std::optional<std::uint64_t> entry) {
    // Captures copies, because the chunk lists written in the table are temporaries that are gone
    // when the loop calls the function.
    return [chunks, entry]() -> std::expected<void, qorm_elf::ElfError> {
      auto text = qorm_elf::write_ihex(chunks, entry);
      if (!text) return std::unexpected(text.error());
      return {};
    };
  };
  auto srec_of = [](const Chunks& chunks, std::optional<std::uint64_t> entry) {
    return [chunks, entry]() -> std::expected<void, qorm_elf::ElfError> {
      auto text = qorm_elf::write_srec(chunks, "x", entry);
      if (!text) return std::unexpected(text.error());
      return {};
    };
  };
  auto binary_of = [](const Chunks& chunks, qorm_elf::BinaryOptions options) {
    return [chunks, options]() -> std::expected<void, qorm_elf::ElfError> {
      auto file = qorm_elf::write_binary(chunks, options);
      if (!file) return std::unexpected(file.error());
      return {};
    };
  };
  // The numbers follow from inclusive last bytes. 16 bytes at 0xFFFF'FFF1 end at 0x1'0000'0000,
  // one too far. From 0x0 to 0x2000000f is 536870928 bytes, and from 0x10 to pad address 0x1011 is
  // 4097. A section ending at 0x4f needs a pad address of at least 0x50. For overlaps the first
  // pair by address is named: .after also lies in .long, but .in comes first.
  const std::vector<Case> cases{
      {"HEX: a chunk past 2^32", hex_of({{".far", 0x1'0000'0000, all}}, std::nullopt),
       "section .far at 0x100000000 (16 bytes) ends past address 0xffffffff"},
      {"HEX: a chunk whose last byte is past 2^32 - 1",
       hex_of({{".top", 0xFFFF'FFF1, all}}, std::nullopt),
       "section .top at 0xfffffff1 (16 bytes) ends past address 0xffffffff"},
      {"HEX: an entry past 2^32 - 1", hex_of({}, 0x1'0000'0000),
       "entry address 0x100000000 lies past the 32-bit addresses of Intel HEX"},
      {"S-records: a chunk past 2^32", srec_of({{".far", 0x1'2345'0000, all}}, std::nullopt),
       "section .far at 0x123450000 (16 bytes) ends past address 0xffffffff"},
      {"S-records: an entry past 2^32 - 1", srec_of({}, 0x1'0000'0000),
       "entry address 0x100000000 lies past the 32-bit addresses of S-records"},
      {"binary: a chunk past the 64-bit space",
       binary_of({{".wrap", 0xFFFF'FFFF'FFFF'FFF8, all}}, {}),
       "section .wrap at 0xfffffffffffffff8 (16 bytes) ends past address 0xffffffffffffffff"},
      {"binary: overlap with the neighbour",
       binary_of({{".a", 0x100, all}, {".b", 0x10F, all}}, {}), "sections .a and .b overlap"},
      {"binary: a section inside another",
       binary_of({{".long", 0x100, all.first(16)},
                  {".in", 0x102, all.first(2)},
                  {".after", 0x10A, all.first(2)}},
                 {}),
       "sections .long and .in overlap"},
      {"binary: far apart",
       binary_of({{".vectors", 0x0, all}, {".text", 0x800, all}, {".data", 0x2000'0000, all}},
                 {.size_limit = 0x1000}),
       "binary of 536870928 bytes from section .vectors (0x0) to section .data (0x20000000, its "
       "last byte at 0x2000000f) is larger than the limit of 4096 bytes: write Intel HEX, "
       "S-records or ELF instead"},
      {"binary: one byte over the limit", binary_of({{".a", 0x0, all}}, {.size_limit = 15}),
       "binary of 16 bytes from section .a (0x0) to section .a (0x0, its last byte at 0xf) is "
       "larger than the limit of 15 bytes: write Intel HEX, S-records or ELF instead"},
      {"binary: padded over the limit, the limit named",
       binary_of({{".a", 0x10, all}},
                 {.pad_to = 0x1011, .size_limit = 0x1000, .size_limit_name = "--max 4K"}),
       "binary of 4097 bytes from section .a (0x10) padded to 0x1011 is larger than --max 4K: "
       "write Intel HEX, S-records or ELF instead"},
      {"binary: every address",
       binary_of({{".a", 0x0, all}, {".z", 0xFFFF'FFFF'FFFF'FFF0, all}}, {.size_limit = 0x1000}),
       "binary of 2^64 bytes from section .a (0x0) to section .z (0xfffffffffffffff0, its last "
       "byte at 0xffffffffffffffff) is larger than the limit of 4096 bytes: write Intel HEX, "
       "S-records or ELF instead"},
      {"binary: pad address below the end",
       binary_of({{".a", 0x10, all}, {".b", 0x40, all}}, {.pad_to = 0x4F}),
       "pad address 0x4f is below the end of section .b (its last byte is at 0x4f)"},
  };
  for (const Case& refusal : cases) {
    SCOPED_TRACE(refusal.what);
    const auto result = refusal.write();
    ASSERT_FALSE(result);
    // Compares the whole error, so both its kind, Tool, and its exact text must match.
    EXPECT_EQ(result.error(), qorm_elf::ElfError{qorm_elf::Tool{refusal.message}});
  }
}

TEST(ImageFormats, BinaryLimitAndPaddingAtTheirEdgesAreWritten) {
  const std::vector<std::uint8_t> bytes(16, 0xAB);
  const std::vector<qorm_elf::LoadChunk> chunks{{".a", 0x10, bytes}, {".b", 0x30, bytes}};
  // The chunks run from 0x10 to 0x3F, which is 0x30 bytes: a binary exactly as large as the limit
  // is still written.
  const auto exact = qorm_elf::write_binary(chunks, {.gap_fill = 0xFF, .size_limit = 0x30});
  ASSERT_TRUE(exact) << qorm_elf::to_string(exact.error());
  ASSERT_EQ(exact->size(), 0x30U);
  // Offsets count from the lowest address, 0x10. Offset 0x10 is therefore address 0x20, the first
  // byte of the gap, and offset 0x20 is address 0x30, where .b starts.
  EXPECT_EQ((*exact)[0x10], 0xFF);
  EXPECT_EQ((*exact)[0x20], 0xAB);
  // The last byte is at 0x3F, so 0x40 is the lowest pad address allowed and adds no byte.
  const auto padded_to_end = qorm_elf::write_binary(chunks, {.pad_to = 0x40});
  ASSERT_TRUE(padded_to_end);
  EXPECT_EQ(*padded_to_end, *qorm_elf::write_binary(chunks));
}

// A binary as pieces: the chunks' own bytes at their distance from the lowest, in load order
// whatever order they came in, and the gap fill everywhere else up to --pad-to.
TEST(BinaryPieces, AreTheChunksOwnBytesWithTheFillBetween) {
  const std::array<std::uint8_t, 3> high{1, 2, 3};
  const std::array<std::uint8_t, 4> low{4, 5, 6, 7};
  const std::array<qorm_elf::LoadChunk, 2> chunks{
      {{.name = ".data", .load_address = 0x110, .bytes = high},
       {.name = ".text", .load_address = 0x100, .bytes = low}}};
  // From 0x100, the lowest chunk, to the pad address 0x120 is 0x20 bytes, though the data ends at
  // 0x112.
  const auto file = qorm_elf::binary_file(chunks, {.gap_fill = 0xFF, .pad_to = 0x120});
  ASSERT_TRUE(file) << qorm_elf::message(file.error());
  EXPECT_EQ(file->size, 0x20U);
  EXPECT_EQ(file->fill, 0xFF);
  ASSERT_EQ(file->pieces.size(), 2U);
  EXPECT_EQ(file->pieces[0].offset, 0U);
  // Compares pointers, not contents: the pieces refer to the memory of the chunks, so that memory
  // must outlive the file description.
  EXPECT_EQ(file->pieces[0].bytes.data(), low.data());
  EXPECT_EQ(file->pieces[1].offset, 0x10U);
  EXPECT_EQ(file->pieces[1].bytes.data(), high.data());
  std::vector<std::uint8_t> expected(0x20, 0xFF);
  std::ranges::copy(low, expected.begin());
  std::ranges::copy(high, expected.begin() + 0x10);
  EXPECT_EQ(file->bytes(), expected);
}

}  // namespace
