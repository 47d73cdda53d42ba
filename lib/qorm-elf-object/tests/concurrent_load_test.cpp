// Threads loading objects at once, each object by several threads and every one into memory of
// its own, get what one thread gets alone: libelf's handles and the loader share no state.
#include <gtest/gtest.h>

#include <array>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "qorm_elf/object.hpp"
#include "support/elf_writer.hpp"
#include "support/random_object.hpp"

namespace {

struct Prepared {
  std::vector<std::uint8_t> bytes;
  random_object::Case described;
};

// The load's outcome as one string: the image's bytes and what was placed, or the refusal.
std::string outcome(const Prepared& object) {
  const auto loaded =
      qorm_elf::load_object(object.bytes, object.described.image_base, object.described.options());
  std::ostringstream out;
  if (!loaded) {
    out << loaded.error();
    return std::move(out).str();
  }
  for (const std::uint8_t byte : loaded->bytes()) out << static_cast<int>(byte) << ',';
  for (const auto& symbol : loaded->symbols()) out << symbol.name << '=' << symbol.address << ';';
  const auto listing = qorm_elf::list_relocations(object.bytes);
  for (const auto& listed : listing.value_or(std::vector<qorm_elf::RelocationEntry>{})) {
    out << listed.offset << ';';
  }
  return std::move(out).str();
}

TEST(ConcurrentLoad, ThreadsGetTheSerialOutcome) {
  std::mt19937_64 random(7);
  std::vector<Prepared> objects;
  for (int i = 0; i < 40; ++i) {
    random_object::Case described = random_object::generate(random);
    std::vector<std::uint8_t> bytes = elf_writer::write(described.object).bytes;
    objects.push_back({.bytes = std::move(bytes), .described = std::move(described)});
  }
  std::vector<std::string> serial;
  serial.reserve(objects.size());
  for (const Prepared& object : objects) serial.push_back(outcome(object));

  constexpr std::size_t thread_count = 4;
  std::array<std::vector<std::string>, thread_count> concurrent;
  {
    std::vector<std::jthread> threads;
    threads.reserve(thread_count);
    for (std::size_t t = 0; t < thread_count; ++t) {
      threads.emplace_back([&, t] {
        for (const Prepared& object : objects) concurrent[t].push_back(outcome(object));
      });
    }
  }
  for (std::size_t t = 0; t < thread_count; ++t) EXPECT_EQ(concurrent[t], serial) << "thread " << t;
}

}  // namespace
