#pragma once

// What the random object and random link generators draw alike: numbers from one engine, bytes,
// data sections from a table of kinds, and a resolver over a table of known names.
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "qorm_elf/object.hpp"
#include "support/elf_writer.hpp"

namespace random_draw {

class Draw {
 public:
  explicit Draw(std::mt19937_64& random) : random_(random) {}

  std::uint64_t below(std::uint64_t bound) {
    return std::uniform_int_distribution<std::uint64_t>(0, bound - 1)(random_);
  }
  std::uint64_t between(std::uint64_t first, std::uint64_t last) {
    return std::uniform_int_distribution<std::uint64_t>(first, last)(random_);
  }
  std::uint64_t any() { return random_(); }
  bool chance(double probability) { return std::bernoulli_distribution(probability)(random_); }
  template <typename T, std::size_t N>
  const T& pick(const std::array<T, N>& choices) {
    return choices[below(N)];
  }
  template <typename T>
  const T& pick(const std::vector<T>& choices) {
    return choices[below(choices.size())];
  }
  std::mt19937_64& engine() { return random_; }

 private:
  std::mt19937_64& random_;
};

[[nodiscard]] std::vector<std::uint8_t> random_bytes(Draw& draw, std::size_t size);

struct SectionKind {
  const char* name;
  std::uint32_t type;
  std::uint64_t flags;
};

// A section of one of `kinds`, aligned to one of `alignments`, empty one time in ten and
// otherwise 1 to `largest` bytes long (random bytes, or the size alone for SHT_NOBITS).
template <std::size_t Kinds, std::size_t Alignments>
[[nodiscard]] elf_writer::Section data_section(
    Draw& draw, const std::array<SectionKind, Kinds>& kinds,
    const std::array<std::uint64_t, Alignments>& alignments, std::size_t largest) {
  const SectionKind& kind = draw.pick(kinds);
  elf_writer::Section section;
  section.name = kind.name;
  section.type = kind.type;
  section.flags = kind.flags;
  section.addralign = draw.pick(alignments);
  const std::size_t size = draw.chance(0.1) ? 0 : draw.between(1, largest);
  if (kind.type == SHT_NOBITS) {
    section.nobits_size = size;
  } else {
    section.bytes = random_bytes(draw, size);
  }
  return section;
}

// A resolver that knows the names of `known` (a copy) and no other.
[[nodiscard]] qorm_elf::SymbolResolver resolver_of(
    const std::map<std::string, std::uint64_t, std::less<>>& known);

}  // namespace random_draw
