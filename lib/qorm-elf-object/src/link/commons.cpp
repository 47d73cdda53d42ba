#include "commons.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <limits>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "loading.hpp"

namespace qorm_elf::linking {
namespace {

// bfd's hash of a name, in the 64 bits of a 64-bit host's `unsigned long`.
std::uint64_t name_hash(std::string_view name) {
  std::uint64_t hash = 0;
  for (const char c : name) {
    const std::uint64_t byte = static_cast<unsigned char>(c);
    hash += byte + (byte << 17U);
    hash ^= hash >> 2U;
  }
  const std::uint64_t length = name.size();
  hash += length + (length << 17U);
  hash ^= hash >> 2U;
  return hash;
}

// GNU ld's table of global names as bfd keeps it: buckets of chained entries, a name entering
// at the head of its bucket; past 3/4 full the table grows to the next prime of bfd's list, each
// run of one hash moved in its order to the head of its new bucket.
class NameTable {
 public:
  NameTable() : heads_(4051, none) {}

  // Enters a name the first time it is named, as bfd's lookup creates it.
  void enter(std::string_view name) {
    if (!names_.insert(name).second) return;
    const std::uint64_t hash = name_hash(name);
    std::size_t& head = heads_[hash % heads_.size()];
    entries_.push_back({.name = name, .hash = hash, .next = head});
    head = entries_.size() - 1;
    if (entries_.size() > heads_.size() * 3 / 4) grow();
  }

  // Each name's place in a walk of the table: bucket by bucket, each from its head.
  [[nodiscard]] std::unordered_map<std::string_view, std::size_t> walk() const {
    std::unordered_map<std::string_view, std::size_t> position;
    for (const std::size_t head : heads_) {
      for (std::size_t at = head; at != none; at = entries_[at].next) {
        position.emplace(entries_[at].name, position.size());
      }
    }
    return position;
  }

 private:
  static constexpr std::size_t none = static_cast<std::size_t>(-1);

  struct Entry {
    std::string_view name;
    std::uint64_t hash = 0;
    std::size_t next = none;
  };

  void grow() {
    static constexpr std::array<std::size_t, 20> primes{
        4093,     8191,      16381,     32749,     65521,      131071,    262139,
        524287,   1048573,   2097143,   4194301,   8388593,    16777213,  33554393,
        67108859, 134217689, 268435399, 536870909, 1073741789, 2147483647};
    const auto* const next = std::ranges::upper_bound(primes, heads_.size());
    if (next == primes.end()) return;
    std::vector<std::size_t> grown(*next, none);
    for (std::size_t& head : heads_) {
      while (head != none) {
        const std::size_t chain = head;
        std::size_t end = chain;
        while (entries_[end].next != none &&
               entries_[entries_[end].next].hash == entries_[chain].hash) {
          end = entries_[end].next;
        }
        head = entries_[end].next;
        std::size_t& target = grown[entries_[chain].hash % grown.size()];
        entries_[end].next = target;
        target = chain;
      }
    }
    heads_ = std::move(grown);
  }

