/*
 * Models relocations by plain arithmetic and one bit at a time, giving the tests an answer to hold
 * the library against. apply checks the value, then the bounds, and patches a copy of the image;
 * read takes the same bits back out and gives the smallest value that would place them. apply_all
 * folds apply over a table and undoes everything if an entry is refused. The switches in apply,
 * read and facts describe the same fields separately, so a change to a code has to be made in all
 * three.
 */
#include "reference_model.hpp"

#include <array>
#include <cinttypes>
#include <cstdio>

namespace reference {
namespace {

// 128 bits keep two sums exact: offset + width, which would wrap in 64 bits for an offset near the
// maximum, and 1 << 64, the limit of a 64-bit field.
__extension__ using Wide = unsigned __int128;

// Works on its own copy of the image. Bits outside the range given to put keep their old values,
// so a 20-bit field in a 4-byte word leaves the top 12 bits alone. Call holds first, because put
// does not check bounds.
struct Patch {
  std::vector<std::uint8_t> image;
  std::size_t offset;

  [[nodiscard]] bool holds(std::size_t width) const { return Wide{offset} + width <= image.size(); }

  // Bit `first + i` of the little-endian field at `offset` becomes bit i of `value`.
  void put(unsigned first, unsigned count, std::uint64_t value) {
    // Bits of value above count are ignored; code 9 relies on this when it passes the full
    // quantity for the low 12 bits.
    for (unsigned i = 0; i < count; ++i) {
      const unsigned position = first + i;
      std::uint8_t& byte = image[offset + (position / 8)];
      const auto bit = static_cast<std::uint8_t>(1U << (position % 8));
      if ((value >> i) & 1U) {
        byte = static_cast<std::uint8_t>(byte | bit);
      } else {
        byte = static_cast<std::uint8_t>(byte & ~bit);
      }
    }
  }
};

std::string link(const char* message) { return std::string("Link(\"") + message + "\")"; }

// Hands back the bytes unchanged, which is how the model states that a refusal writes nothing.
Outcome refused(std::span<const std::uint8_t> image, std::string error) {
  return {{image.begin(), image.end()}, std::move(error)};
}

// `reported` is the number that failed, which may be the value before or after scaling. The
// longest text is 67 characters, so 96 bytes do not truncate it.
Outcome unrepresentable(std::span<const std::uint8_t> image, std::uint32_t code,
                        std::uint64_t reported) {
  std::array<char, 96> text{};
  std::snprintf(text.data(), text.size(),
                "unrepresentable relocation type %" PRIu32 " value 0x%" PRIx64, code, reported);
  return refused(image, link(text.data()));
}

Outcome outside(std::span<const std::uint8_t> image) {
  return refused(image, link("relocation outside section"));
}

// Fills the low `bits` bits of a field `width` bytes wide with `quantity`.
Outcome placed(std::span<const std::uint8_t> image, std::size_t offset, std::size_t width,
               unsigned bits, std::uint64_t quantity) {
  Patch patch{{image.begin(), image.end()}, offset};
  if (!patch.holds(width)) return outside(image);
  patch.put(0, bits, quantity);
  return {std::move(patch.image), {}};
}

// For code 14, scale 8, the value 12 is no multiple and is reported as 0xc, while 0x80000 divides
// to 0x10000, one too many, and is reported as 0x10000. Both checks come before the bounds check
// in placed, so a bad value at a bad offset is reported as unrepresentable.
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
  // With 18 bits, 0xFFFFC gives the quantity 0x3FFFF and fits; 0x100000 gives 0x40000 and is
  // refused with that quantity.
  if (Wide{quantity} >= (Wide{1} << bits)) return unrepresentable(image, code, quantity);
  return placed(image, offset, 4, bits, quantity);
}

Outcome plain_field(std::span<const std::uint8_t> image, std::size_t offset, std::uint32_t code,
                    std::uint64_t value, unsigned bits, std::size_t width) {
  // For code 5 the limit is 1 << 64, so no value is refused and the bounds alone decide.
  if (Wide{value} >= (Wide{1} << bits)) return unrepresentable(image, code, value);
  return placed(image, offset, width, bits, value);
}

}  // namespace

