#include "merge.hpp"

#include <elf.h>

#include <algorithm>
#include <optional>
#include <ranges>
#include <span>
#include <string>
#include <unordered_map>

namespace qorm_elf::linking {
namespace {

using Bytes = std::span<const std::uint8_t>;

struct BytesHash {
  std::size_t operator()(Bytes bytes) const noexcept {
    std::uint64_t hash = 0xcbf29ce484222325;  // FNV-1a
    for (const std::uint8_t byte : bytes) hash = (hash ^ byte) * 0x100000001b3;
    return static_cast<std::size_t>(hash);
  }
};

struct BytesEqual {
  bool operator()(Bytes left, Bytes right) const noexcept {
    return std::ranges::equal(left, right);
  }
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
  std::unordered_map<Bytes, std::size_t, BytesHash, BytesEqual> seen;
  for (std::size_t member = 0; member < group.members.size(); ++member) {
    const auto [object, section] = group.members[member];
    if (auto checked = check_member(group, inputs, object, *section); !checked) {
      return std::unexpected(std::move(checked.error()));
    }
    const Bytes bytes = section->bytes;
    std::size_t start = 0;
    for (std::size_t at = 0; at < bytes.size(); at += entry) {
      if (strings && !ends_string(bytes, at, entry)) continue;
      const Bytes piece = bytes.subspan(start, at + entry - start);
      const auto [found, added] = seen.try_emplace(piece, cut.distinct.size());
      if (added) cut.distinct.push_back(piece);
      cut.cuts.push_back({.member = member, .input = start, .distinct = found->second});
      start = at + entry;
    }
  }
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

// A string shares the bytes of one it ends, at the same place from the end, when the place keeps
// the alignment. Ordered by their bytes read backwards, largest first, the strings that a string
// ends lie just before it, nearest first: it takes the nearest whose place keeps the alignment.
void share_tails(const Pieces& cut, std::uint64_t alignment, Kept& kept) {
  std::vector<std::size_t> order(kept.host);
  std::ranges::sort(order, [&](std::size_t left, std::size_t right) {
    return std::ranges::lexicographical_compare(cut.distinct[right] | std::views::reverse,
                                                cut.distinct[left] | std::views::reverse);
  });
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

}  // namespace qorm_elf::linking
