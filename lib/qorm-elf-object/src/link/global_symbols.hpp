#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "objects.hpp"
#include "qorm_elf/link.hpp"

// The global names of a link: which symbol defines each, by the rules lld and mold share.
namespace qorm_elf::linking {

struct Global {
  // In rising precedence: a definition of a higher kind replaces one of a lower kind.
  enum class Kind : std::uint8_t { undefined, common, weak, strong };
  Kind kind = Kind::undefined;
  // The definition (for common, the first of the largest common symbols), as object and symbol
  // index.
  std::size_t object = no_object;
  std::size_t symbol = 0;
  std::uint64_t common_size = 0;
  std::uint64_t common_alignment = 1;
  // The first input with a non-weak undefined reference; no_object when every one is weak.
  std::size_t strong_reference = no_object;
  std::size_t common_order = 0;  // from 1, of the name's first common symbol; 0 for none
};

class GlobalSymbols {
 public:
  // Adds the non-local symbols of `objects[index]`, noting duplicates and non-weak references.
  void add(std::span<const LinkObject> objects, std::size_t index);
  // A name undefined from the start, referred to by no input: `name` outlives the link.
  void add_undefined(std::string_view name);

  [[nodiscard]] const Global* find(std::string_view name) const;
  // The names of non-weak undefined references, in the order they were added (with repeats).
  [[nodiscard]] const std::vector<std::string_view>& references() const { return references_; }
  [[nodiscard]] const std::vector<DuplicateSymbol>& duplicates() const { return duplicates_; }
  // Every name, in no particular order.
  [[nodiscard]] const std::unordered_map<std::string_view, Global>& all() const { return names_; }

 private:
  void add_reference(Global& global, const elf::Symbol& symbol, std::size_t object);
  void add_common(Global& global, const elf::Symbol& symbol, std::size_t object, std::size_t at);
  void add_definition(Global& global, std::span<const LinkObject> objects, std::size_t object,
                      std::size_t at);

  std::unordered_map<std::string_view, Global> names_;  // views into the objects' files
  std::vector<std::string_view> references_;
  std::vector<DuplicateSymbol> duplicates_;
  std::size_t commons_ = 0;
};

// GNU ld's --wrap: the name the link resolves an object's symbol by. An undefined reference to
// a wrapped name is to `__wrap_NAME`, one to `__real_NAME` is to `NAME`; any other symbol, and
// every definition, keeps its own name.
class Wrapping {
 public:
  explicit Wrapping(const std::vector<std::string>& wrapped);
  [[nodiscard]] std::string_view name_of(const elf::Symbol& symbol) const;

 private:
  const std::vector<std::string>* wrapped_;  // the options' names, which outlive the link
  std::vector<std::string> wrap_names_;      // `__wrap_NAME` of each
};

// Every global name of the objects and the objects that hold it, by name (LinkedImage's).
[[nodiscard]] std::vector<CrossReference> cross_references(std::span<const LinkObject> objects);

// Where a defined symbol is, as a duplicate definition names it.
[[nodiscard]] Definition definition_of(const LinkObject& object, const elf::Symbol& symbol);

// Whether `symbol` defines its name for the link: non-local, named, and not undefined nor in a
// section the link dropped.
[[nodiscard]] bool defines(const LinkObject& object, const elf::Symbol& symbol);

}  // namespace qorm_elf::linking
