// load_object of the benchmark object into a caller's buffer, against the floor: the same
// section copied into a buffer of the same size and the same values applied with
// apply_relocations. Both run in one process, each iteration timing one of each, so that the
// ratio comes from one run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string_view>
#include <vector>

#include "bench_object.hpp"
#include "qorm_elf/object.hpp"

namespace {

const bench::BenchObject& bench_object() {
  static const bench::BenchObject object = bench::write_bench_object();
  return object;
}

double median(std::vector<double> samples) {
  std::ranges::sort(samples);
  return samples[samples.size() / 2];
}

template <typename Work>
double seconds(Work&& work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void LoadAgainstFloor(benchmark::State& state) {
  const bench::BenchObject& object = bench_object();
  const auto layout = qorm_elf::layout_object(object.bytes, bench::image_base);
  if (!layout) {
    state.SkipWithError("the benchmark object does not lay out");
    return;
  }
  // Both buffers are touched once before timing, as a loader's region or a reused arena is.
  std::vector<std::uint8_t> image(layout->size, 0);
  std::vector<std::uint8_t> floor_image(layout->size, 0);
  const std::span<const std::uint8_t> text(object.bytes.data() + object.text_offset,
                                           bench::text_size);
  std::vector<double> load_seconds;
  std::vector<double> floor_seconds;
  for (auto _ : state) {
    const double floor = seconds([&] {
      std::memcpy(floor_image.data(), text.data(), text.size());
      const auto applied =
          qorm_elf::apply_relocations(floor_image, object.table, bench::image_base);
      benchmark::DoNotOptimize(applied.has_value());
    });
    const double load = seconds([&] {
      const auto loaded = qorm_elf::load_object(object.bytes, bench::image_base, image);
      benchmark::DoNotOptimize(loaded.has_value());
      if (!loaded) state.SkipWithError("the benchmark object was refused");
    });
    floor_seconds.push_back(floor);
    load_seconds.push_back(load);
    state.SetIterationTime(load);
  }
  if (image != floor_image) state.SkipWithError("the load and the floor disagree");
  const double load = median(load_seconds);
  const double floor = median(floor_seconds);
  state.counters["load_ms"] = load * 1e3;
  state.counters["floor_ms"] = floor * 1e3;
  state.counters["ratio"] = load / floor;
}
BENCHMARK(LoadAgainstFloor)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(15);

}  // namespace

// `--write-object PATH` writes the benchmark object to PATH instead of running, for the
// command-line tool's benchmark and the peak-memory measurement.
int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "--write-object") {
    const std::vector<std::uint8_t>& bytes = bench_object().bytes;
    std::ofstream out(argv[2], std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    return out ? 0 : 1;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
