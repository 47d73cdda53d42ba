#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

#include "encoder.hpp"
#include "refusals.hpp"

// A whole table of relocations, for the C++ table of Relocation and for the C interface's
// table of qorm_elf_relocation alike: both have an offset, a code and a value, so one template
// serves both and the caller's table is read in place.
namespace qorm_elf::core {

// The first entry of a table that is refused, and why.
struct BatchRefusal {
  std::size_t index = 0;
  std::size_t offset = 0;
  refusals::Refusal refusal;
};

// What the checks of one code need, with a batch's image base and size already applied. As
// wide as a row of the code table, so that one index finds both.
struct alignas(sizeof(codes::Encoding)) Bounds {
  std::uint64_t origin = 0;
  std::uint64_t limit = 0;
  // The scale in the low bits, for the rotation, which reads only those; all ones, with a
  // limit of 0, when no value passes: a rejected code, or a field wider than the image. Or-ed
  // into the rotated distance, the scale cannot lift it past a limit, whose low bits are all
  // ones.
  std::uint64_t shift_or_reject = 0;
  std::size_t last_offset = 0;  // the largest offset at which the field lies inside the image

  Bounds() = default;
  Bounds(const codes::Encoding& encoding, std::uint32_t image_base, std::size_t image_size) {
    std::size_t room = 0;
    const bool wider_than_image = __builtin_sub_overflow(image_size, encoding.width, &room);
    const bool refuses_all = encoding.rejected || wider_than_image;
    origin = encoding.origin(image_base);
    limit = refuses_all ? 0 : encoding.limit();
    shift_or_reject = refuses_all ? ~std::uint64_t{0} : encoding.shift;
    last_offset = room | encoding.spans_nothing;  // all ones for code 0: any offset will do
  }

  // Whether apply_relocation refuses the entry, with every check folded into one compare of
  // the value and one of the offset. The distance from the origin, rotated right by the scale,
  // exceeds the limit when the value is below the origin (it wraps), when the division would
  // leave a remainder (its bits land on top) and when the quantity is too large.
  [[nodiscard, gnu::always_inline]] bool refuses(std::size_t offset, std::uint64_t value) const {
    const std::uint64_t rotated =
        std::rotr(value - origin, static_cast<int>(shift_or_reject & shift_bits)) | shift_or_reject;
    return (rotated > limit) | (offset > last_offset);
  }
  [[nodiscard]] std::uint64_t quantity(std::uint64_t value) const {
    return (value - origin) >> (shift_or_reject & shift_bits);
  }

  static constexpr std::uint64_t shift_bits = 63;
};
static_assert(sizeof(Bounds) == sizeof(codes::Encoding));
static_assert(std::ranges::all_of(codes::encodings,
                                  [](const codes::Encoding& encoding) {
                                    return encoding.rejected ||
                                           (encoding.limit() & Bounds::shift_bits) ==
                                               Bounds::shift_bits;
                                  }),
              "or-ing the scale into the rotated distance must not lift it past a limit");

// The checks of every code with one batch's image base and size applied, built once.
class Checks {
 public:
  Checks(std::uint32_t image_base, std::size_t image_size) : image_base_(image_base) {
    for (std::size_t i = 0; i < codes::encodings.size(); ++i) {
      bounds_[i] = Bounds(codes::encodings[i], image_base, image_size);
    }
  }

  [[nodiscard]] const Bounds& bounds(std::size_t row) const { return bounds_[row]; }

  // The index of the first entry from `start` on that is refused; the table's size if none.
  // On an accepted table the branch is never taken, so it costs less than folding flags.
  template <typename Entry>
  [[nodiscard]] std::size_t first_refused(std::span<const Entry> entries, std::size_t start) const {
    std::size_t index = start;
    // Four entries a turn, then the refused one among them, if any.
    for (; entries.size() - index >= 4; index += 4) {
      if (refuses(entries[index]) || refuses(entries[index + 1]) || refuses(entries[index + 2]) ||
          refuses(entries[index + 3])) [[unlikely]] {
        break;
      }
    }
    for (; index < entries.size(); ++index) {
      if (refuses(entries[index])) return index;
    }
    return entries.size();
  }

  template <typename Entry>
  [[nodiscard, gnu::always_inline]] bool refuses(const Entry& entry) const {
    return bounds_[codes::row_of(entry.code)].refuses(entry.offset, entry.value);
  }

  template <typename Entry>
  [[nodiscard, gnu::cold]] BatchRefusal refusal(std::span<const Entry> entries,
                                                std::size_t index) const {
    const Entry& entry = entries[index];
    return {.index = index,
            .offset = entry.offset,
            .refusal = codes::refusal(entry.code, entry.value, image_base_)};
  }

