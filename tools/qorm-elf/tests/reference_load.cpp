// The library's own result for the tool's tests to compare with: loads OBJECT at BASE through
// qorm_elf::load_object, with NAME=ADDRESS pairs for the undefined symbols, writes the image's
// bytes to IMAGE and prints what was placed, names in hexadecimal so that any bytes survive:
//   image_base N / size N / section HEXNAME ADDRESS SIZE / symbol HEXNAME BINDING ADDRESS
// A refused load prints `object MESSAGE` or one `problem MESSAGE` line per problem and exits 1.
#include <array>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qorm_elf/object.hpp"

namespace {

std::string hex_name(std::string_view name) {
  constexpr std::string_view digits = "0123456789abcdef";
  std::string out = "=";  // never empty
  for (const char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    out += digits[byte >> 4];
    out += digits[byte & 0xf];
  }
  return out;
}

constexpr std::array<std::string_view, 3> binding_names{"local", "global", "weak"};

}  // namespace

int main(int argc, char** argv) {
  const std::span<char*> args(argv, static_cast<std::size_t>(argc));
  if (args.size() < 4) {
    std::cerr << "usage: " << args[0] << " OBJECT BASE IMAGE [NAME=ADDRESS...]\n";
    return 2;
  }
  std::ifstream in(args[1], std::ios::binary);
  const std::vector<std::uint8_t> object{std::istreambuf_iterator<char>(in), {}};
  std::map<std::string, std::uint64_t, std::less<>> addresses;
  for (const std::string_view pair : args.subspan(4)) {
    const std::size_t equals = pair.find('=');
    addresses[std::string(pair.substr(0, equals))] =
        std::strtoull(std::string(pair.substr(equals + 1)).c_str(), nullptr, 0);
  }
  qorm_elf::LoadOptions options;
  options.resolve = [&addresses](std::string_view name) -> std::optional<std::uint64_t> {
    const auto found = addresses.find(name);
    if (found == addresses.end()) return std::nullopt;
    return found->second;
  };
  const auto base = static_cast<std::uint32_t>(std::strtoul(args[2], nullptr, 0));
  const auto image = qorm_elf::load_object(object, base, options);
  if (!image) {
    if (const auto& object_error = image.error().object) {
      std::cout << "object " << message(*object_error) << '\n';
    }
    for (const auto& problem : image.error().problems) {
      std::cout << "problem " << message(problem) << '\n';
    }
    return 1;
  }
  std::ofstream(args[3], std::ios::binary)
      .write(reinterpret_cast<const char*>(image->bytes().data()),
             static_cast<std::streamsize>(image->bytes().size()));
  std::cout << "image_base " << image->image_base() << "\nsize " << image->bytes().size() << '\n';
  for (const auto& section : image->sections()) {
    std::cout << "section " << hex_name(section.name) << ' ' << section.address << ' '
              << section.size << '\n';
  }
  for (const auto& symbol : image->symbols()) {
    std::cout << "symbol " << hex_name(symbol.name) << ' '
              << binding_names[static_cast<int>(symbol.binding)] << ' ' << symbol.address << '\n';
  }
  return 0;
}
