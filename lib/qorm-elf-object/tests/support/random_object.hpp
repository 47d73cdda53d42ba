#pragma once

// Random relocatable objects for holding the loader against the model: every kind of section
// and symbol, REL and RELA tables of accepted and rejected codes, values aimed at the edges of
// each field, fields at and past the ends of their sections, undefined symbols that the
// resolver does and does not know.
#include <cstddef>
#include <cstdint>
#include <map>
#include <random>
#include <string>

#include "qorm_elf/object.hpp"
#include "support/elf_writer.hpp"

namespace random_object {

struct Case {
  elf_writer::Object object;
  std::uint32_t image_base = 0;
  bool has_resolver = false;
  std::map<std::string, std::uint64_t, std::less<>> known;  // what the resolver knows
  std::size_t problem_limit = 20;

  [[nodiscard]] qorm_elf::LoadOptions options() const;
};

[[nodiscard]] Case generate(std::mt19937_64& random);

}  // namespace random_object
