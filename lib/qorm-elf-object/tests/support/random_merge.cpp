/*
 * Builds random mergeable sections in two steps: one pool of strings and constants is drawn first,
 * then each section is assembled from picks out of that pool, so equal pieces recur within and
 * between sections. The pool is only read after it is made. Offsets are drawn last, from the
 * finished section's bytes and entry size, and so must cope with the empty and malformed sections
 * the builder can return.
 */
#include "support/random_merge.hpp"

#include <elf.h>

#include <array>

namespace random_merge {
namespace {

struct MergeKind {
  const char* name;
  bool strings;
  std::uint64_t entry_size;
  std::uint64_t alignment;
};

// One row stands twice, taking two of the seven slots. An entry size must not exceed 16, the
// length of a pool constant.
constexpr std::array<MergeKind, 7> kinds{{
    {".rodata.str1.1", true, 1, 1},
    {".rodata.str1.1", true, 1, 1},
    {".rodata.str1.4", true, 1, 4},
    {".rodata.str2.2", true, 2, 2},
    {".rodata.cst4", false, 4, 4},
    {".rodata.cst8", false, 8, 8},
    {".rodata.cst16", false, 16, 16},
}};

}  // namespace

Pool make_pool(random_draw::Draw& draw) {
  Pool pool;
  // A few words over a small alphabet, and some of their ends, the empty string among them.
  pool.strings.emplace_back();
  const std::size_t words = draw.between(2, 6);
  for (std::size_t word = 0; word < words; ++word) {
    std::vector<std::uint8_t> text(draw.between(1, 7));
    for (std::uint8_t& character : text) character = static_cast<std::uint8_t>('a' + draw.below(3));
    pool.strings.push_back(text);
    if (draw.chance(0.6)) {
      const std::size_t cut = draw.below(text.size());
      // The cut is below the length, so an end is never empty: "abca" cut at 2 gives "ca", and a
      // cut at 0 repeats the whole word.
      pool.strings.emplace_back(text.begin() + static_cast<std::ptrdiff_t>(cut), text.end());
    }
  }
  const std::size_t constants = draw.between(1, 5);
  for (std::size_t constant = 0; constant < constants; ++constant) {
    std::vector<std::uint8_t> bytes = random_draw::random_bytes(draw, 16);
    if (draw.chance(0.2)) bytes.assign(16, 0);  // a constant of zeros, like a terminator
    pool.constants.push_back(bytes);
  }
  return pool;
}

elf_writer::Section merge_section(random_draw::Draw& draw, const Pool& pool) {
  const MergeKind& kind = draw.pick(kinds);
  elf_writer::Section section;
  section.name = kind.name;
  section.flags = SHF_ALLOC | SHF_MERGE | (kind.strings ? SHF_STRINGS : 0);
  section.entsize = kind.entry_size;
  section.addralign = kind.alignment;
  const std::size_t pieces = draw.chance(0.1) ? 0 : draw.between(1, 6);
  for (std::size_t piece = 0; piece < pieces; ++piece) {
    if (!kind.strings) {
      const std::vector<std::uint8_t>& constant = draw.pick(pool.constants);
      section.bytes.insert(section.bytes.end(), constant.begin(),
                           constant.begin() + static_cast<std::ptrdiff_t>(kind.entry_size));
      continue;
    }
    for (const std::uint8_t character : draw.pick(pool.strings)) {
      section.bytes.push_back(character);
      // Two-byte characters are stored low byte first, with a terminator as wide as a character:
      // "ab" becomes 61 00 62 00 00 00.
      if (kind.entry_size == 2) section.bytes.push_back(0);
    }
    section.bytes.insert(section.bytes.end(), kind.entry_size, 0);
  }
  const std::uint64_t roll = draw.below(100);
  if (roll < 3) section.entsize = 0;                                  // copied whole
  // Leaves a string without its full terminator, or a constant section whose size is no multiple
  // of its entry size.
  if (roll == 3 && !section.bytes.empty()) section.bytes.pop_back();  // malformed
  return section;
}

std::uint64_t offset_in(random_draw::Draw& draw, const elf_writer::Section& section) {
  const std::uint64_t size = section.bytes.size();
  if (size == 0 || draw.chance(0.03)) return size;
  // Entry size 0 counts as 1 to keep the division below defined. A section shorter than one entry,
  // such as a 4-byte constant that lost a byte (3 / 4 = 0), yields offset 0.
  const std::uint64_t entry = section.entsize == 0 ? 1 : section.entsize;
  if (draw.chance(0.5)) return draw.below(size);
  // Where an entry starts, for constants where a piece does.
  return draw.below(size / entry == 0 ? 1 : size / entry) * entry;
}

}  // namespace random_merge
