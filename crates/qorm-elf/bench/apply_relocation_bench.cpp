// apply_relocation against an encoder that checks nothing, on the same tables of relocations,
// so that the cost of the checks shows as a ratio measured in one run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <random>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "qorm_elf/qorm_elf.hpp"
#include "unchecked_encoder.hpp"

namespace {

// A multiple of 4, so that adding a multiple of 4 for codes 6 and 9 gives an aligned value.
constexpr std::uint32_t image_base = 0x4C000;
constexpr std::size_t relocation_count = 1'000'000;

struct Relocation {
  std::size_t offset;
  std::uint64_t value;
  std::uint32_t code;
};

// A value the code can place, drawn from the whole of its field.
std::uint64_t placeable_value(std::uint32_t code, std::uint64_t random) {
  // Each mask is as wide as the code's field and each shift matches its divisor, so no value is
  // too wide or misaligned.
  switch (code) {
    case 1: return random & 0xFF;
    case 2: return random & 0xFFFF;
    case 3: return random & 0xFFFFF;
    case 4: return random & 0xFFFFFFFF;
    case 5: return random;
    case 6:
    // Random bits 0x10 give 0x4C000 + 0x40 = 0x4C040, which is placed as 0x10.
    case 9: return image_base + ((random & 0xFFFF) << 2);
    case 7: return (random & 0x3FFFF) << 2;
    case 8: return (random & 0x7FFFF) << 2;
    case 14: return (random & 0xFFFF) << 3;
    case 15: return (random & 0xFFFF) << 4;
    case 16: return (random & 0xFFFF) << 5;
    case 17: return random & 0x1FFFFF;
    default: return random;
  }
}

enum class Mix { uniform, skewed };

// Codes 10 to 13 are left out because a single refusal makes the checked run fail.
constexpr std::array<std::uint32_t, 14> accepted_codes{0, 1, 2, 3,  4,  5,  6,
                                                       7, 8, 9, 14, 15, 16, 17};

std::uint32_t draw_code(Mix mix, std::mt19937_64& random) {
  if (mix == Mix::uniform) return accepted_codes[random() % accepted_codes.size()];
  // Mostly word stores and run relocations, as in ordinary code; a few of the rest.
  const std::uint64_t roll = random() % 100;
  // Rolls 0-54 give code 4 and 55-84 code 9. The other 15 in 100 draw from the full list, which
  // can yield 4 or 9 again.
  if (roll < 55) return 4;
  if (roll < 85) return 9;
  return accepted_codes[random() % accepted_codes.size()];
}

// One million relocations spread over the image and sorted by offset, as a linker walks them.
std::vector<Relocation> make_table(Mix mix, std::size_t image_size) {
  // A fixed seed, different for each mix and size used here, so that every run measures the same
  // tables.
  std::mt19937_64 random(image_size * 2 + static_cast<unsigned>(mix));
  std::vector<Relocation> table(relocation_count);
  for (Relocation& relocation : table) {
    relocation.code = draw_code(mix, random);
    // Leaves room for the widest field, 8 bytes, and aligns to 4. At 4 KiB the largest offset is
    // 4084, whose field ends at 4092. The image must be larger than 8 bytes.
    relocation.offset = (random() % (image_size - 8)) & ~std::size_t{3};
    relocation.value = placeable_value(relocation.code, random());
  }
  std::ranges::sort(table, {}, &Relocation::offset);
  return table;
}

// Builds a table on first request and keeps it, so both encoders walk the same one. References
// stay valid as further tables are added, since a std::map does not move its elements.
const std::vector<Relocation>& table_for(Mix mix, std::size_t image_size) {
  static std::map<std::pair<Mix, std::size_t>, std::vector<Relocation>> tables;
  auto [place, inserted] = tables.try_emplace({mix, image_size});
  if (inserted) place->second = make_table(mix, image_size);
  return place->second;
}

void report(benchmark::State& state) {
  // The rate counts relocations over all iterations, and inverting it gives seconds per
  // relocation: 5 ms for one pass over the million shows as 5n.
  state.counters["ns_per_relocation"] = benchmark::Counter(
      static_cast<double>(relocation_count),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void checked(benchmark::State& state, Mix mix, std::size_t image_size) {
  const std::vector<Relocation>& table = table_for(mix, image_size);
  std::vector<std::uint8_t> image(image_size, 0x5A);
  for (auto _ : state) {
    std::size_t placed = 0;
    for (const Relocation& r : table) {
      placed += qorm_elf::apply_relocation(image, r.offset, r.code, r.value, image_base) ? 1 : 0;
    }
    // A refused relocation skips its store, so the time would no longer compare with the unchecked
    // run.
    if (placed != table.size()) state.SkipWithError("a relocation was refused");
    // Together with the clobber, this makes the compiler treat the image as read, so the stores
    // cannot be dropped.
    benchmark::DoNotOptimize(image.data());
    benchmark::ClobberMemory();
  }
  report(state);
}

// Mirrors checked() in table, initial image and barriers, leaving the encoder and the count of
// placed entries as the differences.
void unchecked(benchmark::State& state, Mix mix, std::size_t image_size) {
  const std::vector<Relocation>& table = table_for(mix, image_size);
  std::vector<std::uint8_t> image(image_size, 0x5A);
  for (auto _ : state) {
    for (const Relocation& r : table) unchecked_apply(image, r.offset, r.code, r.value, image_base);
    benchmark::DoNotOptimize(image.data());
    benchmark::ClobberMemory();
  }
  report(state);
}

}  // namespace

int main(int argc, char** argv) {
  constexpr std::array<std::pair<const char*, std::size_t>, 4> sizes{
      {{"4KiB", 4 << 10}, {"256KiB", 256 << 10}, {"4MiB", 4 << 20}, {"64MiB", 64 << 20}}};
  constexpr std::array<std::pair<const char*, Mix>, 2> mixes{
      {{"uniform", Mix::uniform}, {"skewed", Mix::skewed}}};
  for (const auto& [mix_name, mix] : mixes) {
    for (const auto& [size_name, size] : sizes) {
      // Gives names such as "uniform/4KiB/checked", with the two encoders registered next to each
      // other for each mix and size.
      const std::string prefix = std::string(mix_name) + "/" + size_name + "/";
      benchmark::RegisterBenchmark((prefix + "checked").c_str(), checked, mix, size)
          ->Unit(benchmark::kMillisecond);
      benchmark::RegisterBenchmark((prefix + "unchecked").c_str(), unchecked, mix, size)
          ->Unit(benchmark::kMillisecond);
    }
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