  std::vector<Entry> entries_;
  std::vector<std::size_t> heads_;  // by bucket, its first entry
  std::unordered_set<std::string_view> names_;
};

// Which of GNU ld's passes of --sort-common allocates a common of `alignment`: descending, the
// powers of two from 4 up, then 3, 2, 1 and 0; ascending, 0 to 4, then the larger ones.
std::size_t sort_pass(CommonSort sort, std::uint64_t alignment) {
  const auto power =
      static_cast<std::size_t>(std::bit_width(std::max<std::uint64_t>(alignment, 1) - 1));
  switch (sort) {
    case CommonSort::descending: return 4 - std::min<std::size_t>(power, 4);
    case CommonSort::ascending: return std::min<std::size_t>(power, 5);
    case CommonSort::none: break;
  }
  return 0;
}

// The commons of the link (those gc_sections left out too, if `with_unused`), sorted by
// `position`'s group, then sort pass, then `position` (unique within a group).
template <typename Position>
std::vector<InputPiece> sorted_commons(const LinkInputs& inputs, CommonSort sort, bool with_unused,
                                       Position position) {
  std::vector<std::pair<std::tuple<std::size_t, std::size_t, std::size_t>, InputPiece>> keyed;
  for (const auto& [name, global] : inputs.globals.all()) {
    if (global.kind != Global::Kind::common) continue;
    if (!with_unused && inputs.unused_commons.contains(name)) continue;
    const auto [group, at] = position(name, global);
    keyed.emplace_back(std::tuple{group, sort_pass(sort, global.common_alignment), at},
                       InputPiece{.object = global.object,
                                  .section = nullptr,
                                  .common = name,
                                  .global = &global,
                                  .common_alignment = global.common_alignment});
  }
  std::ranges::sort(keyed, {}, [](const auto& entry) { return entry.first; });
  std::vector<InputPiece> pieces;
  pieces.reserve(keyed.size());
  for (auto& [key, piece] : keyed) pieces.push_back(piece);
  return pieces;
}

// Each input's COMMON section starts at the largest alignment among its commons.
void align_sections(std::vector<InputPiece>& pieces) {
  for (std::size_t first = 0; first < pieces.size();) {
    std::size_t end = first + 1;
    while (end < pieces.size() && pieces[end].object == pieces[first].object) ++end;
    for (std::size_t at = first + 1; at < end; ++at) {
      pieces[first].common_alignment =
          std::max(pieces[first].common_alignment, pieces[at].common_alignment);
    }
    first = end;
  }
}

}  // namespace

bool has_commons(const LinkInputs& inputs) {
  return std::ranges::any_of(inputs.globals.all(), [](const auto& entry) {
    return entry.second.kind == Global::Kind::common;
  });
}

Commons commons_in_link_order(const LinkInputs& inputs, CommonSort sort) {
  return {.pieces = sorted_commons(inputs, sort, false,
                                   [](std::string_view, const Global& global) {
                                     return std::pair<std::size_t, std::size_t>{
                                         0, global.common_order};
                                   }),
          .with_their_input = false};
}

GnuCommons commons_in_gnu_order(const LinkInputs& inputs,
                                const std::vector<std::size_t>& load_order, CommonSort sort) {
  GnuCommons result{.placed = {.pieces = {}, .with_their_input = true}, .listed = {}};
  if (!has_commons(inputs)) return result;
  NameTable table;
  std::vector<std::size_t> loaded_at(inputs.objects.size(), 0);
  for (std::size_t at = 0; at < load_order.size(); ++at) {
    loaded_at[load_order[at]] = at;
    for (const elf::Symbol& symbol : inputs.objects[load_order[at]].symbols) {
      if (symbol.local() || symbol.name.empty()) continue;
      table.enter(symbol.name);
    }
  }
  const std::unordered_map<std::string_view, std::size_t> walk = table.walk();
  const auto walked = [&](std::string_view name) {
    const auto found = walk.find(name);
    return found == walk.end() ? walk.size() : found->second;
  };
  for (const InputPiece& piece :
       sorted_commons(inputs, sort, true, [&](std::string_view name, const Global&) {
         return std::pair<std::size_t, std::size_t>{0, walked(name)};
       })) {
    result.listed.push_back(piece.common);
  }
  result.placed.pieces =
      sorted_commons(inputs, sort, false, [&](std::string_view name, const Global& global) {
        return std::pair{loaded_at[global.object], walked(name)};
      });
  align_sections(result.placed.pieces);
  return result;
}

std::vector<std::optional<std::uint64_t>> unused_common_sections(
    const LinkInputs& inputs, const std::vector<std::string_view>& listed) {
  std::vector<std::optional<std::uint64_t>> sizes(inputs.objects.size());
  for (const std::string_view name : listed) {
    if (!inputs.unused_commons.contains(name)) continue;
    const Global& global = *inputs.globals.find(name);
    // A size past 2^64 - 1 is shown as the largest: the section is listed, never laid out.
    std::uint64_t end = std::numeric_limits<std::uint64_t>::max();
    const auto start = loading::aligned(sizes[global.object].value_or(0), global.common_alignment);
    if (start && __builtin_add_overflow(*start, global.common_size, &end)) {
      end = std::numeric_limits<std::uint64_t>::max();
    }
    sizes[global.object] = end;
  }
  return sizes;
}

}  // namespace qorm_elf::linking
