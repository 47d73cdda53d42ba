#include "merge.hpp"

#include <elf.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <ranges>
#include <span>
#include <string>

namespace qorm_elf::linking {
namespace {

using Bytes = std::span<const std::uint8_t>;

// The hash of a piece: eight bytes at a time, each word folded in by a multiply and a shift.
std::uint64_t mix(std::uint64_t hash) {
  hash *= 0xbf58476d1ce4e5b9;
  return hash ^ (hash >> 31);
}

std::uint64_t hash_of(Bytes bytes) {
  std::uint64_t hash = 0x9e3779b97f4a7c15 ^ bytes.size();
  std::size_t at = 0;
  for (; bytes.size() - at >= 8; at += 8) hash = mix(hash ^ elf::load_le<std::uint64_t>(bytes, at));
  std::uint64_t rest = 0;
  for (std::size_t byte = 0; at + byte < bytes.size(); ++byte) {
    rest |= std::uint64_t{bytes[at + byte]} << (8 * byte);
  }
  return mix(hash ^ rest);
}

// The distinct pieces in order of first appearance, found again by their bytes: open addressing
// over a table of a power of two slots, at most half full, each 0 or a distinct piece's index + 1.
class DistinctPieces {
 public:
  // The index of the piece with these bytes, added if it is new.
  std::size_t find_or_add(Bytes piece) {
    if (2 * (distinct_.size() + 1) > slots_.size()) grow();
    const std::uint64_t hash = hash_of(piece);
    for (std::size_t slot = hash & (slots_.size() - 1);; slot = (slot + 1) & (slots_.size() - 1)) {
      if (slots_[slot] == 0) {
        slots_[slot] = distinct_.size() + 1;
        distinct_.push_back(piece);
        hashes_.push_back(hash);
        return distinct_.size() - 1;
      }
      const std::size_t index = slots_[slot] - 1;
      if (hashes_[index] == hash && std::ranges::equal(distinct_[index], piece)) return index;
    }
  }
  [[nodiscard]] std::vector<Bytes> pieces() && { return std::move(distinct_); }

 private:
  void grow() {
    std::vector<std::size_t> slots(std::max<std::size_t>(64, 2 * slots_.size()), 0);
    for (std::size_t index = 0; index < distinct_.size(); ++index) {
      std::size_t slot = hashes_[index] & (slots.size() - 1);
      while (slots[slot] != 0) slot = (slot + 1) & (slots.size() - 1);
      slots[slot] = index + 1;
    }
    slots_ = std::move(slots);
  }

  std::vector<std::size_t> slots_;
  std::vector<Bytes> distinct_;
  std::vector<std::uint64_t> hashes_;
};

// One piece of a member: where it starts there, and which distinct piece it is.
struct Cut {
  std::size_t member = 0;
  std::uint64_t input = 0;
  std::size_t distinct = 0;
};

// Whether the entry of `size` bytes at `at` is all zeros: a string's end.
bool ends_string(Bytes bytes, std::size_t at, std::size_t size) {
  return std::ranges::all_of(bytes.subspan(at, size), [](std::uint8_t byte) { return byte == 0; });
}

// One past the terminating entry of the string at `from`, which check_member has seen ends.
std::size_t string_end(Bytes bytes, std::size_t from, std::size_t entry) {
  if (entry == 1) {
    const void* const nul = std::memchr(bytes.data() + from, 0, bytes.size() - from);
    return static_cast<std::size_t>(static_cast<const std::uint8_t*>(nul) - bytes.data()) + 1;
  }
  std::size_t at = from;
  while (!ends_string(bytes, at, entry)) at += entry;
  return at + entry;
}

InputError refused(const LinkInputs& inputs, std::size_t object, const elf::Section& section,
                   const std::string& why) {
  return input_refused(inputs.objects[object].name, Link{std::string(section.name) + ": " + why});
}

// Whether `shorter` ends `longer`, compared from the end.
bool ends(Bytes longer, Bytes shorter) {
  return shorter.size() <= longer.size() &&
         std::ranges::equal(shorter, longer.last(shorter.size()));
}

// Every member's pieces, and the distinct ones in order of first appearance.
struct Pieces {
  std::vector<Bytes> distinct;
  std::vector<Cut> cuts;
};

// A member's size checked against its entry size, and its last string's NUL.
std::expected<void, InputError> check_member(const MergeGroup& group, const LinkInputs& inputs,
                                             std::size_t object, const elf::Section& section) {
  const auto entry = static_cast<std::size_t>(group.entry_size);
  const Bytes bytes = section.bytes;
  if (bytes.size() % entry != 0) {
    return std::unexpected(refused(inputs, object, section,
                                   "size " + std::to_string(bytes.size()) +
                                       " not a multiple of its entry size " +
                                       std::to_string(entry)));
  }
  const bool strings = (group.flags & SHF_STRINGS) != 0;
  if (strings && !bytes.empty() && !ends_string(bytes, bytes.size() - entry, entry)) {
    return std::unexpected(refused(inputs, object, section, "string not NUL-terminated"));
  }
  return {};
}

std::expected<Pieces, InputError> cut_pieces(const MergeGroup& group, const LinkInputs& inputs) {
  const bool strings = (group.flags & SHF_STRINGS) != 0;
  const auto entry = static_cast<std::size_t>(group.entry_size);
  Pieces cut;
  DistinctPieces seen;
  for (std::size_t member = 0; member < group.members.size(); ++member) {
    const auto [object, section] = group.members[member];
    if (auto checked = check_member(group, inputs, object, *section); !checked) {
      return std::unexpected(std::move(checked.error()));
    }
    const Bytes bytes = section->bytes;
    for (std::size_t start = 0; start < bytes.size();) {
      const std::size_t end = strings ? string_end(bytes, start, entry) : start + entry;
      const Bytes piece = bytes.subspan(start, end - start);
      cut.cuts.push_back({.member = member, .input = start, .distinct = seen.find_or_add(piece)});
      start = end;
    }
  }
  cut.distinct = std::move(seen).pieces();
  return cut;
}

// Where each distinct piece went: the piece whose bytes it shares, its offset there, and the
// offset of each piece kept in the merged bytes.
struct Kept {
  std::vector<std::size_t> host;
  std::vector<std::uint64_t> inside;
  std::vector<std::uint64_t> output;
  std::uint64_t size = 0;
};

// The byte `depth` from the end of `bytes`, or -1 past its start: a string read backwards that
// has ended is smaller than any that goes on.
int byte_from_end(Bytes bytes, std::size_t depth) {
  return depth < bytes.size() ? bytes[bytes.size() - 1 - depth] : -1;
}

// Whether `left` read backwards is larger than `right`, their last `depth` bytes being alike.
bool larger_backwards(Bytes left, Bytes right, std::size_t depth) {
  for (;; ++depth) {
    const int left_byte = byte_from_end(left, depth);
    const int right_byte = byte_from_end(right, depth);
    if (left_byte != right_byte) return left_byte > right_byte;
    if (left_byte < 0) return false;
  }
}

// Up to eight bytes of a piece read backwards from `depth` bytes before its end, the first in
// the top byte, and how many there are: ordered as the bytes are, a piece that has ended first
// being the smaller.
struct Window {
  std::uint64_t bytes = 0;
  std::uint64_t count = 0;

