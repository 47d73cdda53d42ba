// A linked image written as Intel HEX, S-records and a flat binary is what GNU objcopy makes of
// the same link written as an ELF executable: random links, flat and into two regions with the
// data loaded from flash, on both sides of 64 KiB, 1 MiB and 16 MiB and up to the top of 2^32.
#include <elf.h>
#include <gtest/gtest.h>

#include <iostream>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "qorm_elf/image.hpp"
#include "qorm_elf/link.hpp"
#include "support/elf_writer.hpp"
#include "support/external_tools.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;
namespace fs = std::filesystem;

// Links objects built in memory with qorm_elf::link, writes the result as an ELF executable and
// lets GNU tools judge it. In the first test one link goes two ways: through the library's own
// HEX, S-record and binary writers, and through the executable that objcopy converts, and the
// outputs must match. The second test relocates hand-made DWARF line programs and looks for the
// resulting addresses in readelf's output. Each test skips itself when its tool is not installed.
constexpr std::uint16_t zelkon_machine = 0x5A4B;
// The relocation type for an 8-byte address field. The line test switches to type 4 for ELF32,
// where the field has 4 bytes.
constexpr std::uint32_t doubleword = 5;

// `stem` and a number (not by operator+, which GCC 12 warns about here).
std::string numbered(std::string_view stem, std::size_t number) {
  std::string name(stem);
  name += std::to_string(number);
  return name;
}

Bytes random_bytes(std::mt19937_64& random, std::size_t size) {
  Bytes bytes(size);
  // Draws one number for each byte and keeps its low 8 bits, so the size also decides how far the
  // shared generator advances.
  for (std::uint8_t& byte : bytes) byte = static_cast<std::uint8_t>(random());
  return bytes;
}

// An object whose .text starts with the address of the next object's function, with read-only
// data, data and zeros of random sizes.
Bytes random_object(std::mt19937_64& random, elf_writer::Class elf_class, std::size_t index,
                    std::size_t objects) {
  // Gives 8 to most + 7, so size(200) is 8 to 207. The minimum of 8 leaves room in .text for the
  // address at offset 0 and for the function's stated size.
  const auto size = [&](std::size_t most) { return 8 + (random() % most); };
  // Gives an alignment of 1, 2, 4 or 8.
  const auto align = [&] { return std::uint64_t{1} << (random() % 4); };
  elf_writer::Object object;
  object.elf_class = elf_class;
  object.machine = zelkon_machine;
  // This must stay the first section: the symbol and the relocation below both call it section 1.
  // Braced initializers are evaluated in order, so the alignment is drawn before the bytes.
  object.sections.push_back({.name = numbered(".text.", index),
                             .flags = SHF_ALLOC | SHF_EXECINSTR,
                             .addralign = align(),
                             .bytes = random_bytes(random, size(200))});
  object.sections.push_back({.name = ".rodata",
                             .flags = SHF_ALLOC,
                             .addralign = align(),
                             .bytes = random_bytes(random, size(64))});
  object.sections.push_back({.name = ".data",
                             .flags = SHF_ALLOC | SHF_WRITE,
                             .addralign = align(),
                             .bytes = random_bytes(random, size(64))});
  // Has a size but no bytes in the object file, so it tests that zero-filled memory is treated
  // alike on both ways to the output.
  object.sections.push_back({.name = ".bss",
                             .type = SHT_NOBITS,
                             .flags = SHF_ALLOC | SHF_WRITE,
                             .addralign = align(),
                             .nobits_size = size(64)});
  // The references form a ring, so each one has a definition. With three objects, f2's object
  // refers to f0; with one, (0 + 1) % 1 is 0 and the object refers to its own function.
  object.symbols = {{.name = numbered("f", index),
                     .binding = STB_GLOBAL,
                     .type = STT_FUNC,
                     .section = 1,
                     .value = 0,
                     .size = 8},
                    {.name = numbered("f", (index + 1) % objects), .binding = STB_GLOBAL}};
  // Symbol 2 is the next object's function. The linked address replaces the first 8 random bytes
  // of .text, so the image depends on where things were placed.
  object.sections.push_back({.name = ".rela.text",
                             .type = SHT_RELA,
                             .addralign = 8,
                             .target = 1,
                             .relocations = {{.offset = 0, .type = doubleword, .symbol = 2}}});
  return elf_writer::write(object).bytes;
}

