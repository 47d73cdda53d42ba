#include <fstream>
#include <iostream>
#include <iterator>
#include <qorm_elf/object.hpp>
#include <variant>
#include <vector>

// Lists the relocations of the object named on the command line, which must have some, and
// checks that a load refuses bytes that are not ELF with the loader's own message.
int main(int argc, char** argv) {
  if (argc != 2) return 2;
  std::ifstream in(argv[1], std::ios::binary);
  const std::vector<std::uint8_t> object((std::istreambuf_iterator<char>(in)), {});
  const auto listing = qorm_elf::list_relocations(object);
  if (!listing || listing->empty()) {
    std::cerr << "the installed loader listed no relocations\n";
    return 1;
  }
  const std::vector<std::uint8_t> not_elf{'n', 'o', 't'};
  const auto loaded = qorm_elf::load_object(not_elf, 0x4C000);
  const auto* refusal = loaded ? nullptr : std::get_if<qorm_elf::Object>(&*loaded.error().object);
  if (refusal == nullptr || refusal->message != "not an ELF file") {
    std::cerr << "the installed loader took bytes that are not ELF\n";
    return 1;
  }
  std::cout << listing->size() << " relocations listed\n";
  return 0;
}
