#pragma once

// A second statement of the loader's rules, written from its public header alone: it works on
// the writer's description of an object rather than on its bytes, computes every address in
// 128 bits, and places each field with the applier's reference model.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "qorm_elf/object.hpp"
#include "support/elf_writer.hpp"

namespace load_model {

// The object as its file holds it: ELF32 keeps 32 bits of every address, size and offset, 8
// bits of a relocation's type, and a sign-extended 32-bit addend.
[[nodiscard]] elf_writer::Object stored(elf_writer::Object object);

// Where the allocated sections go, or the Object message that refuses the layout.
struct Placement {
  std::vector<std::optional<std::uint64_t>> address;  // by header index; none when not placed
  std::uint64_t size = 0;
  std::string error;
};

[[nodiscard]] Placement place(const elf_writer::Object& object, std::uint32_t image_base,
                              std::uint64_t image_limit);

// A symbol's value S, or the reason an entry that refers to it is refused.
struct SymbolValue {
  std::uint64_t value = 0;
  std::string refusal;  // "undefined symbol", "common symbol", ...; empty when it has a value
};

[[nodiscard]] SymbolValue symbol_value(const elf_writer::Object& object, const Placement& placement,
                                       std::uint32_t symbol,
                                       const qorm_elf::SymbolResolver& resolve);

struct Problem {
  std::string relocation_section;
  std::size_t entry = 0;
  std::string target_section;
  std::uint64_t offset = 0;
  std::string symbol;
  std::string error;  // rendered, e.g. Link("undefined symbol")
  std::string line;   // the whole line operator<< writes
  std::string text;   // the line with the error's plain message, as message() gives it
};

// The problem with its `line` and `text` written from its other fields.
[[nodiscard]] Problem described(Problem problem);

struct Outcome {
  std::string object_error;  // the Object message when the object is refused as a whole
  std::uint64_t size = 0;
  std::vector<qorm_elf::PlacedSection> sections;
  std::vector<std::uint8_t> image;  // the loaded image; empty when refused
  std::vector<qorm_elf::PlacedSymbol> symbols;
  std::vector<std::string> skipped;
  std::vector<Problem> problems;  // at most the options' limit
  std::size_t omitted = 0;        // the problems past the limit

  [[nodiscard]] bool loaded() const {
    return object_error.empty() && problems.empty() && omitted == 0;
  }
};

// How the loader names a machine: `machine 62 (NAME)` with the name qorm_elf::machine_name
// gives it, or `machine 7` for a number it gives none.
[[nodiscard]] std::string described_machine(std::uint16_t machine);

// Why an object for `machine` is refused, or empty: with `wanted` every other number is, without
// it only a named one; the refusal is `object for ` and the named machine, or else
// "object for another machine".
[[nodiscard]] std::string machine_refusal(std::uint16_t machine,
                                          std::optional<std::uint16_t> wanted);

[[nodiscard]] Outcome load(const elf_writer::Object& written, std::uint32_t image_base,
                           const qorm_elf::LoadOptions& options);

// What list_relocations gives for the object, every REL and RELA section in header order; none
// when it is refused for an entry that names a symbol past the table.
[[nodiscard]] std::optional<std::vector<qorm_elf::RelocationEntry>> list(
    const elf_writer::Object& written);

}  // namespace load_model
