/*
 * Opens one relocatable object into a LinkObject, then settles which of its COMDAT groups the link
 * keeps. Reading touches only the object itself, while the group check shares one signature set
 * across objects, so it has to run one object at a time in link order: the first group with a
 * signature stays, and later ones have their members marked in `dropped`.
 */
#include "objects.hpp"

#include <elf.h>

namespace qorm_elf::linking {
namespace {

// Drops the members of `group` when its signature was seen before; refuses flags other than
// GRP_COMDAT. A group without flags is no COMDAT group and drops nothing.
std::expected<void, ElfError> check_group(LinkObject& object, const elf::Section& group,
                                          Signatures& signatures) {
  // A group's contents are 32-bit words: the flags first, then one section index each. A 12-byte
  // group therefore has two members, at offsets 4 and 8.
  constexpr std::size_t word = 4;
  if (group.size < word || group.size % word != 0) {
    return std::unexpected(elf::refusal("wrong group section size"));
  }
  const auto flags = elf::load_le<std::uint32_t>(group.bytes, 0);
  if ((flags & ~std::uint32_t{GRP_COMDAT}) != 0) {
    return std::unexpected(elf::refusal("group flags other than GRP_COMDAT"));
  }
  const auto table = object.file.symbol_table_of(group);
  if (!table) return std::unexpected(table.error());
  const auto symbols = object.file.symbol_table(**table);
  if (!symbols) return std::unexpected(symbols.error());
  if (group.info >= symbols->count) {
    return std::unexpected(elf::refusal("symbol index out of range"));
  }
  const auto signature = object.file.symbol(*symbols, group.info);
  if (!signature) return std::unexpected(signature.error());
  // Every index is checked before `signatures` or `dropped` changes, so a refused group leaves
  // both as they were.
  std::vector<std::size_t> members;
  for (std::size_t at = word; at < group.size; at += word) {
    const auto member = elf::load_le<std::uint32_t>(group.bytes, at);
    if (member >= object.file.sections().size()) {
      return std::unexpected(elf::refusal("section index out of range"));
    }
    members.push_back(member);
  }
  if (flags == 0) return {};
  // A section symbol stands for its section, so that section's name serves as the signature.
  const std::string_view name =
      signature->is_section_symbol() && signature->place == elf::Place::section
          ? object.file.sections()[signature->section].name
          : signature->name;
  if (signatures.emplace(name).second) return {};
  for (const std::size_t member : members) object.dropped[member] = DroppedSection::Reason::comdat;
  return {};
}

}  // namespace

std::expected<LinkObject, ElfError> read_object(std::string name,
                                                std::span<const std::uint8_t> bytes) {
  auto file = elf::File::open(bytes, elf::File::Kind::relocatable);
  if (!file) return std::unexpected(std::move(file.error()));
  LinkObject object{.name = std::move(name),
                    .file = std::move(*file),
                    .symbol_table = 0,
                    .symbols = {},
                    .input = 0,
                    .member_offset = std::nullopt,
                    .dropped = {}};
  // One entry for each section, which lets check_group index it with any member that passed its
  // range check.
  object.dropped.resize(object.file.sections().size());
  for (const elf::Section& section : object.file.sections()) {
    // Only the first symbol table is read; index 0 can mean none because ELF reserves section 0.
    if (section.type == SHT_SYMTAB && object.symbol_table == 0) {
      auto symbols = object.file.symbols(section);
      if (!symbols) return std::unexpected(std::move(symbols.error()));
      object.symbol_table = section.index;
      object.symbols = std::move(*symbols);
    }
  }
  return object;
}

std::expected<void, ElfError> check_groups(LinkObject& object, Signatures& signatures) {
  for (const elf::Section& section : object.file.sections()) {
    if (section.type != SHT_GROUP) continue;
    if (auto checked = check_group(object, section, signatures); !checked) return checked;
  }
  return {};
}

}  // namespace qorm_elf::linking