Outcome apply(std::span<const std::uint8_t> image, std::size_t offset, std::uint32_t code,
              std::uint64_t value, std::uint32_t image_base) {
  switch (code) {
    // Accepted whatever the offset and value are, even outside the image.
    case 0: return {{image.begin(), image.end()}, {}};
    case 1:
      // A byte outside the image is reported as unrepresentable here, unlike the other codes; read
      // gives the outside message for it.
      if (value > 0xFF || offset >= image.size()) return unrepresentable(image, code, value);
      return placed(image, offset, 1, 8, value);
    case 2: return plain_field(image, offset, code, value, 16, 2);
    case 3: return plain_field(image, offset, code, value, 20, 4);
    case 4: return plain_field(image, offset, code, value, 32, 4);
    case 5: return plain_field(image, offset, code, value, 64, 8);
    case 6: {
      // Must precede the subtraction, which would wrap for a value below the base.
      if (value < image_base) return unrepresentable(image, code, value);
      const std::uint64_t distance = value - image_base;
      // Alignment is measured from the base, not from zero. With base 0x4C002 the value 0x4C006
      // lies 4 bytes on and is stored as 1.
      if (distance % 4 != 0) return unrepresentable(image, code, distance);
      const std::uint64_t quantity = distance / 4;
      if (quantity > 0xFFFF) return unrepresentable(image, code, quantity);
      return placed(image, offset, 2, 16, quantity);
    }
    case 7: return scaled_field(image, offset, code, value, 18);
    case 8: return scaled_field(image, offset, code, value, 19);
    case 9: {
      // Here the value itself must be a multiple of 4, and the base need not be. The division
      // below then rounds down: base 0x4C002 and value 0x4C004 are 2 apart and store 0.
      if (value % 4 != 0) return unrepresentable(image, code, value);
      if (value < image_base) return unrepresentable(image, code, value);
      const std::uint64_t words = (value - image_base) / 4;
      if (words > 0xFFFF) return unrepresentable(image, code, words);
      Patch patch{{image.begin(), image.end()}, offset};
      if (!patch.holds(4)) return outside(image);
      // The quantity 0x1234 puts 0x234 in bits 0 to 11 and 1 in bits 16 to 19. Bits 12 to 15 and
      // 20 to 31 keep what the image held.
      patch.put(0, 12, words);
      patch.put(16, 4, words >> 12);
      return {std::move(patch.image), {}};
    }
    case 14: return scaled_halfword(image, offset, code, value, 8);
    case 15: return scaled_halfword(image, offset, code, value, 16);
    case 16: return scaled_halfword(image, offset, code, value, 32);
    case 17: return plain_field(image, offset, code, value, 21, 4);
    // Codes 10 to 13 end here too, as do those above 17. The offset is not looked at, so an
    // unknown code outside the image gets this message.
    default: {
      std::array<char, 64> text{};
      std::snprintf(text.data(), text.size(), "unknown Zelkon relocation %" PRIu32, code);
      return refused(image, link(text.data()));
    }
  }
}

namespace {

// Bits `first` to `first + count - 1` of the little-endian field at `offset`, taken one at a
// time, or nothing when the field's `width` bytes do not all lie inside the image.
struct Field {
  std::span<const std::uint8_t> image;
  std::size_t offset;
  std::size_t width;

  [[nodiscard]] bool inside() const { return Wide{offset} + width <= image.size(); }

  // Does not check bounds; outside_or calls inside first.
  [[nodiscard]] std::uint64_t bits(unsigned first, unsigned count) const {
    std::uint64_t result = 0;
    for (unsigned i = 0; i < count; ++i) {
      const unsigned position = first + i;
      const unsigned bit = (image[offset + (position / 8)] >> (position % 8)) & 1U;
      // Widened before the shift, since i reaches 63 for code 5.
      result |= std::uint64_t{bit} << i;
    }
    return result;
  }
};

Reading unreadable(const char* message) { return {0, link(message)}; }

}  // namespace

