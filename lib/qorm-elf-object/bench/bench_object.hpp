#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "placeable.hpp"
#include "qorm_elf/qorm_elf.hpp"

// The object the loader's benchmark loads: one 64 MiB .text with 1,000,000 RELA entries of
// every accepted code in equal shares, sorted by offset, against 1,000 symbols (half defined in
// .text, half absolute), every value placeable at the benchmark's base.
namespace bench {

inline constexpr std::size_t text_size = std::size_t{64} << 20;
inline constexpr std::size_t entry_count = 1'000'000;
inline constexpr std::size_t symbol_count = 1'000;

struct BenchObject {
  std::vector<std::uint8_t> bytes;          // the ELF64 object
  std::vector<qorm_elf::Relocation> table;  // the same entries with their final values
  std::size_t text_offset = 0;              // where .text's bytes lie in the object
};

[[nodiscard]] BenchObject write_bench_object();

}  // namespace bench