 private:
  std::array<Bounds, codes::encodings.size()> bounds_{};
  std::uint32_t image_base_;
};

// Calls `report` with the refusal of each entry that apply_all would refuse for an image of
// `image_size` bytes, in table order, at most `limit` times; reads no entry for a limit of 0.
template <typename Entry, typename Report>
void each_refusal(std::size_t image_size, std::span<const Entry> entries, std::uint32_t image_base,
                  std::size_t limit, const Report& report) {
  if (limit == 0) return;
  const Checks checks(image_base, image_size);
  std::size_t listed = 0;
  for (std::size_t index = checks.first_refused(entries, 0); index < entries.size();
       index = checks.first_refused(entries, index + 1)) {
    report(checks.refusal(entries, index));
    if (++listed == limit) return;
  }
}

// On images over prefetch_above bytes the placing loop asks for the field of the entry
// prefetch_distance ahead while it places the current one; smaller images are left to the
// processor's own prefetchers (docs/performance.md has the measurements).
inline constexpr std::size_t prefetch_above = std::size_t{8} << 20;
inline constexpr std::size_t prefetch_distance = 16;

// A table in which at most one field in this many is not a word is placed with a branch on
// whether each field is a word, which is then nearly always predicted; any other table
// without it, since a branch that goes either way at random costs more than writing to
// scratch. The share is estimated from entries spread evenly over the table: it only decides
// which placement runs, never what it writes.
inline constexpr std::size_t predictable_share = 8;
inline constexpr std::size_t share_samples = 64;

template <typename Entry>
[[nodiscard]] bool mostly_words(std::span<const Entry> entries) {
  const std::size_t step = std::max<std::size_t>(1, entries.size() / share_samples);
  std::size_t sampled = 0;
  std::size_t other_fields = 0;
  for (std::size_t index = 0; index < entries.size(); index += step) {
    ++sampled;
    other_fields += codes::encoding_of(entries[index].code).stores_word ? 0 : 1;
  }
  return other_fields * predictable_share <= sampled;
}

template <bool prefetch, bool predicted, typename Entry>
void place_all(std::span<std::uint8_t> image, std::span<const Entry> entries,
               const Checks& checks) {
  const auto place_one = [&](std::size_t index) {
    if constexpr (prefetch) {
      if (index + prefetch_distance < entries.size()) {
        // Clamped: code 0 may carry an offset far past the image.
        const std::size_t ahead = entries[index + prefetch_distance].offset;
        __builtin_prefetch(image.data() + std::min(ahead, image.size()), 1);
      }
    }
    // Every entry passed its checks, so its code is accepted and indexes its own row.
    const Entry& entry = entries[index];
    const std::uint64_t quantity = checks.bounds(entry.code).quantity(entry.value);
    if constexpr (predicted) {
      codes::place_predicted(image, entry.offset, codes::encodings[entry.code], quantity);
    } else {
      codes::place(image, entry.offset, codes::encodings[entry.code], quantity);
    }
  };
  // Two entries a turn, in table order: half the loop's own steps.
  std::size_t index = 0;
  for (; entries.size() - index >= 2; index += 2) {
    place_one(index);
    place_one(index + 1);
  }
  if (index < entries.size()) place_one(index);
}

// The first entry whose bytes share an address with the image, or the table's size when none
// does. Placing such a table could rewrite entries after they were checked, so it is refused
// whole. Addresses are compared as integers, which is defined for any two blocks.
template <typename Entry>
[[nodiscard]] std::size_t first_inside(std::span<const std::uint8_t> image,
                                       std::span<const Entry> entries) noexcept {
  // NOLINTBEGIN(cppcoreguidelines-pro-type-reinterpret-cast): only the addresses are compared
  const auto image_start = reinterpret_cast<std::uintptr_t>(image.data());
  const auto table_start = reinterpret_cast<std::uintptr_t>(entries.data());
  // NOLINTEND(cppcoreguidelines-pro-type-reinterpret-cast)
  // Neither block starts inside the other (a start below the other's wraps past any size).
  const bool apart = image.empty() || entries.empty() ||
                     (table_start - image_start >= image.size() &&
                      image_start - table_start >= entries.size_bytes());
  if (apart) return entries.size();
  return table_start >= image_start ? 0 : (image_start - table_start) / sizeof(Entry);
}

// Checks every entry, then places them all in table order; refused, it writes nothing.
template <typename Entry>
[[nodiscard]] std::expected<void, BatchRefusal> apply_all(std::span<std::uint8_t> image,
                                                          std::span<const Entry> entries,
                                                          std::uint32_t image_base) noexcept {
  if (const std::size_t inside = first_inside<Entry>(image, entries); inside != entries.size())
      [[unlikely]] {
    return std::unexpected(BatchRefusal{.index = inside,
                                        .offset = entries[inside].offset,
                                        .refusal = refusals::table_overlaps_image()});
  }
  const Checks checks(image_base, image.size());
  if (const std::size_t refused = checks.first_refused(entries, 0); refused != entries.size())
      [[unlikely]] {
    return std::unexpected(checks.refusal(entries, refused));
  }
  const bool large = image.size() > prefetch_above;
  if (mostly_words(entries)) {
    large ? place_all<true, true>(image, entries, checks)
          : place_all<false, true>(image, entries, checks);
  } else {
    large ? place_all<true, false>(image, entries, checks)
          : place_all<false, false>(image, entries, checks);
  }
  return {};
}

}  // namespace qorm_elf::core
