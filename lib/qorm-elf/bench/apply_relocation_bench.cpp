// apply_relocations on a whole table, apply_relocation once per entry and an encoder that
// checks nothing, on the same tables of relocations, so that the cost of the checks shows as
// a ratio measured in one run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <random>
#include <span>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "placeable.hpp"
#include "qorm_elf/qorm_elf.hpp"
#include "unchecked_encoder.hpp"

namespace {

using qorm_elf::Relocation;

using bench::accepted_codes;
using bench::image_base;
using bench::placeable_value;

enum class Mix : std::uint8_t { uniform, skewed };

std::uint32_t draw_code(Mix mix, std::mt19937_64& random) {
  if (mix == Mix::uniform) return accepted_codes[random() % accepted_codes.size()];
  // Mostly word stores and run relocations, as in ordinary code; a few of the rest.
  const std::uint64_t roll = random() % 100;
  if (roll < 55) return 4;
  if (roll < 85) return 9;
  return accepted_codes[random() % accepted_codes.size()];
}

// Relocations spread over the image and sorted by offset, as a linker walks them.
std::vector<Relocation> make_table(Mix mix, std::size_t image_size, std::size_t count) {
  std::mt19937_64 random((image_size * 2) + static_cast<unsigned>(mix) + count);
  std::vector<Relocation> table(count);
  for (Relocation& relocation : table) {
    relocation.code = draw_code(mix, random);
    relocation.offset = (random() % (image_size - 8)) & ~std::size_t{3};
    relocation.value = placeable_value(relocation.code, random());
  }
  std::ranges::sort(table, {}, &Relocation::offset);
  return table;
}

struct Workload {
  Mix mix;
  std::size_t image_size;
  std::size_t count;
};

const std::vector<Relocation>& table_for(const Workload& workload) {
  static std::map<std::tuple<Mix, std::size_t, std::size_t>, std::vector<Relocation>> tables;
  auto [place, inserted] = tables.try_emplace({workload.mix, workload.image_size, workload.count});
  if (inserted) place->second = make_table(workload.mix, workload.image_size, workload.count);
  return place->second;
}

// Patches the same image with the whole table once per iteration through `patch`, which
// returns how many entries it placed.
template <typename Patch>
void measure(benchmark::State& state, const Workload& workload, Patch patch) {
  const std::vector<Relocation>& table = table_for(workload);
  std::vector<std::uint8_t> image(workload.image_size, 0x5A);
  for (auto _ : state) {
    if (patch(std::span<std::uint8_t>(image), table) != table.size()) {
      state.SkipWithError("a relocation was refused");
    }
    benchmark::DoNotOptimize(image.data());
    benchmark::ClobberMemory();
  }
  state.counters["ns_per_relocation"] = benchmark::Counter(
      static_cast<double>(table.size()),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

std::size_t batch(std::span<std::uint8_t> image, std::span<const Relocation> table) {
  return qorm_elf::apply_relocations(image, table, image_base) ? table.size() : 0;
}

std::size_t single(std::span<std::uint8_t> image, std::span<const Relocation> table) {
  std::size_t placed = 0;
  for (const Relocation& r : table) {
    placed += qorm_elf::apply_relocation(image, r.offset, r.code, r.value, image_base) ? 1 : 0;
  }
  return placed;
}

std::size_t check(std::span<std::uint8_t> image, std::span<const Relocation> table) {
  return qorm_elf::check_relocations(image.size(), table, image_base).empty() ? table.size() : 0;
}

std::size_t unchecked(std::span<std::uint8_t> image, std::span<const Relocation> table) {
  for (const Relocation& r : table) unchecked_apply(image, r.offset, r.code, r.value, image_base);
  return table.size();
}

}  // namespace

int main(int argc, char** argv) {
  // Sections of 4,096 relocations, as a linker patches them, and million-entry tables whose
  // 24 MB no cache holds.
  constexpr std::array<std::tuple<const char*, std::size_t, std::size_t>, 6> shapes{{
      {"4096/64KiB", 64 << 10, 4096},
      {"4096/4MiB", 4 << 20, 4096},
      {"1M/4KiB", 4 << 10, 1'000'000},
      {"1M/256KiB", 256 << 10, 1'000'000},
      {"1M/4MiB", 4 << 20, 1'000'000},
      {"1M/64MiB", 64 << 20, 1'000'000},
  }};
  constexpr std::array<std::pair<const char*, Mix>, 2> mixes{
      {{"uniform", Mix::uniform}, {"skewed", Mix::skewed}}};
  using Patch = std::size_t (*)(std::span<std::uint8_t>, std::span<const Relocation>);
  constexpr std::array<std::pair<const char*, Patch>, 4> encoders{
      {{"check", check}, {"batch", batch}, {"single", single}, {"unchecked", unchecked}}};
  for (const auto& [mix_name, mix] : mixes) {
    for (const auto& [shape_name, size, count] : shapes) {
      for (const auto& [encoder_name, encoder] : encoders) {
        const std::string name = std::string(mix_name) + "/" + shape_name + "/" + encoder_name;
        benchmark::RegisterBenchmark(name.c_str(), measure<decltype(encoder)>,
                                     Workload{.mix = mix, .image_size = size, .count = count},
                                     encoder)
            ->Unit(benchmark::kMicrosecond);
      }
    }
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
