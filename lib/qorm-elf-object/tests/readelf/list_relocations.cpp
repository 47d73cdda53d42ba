// Prints the relocation listing of each object named on the command line, one line per entry,
// for the comparison with binutils' readelf. Lines, tab-separated:
//   object  FILE  ENTRIES
//   entry   FILE  SECTION  INDEX  OFFSET(hex)  TYPE  SYMBOL-INDEX  SYMBOL  ADDEND|none
// with TYPE as readelf's Info column holds it.
//   refused FILE  ERROR
// A file that cannot be read is reported on stderr and makes the exit status 2; a refused
// object is a line of its own, for the comparer to judge.
#include <cstdint>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <span>
#include <vector>

#include "qorm_elf/object.hpp"

namespace {

[[nodiscard]] std::optional<std::vector<std::uint8_t>> read_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in),
                                  std::istreambuf_iterator<char>()};
  if (in.bad()) return std::nullopt;
  return bytes;
}

// The type as readelf's Info column shows it: for ELF64 MIPS, r_ssym << 24 | r_type3 << 16 |
// r_type2 << 8 | r_type.
std::uint32_t packed_type(const qorm_elf::RelocationEntry& entry) {
  if (!entry.mips) return entry.type;
  return (std::uint32_t{entry.mips->special_symbol} << 24) |
         (std::uint32_t{entry.mips->type3} << 16) | (std::uint32_t{entry.mips->type2} << 8) |
         entry.type;
}

void print_listing(std::ostream& out, const char* path,
                   const std::vector<qorm_elf::RelocationEntry>& listing) {
  out << "object\t" << path << '\t' << listing.size() << '\n';
  for (const qorm_elf::RelocationEntry& entry : listing) {
    out << "entry\t" << path << '\t' << entry.section << '\t' << entry.index << "\t0x" << std::hex
        << entry.offset << std::dec << '\t' << packed_type(entry) << '\t' << entry.symbol_index
        << '\t' << entry.symbol << '\t';
    if (entry.addend) {
      out << *entry.addend;
    } else {
      out << "none";
    }
    out << '\n';
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::ios::sync_with_stdio(false);
  if (argc < 2) {
    std::cerr << "usage: qorm-elf-list-relocations OBJECT...\n";
    return 2;
  }
  int status = 0;
  for (const char* path : std::span(argv + 1, static_cast<std::size_t>(argc - 1))) {
    const auto bytes = read_file(path);
    if (!bytes) {
      std::cerr << path << ": cannot read\n";
      status = 2;
      continue;
    }
    const auto listing = qorm_elf::list_relocations(*bytes);
    if (listing) {
      print_listing(std::cout, path, *listing);
    } else {
      std::cout << "refused\t" << path << '\t' << listing.error() << '\n';
    }
  }
  std::cout.flush();
  return std::cout ? status : 2;
}