// The flash address also serves as the image base passed to the link, including the links made
// without regions.
struct Places {
  std::uint64_t flash;
  std::uint64_t ram;
};

// Flash and RAM origins around the addresses where HEX and S-records change their records.
constexpr std::array<Places, 7> places{{{0x0, 0x20000000},
                                        {0xFF80, 0x20000},
                                        {0xFFF80, 0x200000},
                                        {0xFFFF80, 0x2000000},
                                        {0x8000000, 0x20000000},
                                        {0xFFFFF000, 0x10000000},
                                        {0x4000, 0x1000}}};

TEST(LinkImages, OurFormatsAreWhatObjcopyMakesOfOurExecutable) {
  if (!external_tools::installed("objcopy")) {
    GTEST_SKIP() << "GNU objcopy is not installed (binutils): nothing to compare with";
  }
  // One generator runs through all the iterations, so a given seed's objects depend on the draws
  // before it. To repeat a late case, the loop has to run from the start.
  std::mt19937_64 random(25);
  std::size_t compared = 0;
  // 42 is 2 * 3 * 7, the periods of the class, the entry choice and the place, so each combination
  // of the three remainders comes up exactly once.
  for (std::size_t seed = 0; seed < 42; ++seed) {
    const auto elf_class = seed % 2 == 0 ? elf_writer::Class::elf32 : elf_writer::Class::elf64;
    const std::size_t objects = 1 + (random() % 3);
    std::vector<Bytes> written;
    written.reserve(objects);
    for (std::size_t index = 0; index < objects; ++index) {
      written.push_back(random_object(random, elf_class, index, objects));
    }
    std::vector<qorm_elf::LinkInput> inputs;
    inputs.reserve(objects);
    for (std::size_t index = 0; index < objects; ++index) {
      inputs.push_back({.name = numbered("o", index), .bytes = written[index]});
    }
    const Places& place = places[seed % places.size()];
    qorm_elf::LinkOptions options;
    // A third of the links have no entry symbol. The others can name f0 because there is at least
    // one object and its index is 0.
    options.entry = seed % 3 == 0 ? "" : "f0";
    // The remainder 6 picks the last place, so that one is linked flat at 0x4000 and its RAM
    // address goes unused.
    const bool regions = seed % 7 != 6;
    if (regions) {
      // Three objects put at most 3 * (207 + 71 + 71) = 1047 bytes plus padding in flash, within
      // the 4096 given. At origin 0xFFFFF000 the region ends exactly at 2^32.
      options.regions = {{.name = "FLASH",
                          .origin = place.flash,
                          .length = 0x1000,
                          .readable = true,
                          .writable = false,
                          .executable = true},
                         {.name = "RAM",
                          .origin = place.ram,
                          .length = 0x1000,
                          .readable = true,
                          .writable = true,
                          .executable = false}};
    }
    const auto linked = qorm_elf::link(inputs, static_cast<std::uint32_t>(place.flash), options);
    ASSERT_TRUE(linked) << "seed " << seed << "\n" << linked.error();

    const auto executable = qorm_elf::write_executable(qorm_elf::executable_of(*linked));
    ASSERT_TRUE(executable) << "seed " << seed << ": " << qorm_elf::message(executable.error());
    const std::vector<qorm_elf::LoadChunk> chunks = qorm_elf::load_chunks(*linked);
    const auto hex = qorm_elf::write_ihex(chunks, linked->entry());
    // objcopy puts its output file's name in the S-record header, so the same name is passed here.
    // Renaming the file in the command below means changing it here too.
    const auto srec = qorm_elf::write_srec(chunks, "out.srec", linked->entry());
    // The filler must equal the --gap-fill value given to objcopy, or the bytes between chunks
    // would differ.
    const auto binary = qorm_elf::write_binary(chunks, {.gap_fill = 0xFF});
    ASSERT_TRUE(hex && srec && binary) << "seed " << seed;

    const external_tools::TemporaryDirectory directory;
    ASSERT_FALSE(directory.path().empty());
    external_tools::write_file(directory.path() / "image.elf", *executable);
    // Must follow the same parity as elf_class above, since objcopy is told the input format
    // explicitly.
    const std::string input = seed % 2 == 0 ? "elf32-little" : "elf64-little";
    // Changing into the directory keeps the file names bare, so the S-record header holds out.srec
    // and not a path that varies from run to run.
    const std::string objcopy = "cd " + directory.path().string() + " && objcopy -I " + input;
    for (const char* format : {" -O ihex image.elf out.hex", " -O srec image.elf out.srec",
                               " -O binary --gap-fill 0xff image.elf out.bin"}) {
      const auto ran = external_tools::run(objcopy + format);
      ASSERT_EQ(ran.status, 0) << ran.output;
    }
    const auto as_text = [](const std::vector<unsigned char>& bytes) {
      return std::string(bytes.begin(), bytes.end());
    };
    // The whole text is compared, so the record lengths, checksums and line endings must match as
    // well as the data.
    EXPECT_EQ(as_text(external_tools::read_file(directory.path() / "out.hex")), *hex)
        << "seed " << seed;
    EXPECT_EQ(as_text(external_tools::read_file(directory.path() / "out.srec")), *srec)
        << "seed " << seed;
    const auto objcopy_binary = external_tools::read_file(directory.path() / "out.bin");
    // Compares lengths as well as bytes, so a missing or extra tail fails.
    EXPECT_TRUE(std::ranges::equal(objcopy_binary, *binary)) << "seed " << seed;
    ++compared;
  }
  std::cout << "links compared with objcopy: " << compared << '\n';
}

}  // namespace

