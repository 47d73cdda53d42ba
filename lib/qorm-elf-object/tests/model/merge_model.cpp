#include "model/merge_model.hpp"

#include <algorithm>
#include <map>
#include <ranges>

namespace merge_model {
namespace {

using Piece = std::string;  // the bytes of a piece, as chars (a map of vectors trips GCC 12)

bool all_zero(std::span<const std::uint8_t> bytes) {
  return std::ranges::count(bytes, std::uint8_t{0}) == static_cast<std::ptrdiff_t>(bytes.size());
}

// Where each piece of a member starts, and its length.
std::vector<std::pair<std::uint64_t, std::uint64_t>> cuts(const Kind& kind,
                                                          std::span<const std::uint8_t> bytes) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
  std::uint64_t start = 0;
  for (std::uint64_t entry = 0; entry < bytes.size(); entry += kind.entry_size) {
    if (kind.strings && !all_zero(bytes.subspan(entry, kind.entry_size))) continue;
    out.emplace_back(start, entry + kind.entry_size - start);
    start = entry + kind.entry_size;
  }
  return out;
}

bool reads_backwards_before(const Piece& left, const Piece& right) {
  return std::ranges::lexicographical_compare(
      left | std::views::reverse, right | std::views::reverse, std::less<>{},
      [](char byte) { return static_cast<std::uint8_t>(byte); });
}

bool ends_with(const Piece& longer, const Piece& shorter) {
  return longer.size() > shorter.size() &&
         std::equal(shorter.rbegin(), shorter.rend(), longer.rbegin());
}

}  // namespace

std::string refusal(const Kind& kind, std::span<const std::uint8_t> bytes) {
  if (bytes.size() % kind.entry_size != 0) {
    return "size " + std::to_string(bytes.size()) + " not a multiple of its entry size " +
           std::to_string(kind.entry_size);
  }
  if (kind.strings && !bytes.empty() && !all_zero(bytes.last(kind.entry_size))) {
    return "string not NUL-terminated";
  }
  return {};
}

std::optional<std::uint64_t> Merged::place(std::size_t member, std::uint64_t at) const {
  if (at >= places.at(member).size()) return std::nullopt;
  return places[member][at];
}

Merged merge(const Kind& kind, const std::vector<std::span<const std::uint8_t>>& members) {
  // The distinct pieces in order of first appearance.
  std::vector<Piece> distinct;
  std::map<Piece, std::size_t> index_of;
  for (const auto bytes : members) {
    for (const auto& [start, length] : cuts(kind, bytes)) {
      const auto piece = bytes.subspan(start, length);
      Piece copy(piece.begin(), piece.end());  // NOLINT(*-narrowing-conversions)
      if (index_of.try_emplace(copy, distinct.size()).second) distinct.push_back(std::move(copy));
    }
  }
  // Each string's host (the piece it lies in, itself when placed) and its offset there, longest
  // first so that every host's own place is known: among the strings it ends at a place that
  // keeps the alignment, the one whose bytes read backwards come first.
  std::vector<std::size_t> host(distinct.size());
  std::vector<std::uint64_t> inside(distinct.size(), 0);
  std::vector<std::size_t> by_length(distinct.size());
  for (std::size_t at = 0; at < distinct.size(); ++at) host[at] = by_length[at] = at;
  // Longest first, then in order of appearance (a sort on both: clang deprecates the temporary
  // buffer of a stable sort).
  std::ranges::sort(by_length, [&](std::size_t left, std::size_t right) {
    return std::pair{distinct[right].size(), left} < std::pair{distinct[left].size(), right};
  });
  for (const std::size_t piece : by_length) {
    if (!kind.strings) break;
    std::optional<std::size_t> chosen;
    for (std::size_t other = 0; other < distinct.size(); ++other) {
      if (!ends_with(distinct[other], distinct[piece])) continue;
      const std::uint64_t offset = inside[other] + distinct[other].size() - distinct[piece].size();
      if (offset % kind.alignment != 0) continue;
      if (!chosen || reads_backwards_before(distinct[other], distinct[*chosen])) chosen = other;
    }
    if (!chosen) continue;
    host[piece] = host[*chosen];
    inside[piece] = inside[*chosen] + distinct[*chosen].size() - distinct[piece].size();
  }
  // The placed pieces in order of first appearance, each at the alignment.
  Merged merged;
  std::vector<std::uint64_t> placed_at(distinct.size(), 0);
  for (std::size_t piece = 0; piece < distinct.size(); ++piece) {
    if (host[piece] != piece) continue;
    const std::uint64_t at =
        (merged.bytes.size() + kind.alignment - 1) / kind.alignment * kind.alignment;
    merged.bytes.resize(at, 0);
    placed_at[piece] = at;
    for (const char byte : distinct[piece]) merged.bytes.push_back(static_cast<std::uint8_t>(byte));
  }
  for (const auto bytes : members) {
    std::vector<std::uint64_t>& places = merged.places.emplace_back();
    for (const auto& [start, length] : cuts(kind, bytes)) {
      const auto bytes_of = bytes.subspan(start, length);
      const std::size_t piece =
          index_of.at(Piece(bytes_of.begin(), bytes_of.end()));  // NOLINT(*-narrowing-conversions)
      for (std::uint64_t byte = 0; byte < length; ++byte) {
        places.push_back(placed_at[host[piece]] + inside[piece] + byte);
      }
    }
  }
  return merged;
}

}  // namespace merge_model