  friend auto operator<=>(const Window&, const Window&) = default;
};

Window window_from_end(Bytes bytes, std::size_t depth) {
  if (depth >= bytes.size()) return {};
  const std::size_t before = bytes.size() - depth;
  if (before >= 8) return {.bytes = elf::load_le<std::uint64_t>(bytes, before - 8), .count = 8};
  Window window{.bytes = 0, .count = before};
  for (std::size_t byte = 0; byte < before; ++byte) {
    window.bytes |= std::uint64_t{bytes[before - 1 - byte]} << (56 - (8 * byte));
  }
  return window;
}

// Sorts distinct pieces by their bytes read backwards, largest first: a three-way radix
// quicksort on eight bytes from the end at a time, its ranges kept on a stack of its own, so
// that long strings alike at their ends take no deep recursion.
void sort_backwards(std::vector<std::size_t>& order, const std::vector<Bytes>& pieces) {
  struct Range {
    std::size_t first = 0;
    std::size_t last = 0;
    std::size_t depth = 0;
    bool windowed = false;  // its windows at its depth already read
  };
  constexpr std::size_t small = 16;
  std::vector<Window> windows(order.size());
  std::vector<Range> work{{.first = 0, .last = order.size(), .depth = 0, .windowed = false}};
  while (!work.empty()) {
    const Range range = work.back();
    work.pop_back();
    const auto begin = order.begin() + static_cast<std::ptrdiff_t>(range.first);
    const auto end = order.begin() + static_cast<std::ptrdiff_t>(range.last);
    if (range.last - range.first < small) {
      std::sort(begin, end, [&](std::size_t left, std::size_t right) {
        return larger_backwards(pieces[left], pieces[right], range.depth);
      });
      continue;
    }
    for (std::size_t at = range.first; at < range.last && !range.windowed; ++at) {
      windows[at] = window_from_end(pieces[order[at]], range.depth);
    }
    const Window pivot = windows[range.first + ((range.last - range.first) / 2)];
    // [first, larger) above the pivot, [larger, smaller) at it, [smaller, last) below.
    std::size_t larger = range.first;
    std::size_t smaller = range.last;
    for (std::size_t at = range.first; at < smaller;) {
      if (windows[at] > pivot) {
        std::swap(windows[larger], windows[at]);
        std::swap(order[larger++], order[at++]);
      } else if (windows[at] < pivot) {
        std::swap(windows[at], windows[--smaller]);
        std::swap(order[at], order[smaller]);
      } else {
        ++at;
      }
    }
    work.push_back({.first = range.first, .last = larger, .depth = range.depth, .windowed = true});
    work.push_back({.first = smaller, .last = range.last, .depth = range.depth, .windowed = true});
    // Pieces alike up to where they all end are one piece: distinct pieces differ.
    if (pivot.count == 8) {
      work.push_back(
          {.first = larger, .last = smaller, .depth = range.depth + 8, .windowed = false});
    }
  }
}

// A string shares the bytes of one it ends, at the same place from the end, when the place keeps
// the alignment. Ordered by their bytes read backwards, largest first, the strings that a string
// ends lie just before it, nearest first: it takes the nearest whose place keeps the alignment.
void share_tails(const Pieces& cut, std::uint64_t alignment, Kept& kept) {
  std::vector<std::size_t> order(kept.host);
  sort_backwards(order, cut.distinct);
  for (std::size_t at = 1; at < order.size(); ++at) {
    const std::size_t piece = order[at];
    for (std::size_t before_at = at; before_at-- > 0;) {
      const std::size_t before = order[before_at];
      if (!ends(cut.distinct[before], cut.distinct[piece])) break;
      const std::uint64_t offset =
          kept.inside[before] + cut.distinct[before].size() - cut.distinct[piece].size();
      if (offset % alignment != 0) continue;
      kept.host[piece] = kept.host[before];
      kept.inside[piece] = offset;
      break;
    }
  }
}

// The kept pieces' places, or nullopt when their alignment padding takes them past `limit`.
std::optional<Kept> keep_pieces(const Pieces& cut, const MergeGroup& group, std::uint64_t limit) {
  const std::size_t count = cut.distinct.size();
  Kept kept{.host = std::vector<std::size_t>(count),
            .inside = std::vector<std::uint64_t>(count, 0),
            .output = std::vector<std::uint64_t>(count, 0),
            .size = 0};
  for (std::size_t index = 0; index < count; ++index) kept.host[index] = index;
  if ((group.flags & SHF_STRINGS) != 0) share_tails(cut, group.alignment, kept);
  for (std::size_t index = 0; index < count; ++index) {
    if (kept.host[index] != index) continue;
    // Each piece is at most `limit` past a place at most `limit`: no sum wraps.
    const std::uint64_t padding = (group.alignment - kept.size % group.alignment) % group.alignment;
    if (padding > limit - kept.size) return std::nullopt;
    kept.size += padding;
    kept.output[index] = kept.size;
    if (cut.distinct[index].size() > limit - kept.size) return std::nullopt;
    kept.size += cut.distinct[index].size();
  }
  return kept;
}

}  // namespace

bool mergeable(const elf::Section& section, bool relocated) {
  return (section.flags & SHF_MERGE) != 0 && section.entry_size != 0 && !section.no_bits() &&
         !section.outside_file && !relocated;
}

bool MergeGroup::holds(const elf::Section& section) const {
  return (section.flags & (SHF_MERGE | SHF_STRINGS)) == flags && section.entry_size == entry_size &&
         std::max<std::uint64_t>(section.alignment, 1) == alignment;
}

std::expected<void, InputError> merge(MergeGroup& group, const LinkInputs& inputs,
                                      std::uint64_t limit) {
  auto cut = cut_pieces(group, inputs);
  if (!cut) return std::unexpected(std::move(cut.error()));
  const std::optional<Kept> padded = keep_pieces(*cut, group, limit);
  if (!padded) {
    const auto& [object, section] = group.members.front();
    return std::unexpected(refused(inputs, object, *section,
                                   "merged pieces at their alignment larger than the image"));
  }
  const Kept& kept = *padded;
  group.bytes.assign(static_cast<std::size_t>(kept.size), 0);
  for (std::size_t index = 0; index < cut->distinct.size(); ++index) {
    if (kept.host[index] == index) {
      std::ranges::copy(cut->distinct[index],
                        group.bytes.begin() + static_cast<std::ptrdiff_t>(kept.output[index]));
    }
  }
  group.pieces.resize(group.members.size());
  for (std::size_t member = 0; member < group.members.size(); ++member) {
    group.pieces[member].size = group.members[member].second->size;
  }
  for (const Cut& piece : cut->cuts) {
    group.pieces[piece.member].pieces.push_back(
        {.input = piece.input,
         .output = kept.output[kept.host[piece.distinct]] + kept.inside[piece.distinct]});
  }
  return {};
}

std::vector<std::size_t> placing_order(const std::vector<MergeGroup>& groups) {
  std::vector<std::pair<std::uint64_t, std::size_t>> keys;
  keys.reserve(groups.size());
  for (std::size_t at = 0; at < groups.size(); ++at) keys.emplace_back(~groups[at].alignment, at);
  std::ranges::sort(keys);
  std::vector<std::size_t> order;
  order.reserve(keys.size());
  for (const auto& [alignment, at] : keys) order.push_back(at);
  return order;
}

bool RelocatedSections::operator()(std::size_t object, std::size_t section) {
  auto [found, added] = by_object_.try_emplace(object);
  if (added) {
    const elf::File& file = inputs_.objects[object].file;
    found->second.resize(file.sections().size(), false);
    for (const elf::Section& other : file.sections()) {
      if (other.relocations() && other.info < found->second.size()) {
        found->second[other.info] = true;
      }
    }
  }
  return section < found->second.size() && found->second[section];
}

}  // namespace qorm_elf::linking
