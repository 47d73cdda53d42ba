#pragma once

#include <cstdint>
#include <string>

#include "qorm_elf/object.hpp"
#include "support/elf_writer.hpp"

namespace load_model {

// What happened on the model's side, to count which paths a run took.
enum class Path : std::uint8_t { loaded, problems, object_error };

struct Comparison {
  Path path = Path::loaded;
  std::string differences;  // empty when the loader and the model agree on every count
};

// Writes the object, loads it with both load_object overloads (owned memory, and a caller's
// buffer inside guard bytes), checks it, lays it out and lists its relocations, and describes every
// way any of them differs from the model: image bytes, sections, symbols, skipped sections,
// problems and their lines, the object error, the resolver's questions, the caller's bytes.
[[nodiscard]] Comparison compare(const elf_writer::Object& object, std::uint32_t image_base,
                                 const qorm_elf::LoadOptions& options);

}  // namespace load_model
