// Writes the load_object fuzzer's seeds: a handful of small random objects, ELF32 and ELF64,
// REL and RELA, some with extended numbering, and a few more whose relocation sections are CREL,
// with or without addends as they were RELA or REL. Usage: qorm-elf-loader-seeds DIR
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>

#include "support/elf_writer.hpp"
#include "support/external_tools.hpp"
#include "support/random_object.hpp"

namespace {

bool has_relocations(const elf_writer::Object& object) {
  return std::ranges::any_of(object.sections, [](const elf_writer::Section& section) {
    return (section.type == SHT_REL || section.type == SHT_RELA) && !section.relocations.empty();
  });
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
    return 2;
  }
  const std::filesystem::path directory = argv[1];
  std::filesystem::create_directories(directory);
  std::mt19937_64 random(0x5EED);
  for (int i = 0; i < 16; ++i) {
    const bool crel = i >= 12;
    random_object::Case made = random_object::generate(random);
    // Both classes, each with entries to encode.
    const auto wanted = i % 2 == 0 ? elf_writer::Class::elf64 : elf_writer::Class::elf32;
    while (crel && (made.object.elf_class != wanted || !has_relocations(made.object))) {
      made = random_object::generate(random);
    }
    made.object.extended_numbering = i % 4 == 3;
    if (crel) {
      for (elf_writer::Section& section : made.object.sections) {
        if (section.type != SHT_REL && section.type != SHT_RELA) continue;
        section.crel_addends = section.type == SHT_RELA;
        section.type = elf_writer::sht_crel;
      }
    }
    const std::vector<std::uint8_t> bytes = elf_writer::write(made.object).bytes;
    const std::string name = std::string(crel ? "crel" : "elf") +
                             (made.object.elf_class == elf_writer::Class::elf32 ? "32_" : "64_") +
                             std::to_string(i) + ".o";
    external_tools::write_file(directory / name, bytes);
  }
  return 0;
}