Reading read(std::span<const std::uint8_t> image, std::size_t offset, std::uint32_t code,
             std::uint32_t image_base) {
  const auto field = [&](std::size_t width) { return Field{image, offset, width}; };
  // The value is computed only once the field is known to lie inside, so the lambdas below may
  // index freely.
  const auto outside_or = [](const Field& f, auto value) -> Reading {
    if (!f.inside()) return unreadable("relocation outside section");
    return {value(f), {}};
  };
  switch (code) {
    case 0: return {0, {}};
    case 1: return outside_or(field(1), [](const Field& f) { return f.bits(0, 8); });
    case 2: return outside_or(field(2), [](const Field& f) { return f.bits(0, 16); });
    case 3: return outside_or(field(4), [](const Field& f) { return f.bits(0, 20); });
    case 4: return outside_or(field(4), [](const Field& f) { return f.bits(0, 32); });
    case 5: return outside_or(field(8), [](const Field& f) { return f.bits(0, 64); });
    case 6:
      // The product is 64 bits wide, so the sum can pass 0xFFFFFFFF without wrapping when the base
      // is high.
      return outside_or(field(2), [&](const Field& f) { return image_base + (4 * f.bits(0, 16)); });
    case 7: return outside_or(field(4), [](const Field& f) { return 4 * f.bits(0, 18); });
    case 8: return outside_or(field(4), [](const Field& f) { return 4 * f.bits(0, 19); });
    case 9:
      return outside_or(field(4), [&](const Field& f) {
        const std::uint64_t words = f.bits(0, 12) | (f.bits(16, 4) << 12);
        // Several values can share one quantity when the base is unaligned, so the result is
        // rounded up to one that apply accepts. Base 0x4C002 with quantity 0 gives 0x4C004, which
        // apply stores as 0 again.
        const std::uint64_t lowest = std::uint64_t{image_base} + (4 * words);
        return (lowest + 3) / 4 * 4;  // the first multiple of 4 not below it
      });
    case 14: return outside_or(field(2), [](const Field& f) { return 8 * f.bits(0, 16); });
    case 15: return outside_or(field(2), [](const Field& f) { return 16 * f.bits(0, 16); });
    case 16: return outside_or(field(2), [](const Field& f) { return 32 * f.bits(0, 16); });
    case 17: return outside_or(field(4), [](const Field& f) { return f.bits(0, 21); });
    default: {
      std::array<char, 64> text{};
      std::snprintf(text.data(), text.size(), "unknown Zelkon relocation %" PRIu32, code);
      return {0, link(text.data())};
    }
  }
}

namespace {

// The wide shift makes a count of 64 valid: it yields all ones, where shifting a 64-bit 1 by 64
// would be undefined.
std::uint64_t low_bits(unsigned count) {
  return static_cast<std::uint64_t>((Wide{1} << count) - 1);
}

// A field of the low `bits` bits of `bytes` bytes, holding the value divided by `scale`.
CodeFacts plain(const char* name, std::size_t bytes, unsigned bits, std::uint64_t scale) {
  return {true, name, bytes, low_bits(bits), scale, false, 0, 0};
}

}  // namespace

// placeable.cpp takes field widths and scales from here, and treats a width of 0 as a code that
// places nothing. The mask for code 9 comes to 0xF0FFF, with a gap at bits 12 to 15.
CodeFacts facts(std::uint32_t code) {
  switch (code) {
    case 0: return {true, "none", 0, 0, 1, false, 0, 0};
    case 1: return plain("byte", 1, 8, 1);
    case 2: return plain("halfword", 2, 16, 1);
    case 3: return plain("field20", 4, 20, 1);
    case 4: return plain("word", 4, 32, 1);
    case 5: return plain("doubleword", 8, 64, 1);
    case 6: return {true, "relative_halfword", 2, low_bits(16), 4, true, 0, 0};
    case 7: return plain("field18_by_4", 4, 18, 4);
    case 8: return plain("field19_by_4", 4, 19, 4);
    // Bits 0-11 of the word take the quantity's low 12 bits, bits 16-19 its high 4.
    case 9: return {true, "run", 4, low_bits(12) | low_bits(4) << 16, 4, true, 12, 4};
    case 14: return plain("halfword_by_8", 2, 16, 8);
    case 15: return plain("halfword_by_16", 2, 16, 16);
    case 16: return plain("halfword_by_32", 2, 16, 32);
    case 17: return plain("field21", 4, 21, 1);
    default: return {};
  }
}

BatchOutcome apply_all(std::span<const std::uint8_t> image, std::span<const Entry> entries,
                       std::uint32_t image_base) {
  BatchOutcome outcome{{image.begin(), image.end()}, {}};
  for (std::size_t index = 0; index < entries.size(); ++index) {
    const Entry& entry = entries[index];
    // Applied to the image as earlier accepted entries left it, so where fields overlap the later
    // entry wins. A refused entry does not end the loop, and the refusals are gathered in table
    // order.
    Outcome step = apply(outcome.image, entry.offset, entry.code, entry.value, image_base);
    if (step.error.empty()) {
      outcome.image = std::move(step.image);
    } else {
      outcome.refusals.push_back({index, entry.offset, std::move(step.error)});
    }
  }
  // One refusal discards the accepted patches as well. The size never changes along the way and
  // apply's checks ignore the contents, so the refusals do not depend on those patches.
  if (!outcome.refusals.empty()) outcome.image.assign(image.begin(), image.end());
  return outcome;
}

}  // namespace reference
