/*
 * Works out what one relocation, or a batch of them, does to a byte image. Each call works on its
 * own copy, so the caller's span is never written. apply chooses a case by code; the case tests
 * the value, then the field's bounds are tested, and Patch writes the bits. A refusal returns the
 * input bytes with an error text. apply_all runs apply over the entries in order, handing the
 * image of each success to the next entry.
 */
#include "reference_model.hpp"

#include <cinttypes>
#include <cstdio>

namespace reference {
namespace {

// 128 bits hold both 1 << 64, the limit of a 64-bit field, and an offset plus a width without
// wrapping; __extension__ keeps pedantic builds from warning about the type.
__extension__ using Wide = unsigned __int128;

// put does not check bounds, so holds must first succeed for a width that covers the bits to be
// written.
struct Patch {
  std::vector<std::uint8_t> image;
  std::size_t offset;

  // In 64 bits an offset of 2^64 - 1 plus a width of 4 would wrap to 3 and seem to fit.
  bool holds(std::size_t width) const { return Wide{offset} + width <= image.size(); }

  // Bit `first + i` of the little-endian field at `offset` becomes bit i of `bits`.
  void put(unsigned first, unsigned count, std::uint64_t bits) {
    for (unsigned i = 0; i < count; ++i) {
      const unsigned position = first + i;
      std::uint8_t& byte = image[offset + position / 8];
      const auto bit = static_cast<std::uint8_t>(1U << (position % 8));
      // Zero bits are cleared as well as ones set, so the old field contents do not show through;
      // bits outside the range keep their value.
      if ((bits >> i) & 1U) {
        byte = static_cast<std::uint8_t>(byte | bit);
      } else {
        byte = static_cast<std::uint8_t>(byte & ~bit);
      }
    }
  }
};

std::string link(const char* message) { return std::string("Link(\"") + message + "\")"; }

Outcome refused(std::span<const std::uint8_t> image, std::string error) {
  return {{image.begin(), image.end()}, std::move(error)};
}

// `reported` is the quantity as it stood when the check failed, not necessarily the original
// value: for code 14, 12 is reported as 0xc (not a multiple of 8), but 0x80000 as 0x10000, after
// the division.
Outcome unrepresentable(std::span<const std::uint8_t> image, std::uint32_t code,
                        std::uint64_t reported) {
  char text[96];
  std::snprintf(text, sizeof text, "unrepresentable relocation type %" PRIu32 " value 0x%" PRIx64,
                code, reported);
  return refused(image, link(text));
}

Outcome outside(std::span<const std::uint8_t> image) {
  return refused(image, link("relocation outside section"));
}

// Fills the low `bits` bits of a field `width` bytes wide with `quantity`.
Outcome placed(std::span<const std::uint8_t> image, std::size_t offset, std::size_t width,
               unsigned bits, std::uint64_t quantity) {
  Patch patch{{image.begin(), image.end()}, offset};
  // Callers test the value before coming here, so a bad value at a bad offset gives the value's
  // error.
  if (!patch.holds(width)) return outside(image);
  patch.put(0, bits, quantity);
  return {std::move(patch.image), {}};
}

Outcome scaled_halfword(std::span<const std::uint8_t> image, std::size_t offset, std::uint32_t code,
                        std::uint64_t value, std::uint64_t scale) {
  if (value % scale != 0) return unrepresentable(image, code, value);
  const std::uint64_t quantity = value / scale;
  if (quantity > 0xFFFF) return unrepresentable(image, code, quantity);
  return placed(image, offset, 2, 16, quantity);
}

Outcome scaled_field(std::span<const std::uint8_t> image, std::size_t offset, std::uint32_t code,
                     std::uint64_t value, unsigned bits) {
  if (value % 4 != 0) return unrepresentable(image, code, value);
  const std::uint64_t quantity = value / 4;
  // With 18 bits the largest value accepted is 0xFFFFC, which is 0x3FFFF words; the other 14 bits
  // of the four-byte field are kept.
  if (Wide{quantity} >= (Wide{1} << bits)) return unrepresentable(image, code, quantity);
  return placed(image, offset, 4, bits, quantity);
}

Outcome plain_field(std::span<const std::uint8_t> image, std::size_t offset, std::uint32_t code,
                    std::uint64_t value, unsigned bits, std::size_t width) {
  // For 64 bits the limit is 2^64, so no value is refused.
  if (Wide{value} >= (Wide{1} << bits)) return unrepresentable(image, code, value);
  return placed(image, offset, width, bits, value);
}

}  // namespace

Outcome apply(std::span<const std::uint8_t> image, std::size_t offset, std::uint32_t code,
              std::uint64_t value, std::uint32_t image_base) {
  switch (code) {
    // Succeeds whatever the offset, even one past the image.
    case 0: return {{image.begin(), image.end()}, {}};
    case 1:
      // An offset past the end is reported here as an unrepresentable value, not as outside the
      // section.
      if (value > 0xFF || offset >= image.size()) return unrepresentable(image, code, value);
      return placed(image, offset, 1, 8, value);
    case 2: return plain_field(image, offset, code, value, 16, 2);
    case 3: return plain_field(image, offset, code, value, 20, 4);
    case 4: return plain_field(image, offset, code, value, 32, 4);
    case 5: return plain_field(image, offset, code, value, 64, 8);
    case 6: {
      // Must come before the subtraction, which would wrap for a value below the base.
      if (value < image_base) return unrepresentable(image, code, value);
      const std::uint64_t distance = value - image_base;
      // The distance has to be a multiple of 4, not the value: base 0x4C001 and value 0x4C005 give
      // 4, so 1 is stored.
      if (distance % 4 != 0) return unrepresentable(image, code, distance);
      const std::uint64_t quantity = distance / 4;
      if (quantity > 0xFFFF) return unrepresentable(image, code, quantity);
      return placed(image, offset, 2, 16, quantity);
    }
    case 7: return scaled_field(image, offset, code, value, 18);
    case 8: return scaled_field(image, offset, code, value, 19);
    case 9: {
      // Unlike code 6, this tests the value itself, and before the base, so the original value is
      // what gets reported.
      if (value % 4 != 0) return unrepresentable(image, code, value);
      if (value < image_base) return unrepresentable(image, code, value);
      const std::uint64_t words = (value - image_base) / 4;
      if (words > 0xFFFF) return unrepresentable(image, code, words);
      Patch patch{{image.begin(), image.end()}, offset};
      if (!patch.holds(4)) return outside(image);
      // The 16 bits are split around a gap: 0xABCD puts 0xBCD in bits 0-11 and 0xA in bits 16-19,
      // leaving bits 12-15 and 20-31 alone.
      patch.put(0, 12, words);
      patch.put(16, 4, words >> 12);
      return {std::move(patch.image), {}};
    }
    case 14: return scaled_halfword(image, offset, code, value, 8);
    case 15: return scaled_halfword(image, offset, code, value, 16);
    case 16: return scaled_halfword(image, offset, code, value, 32);
    case 17: return plain_field(image, offset, code, value, 21, 4);
    default: {
      char text[64];
      std::snprintf(text, sizeof text, "unknown Zelkon relocation %" PRIu32, code);
      return refused(image, link(text));
    }
  }
}

BatchOutcome apply_all(std::span<const std::uint8_t> image, std::span<const Entry> entries,
                       std::uint32_t image_base) {
  BatchOutcome outcome{{image.begin(), image.end()}, {}};
  for (std::size_t index = 0; index < entries.size(); ++index) {
    const Entry& entry = entries[index];
    // Reads the running image, so where fields overlap the later entry wins.
    Outcome step = apply(outcome.image, entry.offset, entry.code, entry.value, image_base);
    if (step.error.empty()) {
      outcome.image = std::move(step.image);
    } else {
      // The loop goes on after a refusal, so every refused entry is listed with its index.
      outcome.refusals.push_back({index, entry.offset, std::move(step.error)});
    }
  }
  // All or nothing: one refusal discards the successful steps too.
  if (!outcome.refusals.empty()) outcome.image.assign(image.begin(), image.end());
  return outcome;
}

}  // namespace reference
