// Loads an object file into a buffer the result owns and prints, in bytes, the object's size,
// the image's size, the entries, and how far the process's peak resident memory rose above what
// it held once the object was read: what the load itself added at its peak.
#include <sys/resource.h>

#include <fstream>
#include <iostream>
#include <vector>

#include "qorm_elf/object.hpp"

namespace {

long peak_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: qorm-elf-loader-peak OBJECT ENTRIES\n";
    return 2;
  }
  // Read at its exact size, so that reading leaves no larger peak behind.
  std::ifstream in(argv[1], std::ios::binary | std::ios::ate);
  std::vector<std::uint8_t> object(static_cast<std::size_t>(in.tellg()));
  in.seekg(0);
  in.read(reinterpret_cast<char*>(object.data()), static_cast<std::streamsize>(object.size()));
  const long before = peak_kib();
  const auto loaded = qorm_elf::load_object(object, 0x4C000);
  if (!loaded) {
    std::cerr << loaded.error();
    return 1;
  }
  const long added = (peak_kib() - before) * 1024;
  const long entries = std::stol(argv[2]);
  std::cout << "object " << object.size() << " image " << loaded->bytes().size() << " entries "
            << entries << " peak_added " << added << " budget_beyond_object "
            << loaded->bytes().size() + (32 * entries) << '\n';
  return added <= static_cast<long>(loaded->bytes().size() + (32 * entries)) ? 0 : 1;
}
