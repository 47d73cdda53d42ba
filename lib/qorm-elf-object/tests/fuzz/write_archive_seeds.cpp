// Writes the archive fuzzer's seeds: archives of the test writer with no member, short and long
// names, odd-sized members, several index names per member, and small random objects as members.
// Usage: qorm-elf-archive-seeds DIR
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "support/archive_writer.hpp"
#include "support/elf_writer.hpp"
#include "support/external_tools.hpp"
#include "support/random_object.hpp"

using external_tools::write_file;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
    return 2;
  }
  const std::filesystem::path directory = argv[1];
  std::filesystem::create_directories(directory);
  const std::vector<std::uint8_t> odd = {1, 2, 3};
  const std::vector<std::uint8_t> even = {4, 5, 6, 7};

  write_file(directory / "empty.a", archive_writer::write({}).bytes);
  write_file(
      directory / "short_names.a",
      archive_writer::write({{"a.o", odd, {"alpha", "beta"}}, {"b.o", even, {"gamma"}}}).bytes);
  write_file(directory / "long_names.a",
             archive_writer::write({{"a_rather_long_member_name.o", odd, {"x"}},
                                    {"b.o", {}, {}},
                                    {"another_long_member_name.o", even, {"y", "z"}}})
                 .bytes);

  std::mt19937_64 random(0xA5C1);
  std::vector<archive_writer::Member> objects;
  for (int i = 0; i < 2; ++i) {
    const random_object::Case made = random_object::generate(random);
    objects.push_back({i == 0 ? "first.o" : "second_object_file.o",
                       elf_writer::write(made.object).bytes,
                       {i == 0 ? "main" : "helper"}});
  }
  write_file(directory / "objects.a", archive_writer::write(objects).bytes);
  return 0;
}