namespace {

// Writes 7 bits at a time, lowest first, with the top bit set while more follow: 300 becomes 0xAC
// 0x02. The loop tests at its end so that 0 still gives one byte.
void append_uleb(Bytes& out, std::uint64_t value) {
  do {
    std::uint8_t byte = value & 0x7F;
    value >>= 7;
    if (value != 0) byte |= 0x80;
    out.push_back(byte);
  } while (value != 0);
}

// A DWARF 4 line program for one file, `name`: `line` at the address the entry at `address_at`
// (the returned offset) will hold, then four bytes on, the sequence's end.
Bytes line_program(const std::string& name, std::uint64_t line, std::size_t address_size,
                   std::size_t& address_at) {
  Bytes header{1, 1, 1, static_cast<std::uint8_t>(-5), 14, 13, 0, 1, 1, 1, 1, 0, 0, 0, 1, 0, 0, 1};
  header.push_back(0);  // no include directories
  header.insert(header.end(), name.begin(), name.end());
  header.insert(header.end(), {0, 0, 0, 0, 0});  // directory, time, length; end of files
  // The length byte counts the opcode and the address after it: 9 for 8-byte addresses, 5 for
  // 4-byte ones.
  Bytes program{0, static_cast<std::uint8_t>(1 + address_size), 2};
  const std::size_t address_in_program = program.size();
  // Left as zeros for the relocation to fill in at link time.
  program.resize(program.size() + address_size, 0);
  program.push_back(3);            // advance_line
  append_uleb(program, line - 1);  // small positive lines: the SLEB128 is the ULEB128
  program.push_back(1);            // copy
  program.push_back(2);            // advance_pc
  append_uleb(program, 4);
  program.insert(program.end(), {0, 1, 1});  // end_sequence
  Bytes unit;
  const auto append_u32 = [&unit](std::uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8)
      unit.push_back(static_cast<std::uint8_t>(value >> shift));
  };
  // The unit length leaves out its own 4 bytes and counts the version, the header length field,
  // the header and the program. For unit0.c with 8-byte addresses that is 2 + 4 + 31 + 19 = 56.
  append_u32(static_cast<std::uint32_t>(2 + 4 + header.size() + program.size()));
  unit.insert(unit.end(), {4, 0});  // version 4
  // Counts from just after this field to the first program byte, which is how a reader finds the
  // program.
  append_u32(static_cast<std::uint32_t>(header.size()));
  unit.insert(unit.end(), header.begin(), header.end());
  // Taken before the program is appended, while unit.size() is still the program's start. For
  // unit0.c that is 41 + 3 = 44.
  address_at = unit.size() + address_in_program;
  unit.insert(unit.end(), program.begin(), program.end());
  return unit;
}

