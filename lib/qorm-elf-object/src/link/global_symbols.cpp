/*
 * Resolves every non-local name of a link to one Global entry, fed one object at a time. Each
 * symbol is sorted by defines() into a reference, a common or a definition, and the entry's kind
 * only ever rises. Entries hold object and symbol indexes, so objects already added must keep
 * their places; after reordering them the table has to be built anew. Wrapping renames references
 * before they are added, and cross_references lists names from the objects alone.
 */
#include "global_symbols.hpp"

#include <algorithm>
#include <map>

namespace qorm_elf::linking {

bool defines(const LinkObject& object, const elf::Symbol& symbol) {
  if (symbol.local() || symbol.name.empty() || symbol.place == elf::Place::undefined) return false;
  return symbol.place != elf::Place::section || !object.is_dropped(symbol.section);
}

// For a common symbol the offset is its st_value, which is its alignment.
Definition definition_of(const LinkObject& object, const elf::Symbol& symbol) {
  std::string section = "*ABS*";
  if (symbol.place == elf::Place::section) {
    section = object.file.sections()[symbol.section].name;
  } else if (symbol.place == elf::Place::common) {
    section = "*COM*";
  }
  return {.input = object.name, .section = std::move(section), .offset = symbol.value};
}

void GlobalSymbols::add(std::span<const LinkObject> objects, std::size_t index) {
  const LinkObject& object = objects[index];
  // Entry 0 of an ELF symbol table is the reserved null symbol.
  for (std::size_t at = 1; at < object.symbols.size(); ++at) {
    const elf::Symbol& symbol = object.symbols[at];
    if (symbol.local() || symbol.name.empty()) continue;
    Global& global = names_.try_emplace(symbol.name).first->second;
    // A definition in a dropped section stands for the kept one: it is a reference.
    if (!defines(object, symbol)) {
      add_reference(global, symbol, index);
    } else if (symbol.place == elf::Place::common) {
      add_common(global, symbol, index, at);
    } else {
      add_definition(global, objects, index, at);
    }
  }
}

// strong_reference stays no_object, so no input is reported as referring to the name, yet being in
// references_ lets it extract an archive member.
void GlobalSymbols::add_undefined(std::string_view name) {
  names_.try_emplace(name);
  references_.push_back(name);
}

void GlobalSymbols::add_reference(Global& global, const elf::Symbol& symbol, std::size_t object) {
  // A weak reference leaves the name in the table but asks for no archive member.
  if (symbol.weak()) return;
  if (global.strong_reference == no_object) global.strong_reference = object;
  references_.push_back(symbol.name);
}

void GlobalSymbols::add_common(Global& global, const elf::Symbol& symbol, std::size_t object,
                               std::size_t at) {
  // st_value of a common symbol is its alignment. The first of the largest is the one shown.
  if (global.common_order == 0) global.common_order = ++commons_;
  // Size and alignment grow separately: size 4 aligned to 8, then size 16 aligned to 4, gives 16
  // aligned to 8, shown at the second symbol. An equal size keeps the earlier one.
  const bool largest = global.object == no_object || symbol.size > global.common_size;
  global.common_size = std::max(global.common_size, symbol.size);
  global.common_alignment = std::max(global.common_alignment, symbol.value);
  if (global.kind == Global::Kind::undefined || (global.kind == Global::Kind::common && largest)) {
    global.kind = Global::Kind::common;
    global.object = object;
    global.symbol = at;
  }
}

void GlobalSymbols::add_definition(Global& global, std::span<const LinkObject> objects,
                                   std::size_t object, std::size_t at) {
  const elf::Symbol& symbol = objects[object].symbols[at];
  const Global::Kind kind = symbol.weak() ? Global::Kind::weak : Global::Kind::strong;
  // The first strong definition stays, so a third is paired with the first as well.
  if (kind == Global::Kind::strong && global.kind == Global::Kind::strong) {
    const LinkObject& first = objects[global.object];
    duplicates_.push_back({.name = std::string(symbol.name),
                           .first = definition_of(first, first.symbols[global.symbol]),
                           .second = definition_of(objects[object], symbol)});
    return;
  }
  // Strictly higher, so the first of several weak definitions wins.
  if (kind > global.kind) {
    global.kind = kind;
    global.object = object;
    global.symbol = at;
  }
}

// name_of returns views into these strings, so they must outlive the symbols renamed with them.
Wrapping::Wrapping(const std::vector<std::string>& wrapped) : wrapped_(&wrapped) {
  wrap_names_.reserve(wrapped.size());
  for (const std::string& name : wrapped) wrap_names_.push_back("__wrap_" + name);
}

std::string_view Wrapping::name_of(const elf::Symbol& symbol) const {
  if (wrapped_->empty() || symbol.local() || symbol.place != elf::Place::undefined) {
    return symbol.name;
  }
  constexpr std::string_view real = "__real_";
  for (std::size_t at = 0; at < wrapped_->size(); ++at) {
    const std::string& name = (*wrapped_)[at];
    // One step only: with `foo` wrapped, `__real_foo` becomes `foo` and is not wrapped again.
    if (symbol.name == name) return wrap_names_[at];
    if (symbol.name.starts_with(real) && symbol.name.substr(real.size()) == name) return name;
  }
  return symbol.name;
}

std::vector<CrossReference> cross_references(std::span<const LinkObject> objects) {
  // The ordered map yields the references sorted by name.
  std::map<std::string_view, std::vector<std::string>> holders;
  for (const LinkObject& object : objects) {
    for (std::size_t at = 1; at < object.symbols.size(); ++at) {
      const elf::Symbol& symbol = object.symbols[at];
      if (symbol.local() || symbol.name.empty()) continue;
      std::vector<std::string>& inputs = holders[symbol.name];
      // An object naming a symbol twice holds it once.
      if (inputs.empty() || inputs.back() != object.name) inputs.push_back(object.name);
    }
  }
  std::vector<CrossReference> references;
  references.reserve(holders.size());
  for (auto& [name, inputs] : holders) {
    references.push_back({.symbol = std::string(name), .inputs = std::move(inputs)});
  }
  return references;
}

// Null for a name never added; later insertions leave the pointer valid.
const Global* GlobalSymbols::find(std::string_view name) const {
  const auto found = names_.find(name);
  return found == names_.end() ? nullptr : &found->second;
}

}  // namespace qorm_elf::linking
