#include <elf.h>

#include <algorithm>
#include <map>
#include <string>

#include "qorm_elf/image.hpp"

namespace qorm_elf {
namespace {

std::uint8_t elf_binding(Binding binding) {
  switch (binding) {
    case Binding::local: return STB_LOCAL;
    case Binding::weak: return STB_WEAK;
    case Binding::global: break;
  }
  // Reached for Binding::global, and also gives a result for a value that matches none of the
  // cases.
  return STB_GLOBAL;
}

}  // namespace

std::vector<LoadChunk> load_chunks(const LinkedImage& image) {
  std::vector<LoadChunk> chunks;
  for (std::size_t index = 0; index < image.sections().size(); ++index) {
    const OutputSection& section = image.sections()[index];
    if (section.type == SHT_NOBITS || section.size == 0 || (section.flags & SHF_ALLOC) == 0) {
      continue;  // nothing to load: no bytes, or a script's COPY or INFO section
    }
    chunks.push_back({.name = section.name,
                      .load_address = section.load_address,
                      .bytes = image.section_bytes(index)});
  }
  // Sections at one load address keep their order (sorted by value, not stably: clang
  // deprecates the temporary buffer that a stable sort takes).
  std::vector<std::pair<std::uint64_t, std::size_t>> keys;
  keys.reserve(chunks.size());
  for (std::size_t index = 0; index < chunks.size(); ++index) {
    keys.emplace_back(chunks[index].load_address, index);
  }
  std::ranges::sort(keys);
  std::vector<LoadChunk> sorted;
  sorted.reserve(keys.size());
  for (const auto& key : keys) sorted.push_back(chunks[key.second]);
  return sorted;
}

Executable executable_of(const LinkedImage& image, bool strip_debug) {
  Executable executable{.is64 = image.is64(),
                        .machine = image.machine(),
                        .entry = image.entry(),
                        .sections = {},
                        .symbols = {},
                        .build_id = std::nullopt};
  std::vector<std::size_t> order(image.sections().size());
  for (std::size_t index = 0; index < order.size(); ++index) order[index] = index;
  std::ranges::sort(order, {}, [&](std::size_t index) {
    return std::pair(image.sections()[index].address, index);
  });
  std::map<std::string, std::size_t, std::less<>> regions;
  std::map<std::string, std::size_t, std::less<>> by_name;
  for (const std::size_t index : order) {
    const OutputSection& section = image.sections()[index];
    const auto region = regions.try_emplace(section.region, regions.size()).first->second;
    by_name.try_emplace(section.name, executable.sections.size());
    executable.sections.push_back({.name = section.name,
                                   .type = section.type,
                                   .flags = section.flags,
                                   .address = section.address,
                                   .load_address = section.load_address,
                                   .alignment = section.alignment,
                                   .size = section.size,
                                   .bytes = section.type == SHT_NOBITS
                                                ? std::span<const std::uint8_t>()
                                                : image.section_bytes(index),
                                   .region = region,
                                   .entry_size = section.entry_size});
  }
  if (!strip_debug) {
    for (std::size_t index = 0; index < image.debug_sections().size(); ++index) {
      const OutputSection& section = image.debug_sections()[index];
      by_name.try_emplace(section.name, executable.sections.size());
      executable.sections.push_back({.name = section.name,
                                     .type = section.type,
                                     .flags = section.flags,
                                     .address = 0,
                                     .load_address = 0,
                                     .alignment = section.alignment,
                                     .size = section.size,
                                     .bytes = image.debug_bytes(index),
                                     .region = 0,
                                     .entry_size = section.entry_size});
    }
  }
  const auto add = [&](const LinkedSymbol& symbol) {
    std::optional<std::size_t> section;
    if (!symbol.section.empty()) {
      const auto found = by_name.find(symbol.section);
      // A symbol in a stripped debug section goes with it.
      if (found == by_name.end()) return;
      section = found->second;
    }
    executable.symbols.push_back(
        {.name = symbol.name,
         .value = symbol.address,
         .size = symbol.size,
         // A script's HIDDEN symbol is the image's own.
         .binding = symbol.hidden ? std::uint8_t{STB_LOCAL} : elf_binding(symbol.binding),
         .type = symbol.type,
         .section = section});
  };
  std::ranges::for_each(image.locals(), add);
  std::ranges::for_each(image.symbols(), add);
  if (const auto& note = image.build_id()) {
    // The allocated section with bytes that holds the note.
    for (std::size_t index = 0; index < executable.sections.size(); ++index) {
      const ExecutableSection& section = executable.sections[index];
      if (section.bytes.empty() || section.address > note->address ||
          note->address - section.address >= section.size) {
        continue;
      }
      executable.build_id = ExecutableBuildId{.style = note->style,
                                              .section = index,
                                              .offset = note->address - section.address,
                                              .size = note->size};
      break;
    }
  }
  return executable;
}

}  // namespace qorm_elf