TEST(LinkImages, ReadelfFindsEachLineAtItsFunctionsLinkedAddress) {
  if (!external_tools::installed("readelf")) {
    GTEST_SKIP() << "GNU readelf is not installed (binutils): nothing to read the lines with";
  }
  for (const auto elf_class : {elf_writer::Class::elf32, elf_writer::Class::elf64}) {
    const bool is64 = elf_class == elf_writer::Class::elf64;
    const std::size_t address_size = is64 ? 8 : 4;
    std::vector<Bytes> written;
    for (std::size_t index = 0; index < 2; ++index) {
      std::size_t address_at = 0;
      const std::string file = numbered("unit", index) + ".c";
      elf_writer::Object object;
      object.elf_class = elf_class;
      object.machine = zelkon_machine;
      // The sizes are 12 and 20 bytes. The function takes bytes 4 to 11, so it just fits the
      // smaller one, and the differing sizes keep the two objects distinct.
      object.sections.push_back({.name = ".text",
                                 .flags = SHF_ALLOC | SHF_EXECINSTR,
                                 .addralign = 4,
                                 .bytes = Bytes(12 + (8 * index), 0)});
      // line_program sets address_at, which the relocation below uses as its offset, so this
      // section has to be built first.
      object.sections.push_back(
          {.name = ".debug_line",
           .addralign = 1,
           .bytes = line_program(file, 10 + index, address_size, address_at)});
      object.symbols = {{.name = numbered("function", index),
                         .binding = STB_GLOBAL,
                         .type = STT_FUNC,
                         .section = 1,
                         .value = 4,
                         .size = 8}};
      // Target 2 is .debug_line and symbol 1 is the function. The type must match address_size, or
      // the patch would run into the opcodes after the address or leave part of it unset.
      object.sections.push_back(
          {.name = ".rela.debug_line",
           .type = SHT_RELA,
           .addralign = 8,
           .target = 2,
           .relocations = {{.offset = address_at, .type = is64 ? doubleword : 4U, .symbol = 1}}});
      written.push_back(elf_writer::write(object).bytes);
    }
    const std::vector<qorm_elf::LinkInput> inputs{{.name = "unit0.o", .bytes = written[0]},
                                                  {.name = "unit1.o", .bytes = written[1]}};
    const auto linked = qorm_elf::link(inputs, 0x10000);
    ASSERT_TRUE(linked) << linked.error();
    const auto executable = qorm_elf::write_executable(qorm_elf::executable_of(*linked));
    ASSERT_TRUE(executable) << qorm_elf::message(executable.error());
    const external_tools::TemporaryDirectory directory;
    ASSERT_FALSE(directory.path().empty());
    external_tools::write_file(directory.path() / "lines.elf", *executable);
    const auto ran = external_tools::run("readelf --debug-dump=decodedline " +
                                         (directory.path() / "lines.elf").string());
    ASSERT_EQ(ran.status, 0) << ran.output;
    // function0 is .text+4 of unit0.o at 0x10000; unit1.o's .text follows its 12 bytes.
    for (const auto& [file, line, address] :
         {std::tuple{"unit0.c", "10", "0x10004"}, std::tuple{"unit1.c", "11", "0x10010"}}) {
      // The three columns must stand in one row with only whitespace between them. The closing
      // word boundary stops 0x10004 from matching a longer address such as 0x100040.
      const std::regex row(std::string(file) + R"(\s+)" + line + R"(\s+)" + address + R"(\b)");
      EXPECT_TRUE(std::regex_search(ran.output, row))
          << file << " line " << line << " at " << address << " in:\n"
          << ran.output;
    }
  }
}

}  // namespace
