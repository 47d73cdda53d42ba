// CREL sections load and list as their REL and RELA twins do: the same object written both
// ways gives the same image, or the same refusal, and the same listing but for the kind.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "qorm_elf/object.hpp"
#include "support/elf_writer.hpp"
#include "support/random_object.hpp"

namespace {

using elf_writer::Class;
using elf_writer::Object;

// The object with each SHT_REL and SHT_RELA section written as CREL: RELA's with the addends in
// the entries, REL's with them in the fields. The fields an ELF32 entry keeps are kept.
Object as_crel(Object object) {
  for (elf_writer::Section& section : object.sections) {
    if (section.type != SHT_REL && section.type != SHT_RELA) continue;
    section.crel_addends = section.type == SHT_RELA;
    section.type = elf_writer::sht_crel;
    for (elf_writer::Relocation& entry : section.relocations) {
      if (object.elf_class == Class::elf32) {
        entry.type &= 0xFFU;
        entry.symbol &= 0xFFFFFFU;
      }
      if (!section.crel_addends) entry.addend = 0;
    }
  }
  return object;
}

std::string shown(const auto& value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

// Empty when both loads and both listings agree, else what differs.
std::string differences(const Object& object, std::uint32_t base,
                        const qorm_elf::LoadOptions& options) {
  const std::vector<std::uint8_t> plain = elf_writer::write(object).bytes;
  const std::vector<std::uint8_t> compact = elf_writer::write(as_crel(object)).bytes;
  const auto want = qorm_elf::load_object(plain, base, options);
  const auto got = qorm_elf::load_object(compact, base, options);
  if (want.has_value() != got.has_value()) {
    return want ? "the CREL twin is refused: " + shown(got.error())
                : "the CREL twin loads where the other is refused: " + shown(want.error());
  }
  if (!want) {
    return shown(want.error()) == shown(got.error())
               ? ""
               : "refused as\n" + shown(want.error()) + "\nand the CREL twin as\n" +
                     shown(got.error());
  }
  if (!std::ranges::equal(want->bytes(), got->bytes())) return "the images differ";
  if (want->sections() != got->sections() || want->symbols() != got->symbols() ||
      want->skipped() != got->skipped()) {
    return "sections, symbols or skipped sections differ";
  }
  const auto listed = qorm_elf::list_relocations(plain);
  const auto listed_compact = qorm_elf::list_relocations(compact);
  if (!listed || !listed_compact) return "a listing is refused";
  if (*listed != *listed_compact) return "the listings differ";
  return "";
}

// Random objects: every code, REL and RELA, fields at and past the ends of their sections,
// refused symbols, entries in any order of offsets, addends of every size.
TEST(Crel, LoadsAsItsRelAndRelaTwin) {
  std::mt19937_64 random(21);
  std::size_t loaded = 0;
  std::size_t compared = 0;
  for (std::size_t i = 0; i < 2000; ++i) {
    const random_object::Case made = random_object::generate(random);
    const bool has_entries = std::ranges::any_of(
        made.object.sections, [](const auto& section) { return !section.relocations.empty(); });
    if (!has_entries) continue;
    ++compared;
    const std::string found = differences(made.object, made.image_base, made.options());
    EXPECT_EQ(found, "") << "object " << i;
    if (!found.empty()) break;
    if (qorm_elf::load_object(elf_writer::write(made.object).bytes, made.image_base,
                              made.options())) {
      ++loaded;
    }
  }
  EXPECT_GT(compared, 1000U);
  EXPECT_GT(loaded, compared / 5);
}

// Each shift of the offsets (every offset a multiple of 1, 2, 4, 8), offsets that go back and
// that jump past what one byte holds, and addends, symbols and types that repeat, so that the
// entries leave out what did not change.
TEST(Crel, ShiftsBackwardOffsetsAndRepeatedFields) {
  for (const Class elf_class : {Class::elf32, Class::elf64}) {
    for (const std::uint64_t step : {1U, 2U, 4U, 8U}) {
      SCOPED_TRACE(std::string(elf_class == Class::elf32 ? "ELF32" : "ELF64") + ", offsets by " +
                   std::to_string(step));
      Object object{.elf_class = elf_class, .machine = 0x5A4B};
      object.sections = {
          {.name = ".text",
           .flags = SHF_ALLOC | SHF_EXECINSTR,
           .addralign = 8,
           .bytes = std::vector<std::uint8_t>(0x8000, 0x11)},
          {.name = ".rela.text",
           .type = SHT_RELA,
           .target = 1,
           .relocations = {{.offset = 0x201 * step, .type = 4, .symbol = 1, .addend = 8},
                           {.offset = 0, .type = 4, .symbol = 1, .addend = 8},
                           {.offset = 9 * step, .type = 5, .symbol = 2, .addend = -0x40},
                           {.offset = 27 * step, .type = 5, .symbol = 2, .addend = -0x40},
                           {.offset = 0x3E1 * step, .type = 2, .symbol = 0, .addend = 0x7FFF}}},
          {.name = ".rel.text",
           .type = SHT_REL,
           .target = 1,
           .relocations = {{.offset = 0x803 * step, .type = 4, .symbol = 2},
                           {.offset = 0x101 * step, .type = 4, .symbol = 2}}},
      };
      object.symbols = {{.type = STT_SECTION, .section = 1},
                        {.name = "entry", .binding = STB_GLOBAL, .section = 1, .value = 0x24}};
      // The shift is the offsets' common trailing zeros, up to 3.
      const std::vector<std::uint8_t> bytes =
          elf_writer::crel_bytes(elf_class, object.sections[1].relocations, true);
      EXPECT_EQ(bytes[0] & 3U, static_cast<unsigned>(std::countr_zero(step)));
      const std::string found = differences(object, 0x40000, {});
      EXPECT_EQ(found, "");
      EXPECT_TRUE(qorm_elf::load_object(elf_writer::write(object).bytes, 0x40000));
    }
  }
}

}  // namespace
