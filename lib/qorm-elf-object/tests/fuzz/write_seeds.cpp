// Writes the load_object fuzzer's seeds: a handful of small random objects, ELF32 and ELF64,
// REL and RELA, some with extended numbering. Usage: qorm-elf-loader-seeds DIR
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "support/elf_writer.hpp"
#include "support/random_object.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
    return 2;
  }
  const std::filesystem::path directory = argv[1];
  std::filesystem::create_directories(directory);
  std::mt19937_64 random(0x5EED);
  for (int i = 0; i < 12; ++i) {
    random_object::Case made = random_object::generate(random);
    made.object.extended_numbering = i % 4 == 3;
    const std::vector<std::uint8_t> bytes = elf_writer::write(made.object).bytes;
    const std::string name =
        std::string(made.object.elf_class == elf_writer::Class::elf32 ? "elf32_" : "elf64_") +
        std::to_string(i) + ".o";
    std::ofstream(directory / name, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
  }
  return 0;
}
