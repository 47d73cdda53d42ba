/*
 * Runs one relocation through the library and through the reference model, then describes each way
 * they disagree. The library patches a private copy, the model works from the initial bytes, and
 * success, error text, resulting image and surrounding guard bytes are compared in turn. An empty
 * result means agreement.
 */
#include "differential.hpp"

#include <algorithm>
#include <memory>
#include <sstream>
#include <vector>

#include "qorm_elf/qorm_elf.hpp"
#include "reference_model.hpp"

namespace reference {
namespace {

// Twice the widest field, which is 8 bytes.
constexpr std::size_t guard_size = 16;
constexpr std::uint8_t guard_byte = 0xA5;

// Size and offset go out before std::hex, which sticks to the stream, so they stay decimal while
// value and base are hex.
std::string describe_call(std::size_t size, std::size_t offset, std::uint32_t code,
                          std::uint64_t value, std::uint32_t image_base) {
  std::ostringstream out;
  out << "code " << code << ", image of " << size << " bytes, offset " << offset << ", value 0x"
      << std::hex << value << ", image base 0x" << image_base << ": ";
  return out.str();
}

std::string hex_bytes(std::span<const std::uint8_t> bytes) {
  std::ostringstream out;
  out << std::hex;
  // Without the cast the stream would print each byte as a character.
  for (const std::uint8_t byte : bytes) out << ' ' << static_cast<unsigned>(byte);
  return out.str();
}

}  // namespace

std::string differences(std::span<const std::uint8_t> initial, std::size_t offset,
                        std::uint32_t code, std::uint64_t value, std::uint32_t image_base,
                        Layout layout) {
  // Guarded, a 4-byte image sits at bytes 16 to 19 of 36; otherwise the allocation is exactly the
  // image, with no slack on either side.
  const std::size_t margin = layout == Layout::guarded ? guard_size : 0;
  const std::size_t total = initial.size() + 2 * margin;
  const auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(total);
  const std::span<std::uint8_t> whole{buffer.get(), total};
  // The buffer starts uninitialized, so this must come before the image is copied in and the
  // guards are read.
  std::ranges::fill(whole, guard_byte);
  const std::span<std::uint8_t> image = whole.subspan(margin, initial.size());
  std::ranges::copy(initial, image.begin());

  const auto applied = qorm_elf::apply_relocation(image, offset, code, value, image_base);
  // The model takes `initial` because the library has already patched `image`.
  const Outcome expected = apply(initial, offset, code, value, image_base);

  std::string found;
  // The model signals success by an empty error.
  if (applied.has_value() != expected.error.empty()) {
    std::ostringstream out;
    out << "library " << (applied ? std::string("succeeded") : "refused") << ", model "
        << (expected.error.empty() ? std::string("succeeded") : "refused: " + expected.error)
        << "; ";
    if (!applied) out << "library said " << applied.error() << "; ";
    found += out.str();
  } else if (!applied) {
    std::ostringstream rendered;
    rendered << applied.error();
    // When both refuse, the texts must match too, which also exposes checks made in a different
    // order.
    if (rendered.str() != expected.error) {
      found += "library said " + rendered.str() + ", model said " + expected.error + "; ";
    }
  }
  // Compared whether or not the call was refused, so a stray write on a refusal shows up.
  if (!std::ranges::equal(image, expected.image)) {
    found += "image is" + hex_bytes(image) + ", model has" + hex_bytes(expected.image) + "; ";
  }
  // With a margin of zero both ranges are empty and this holds trivially.
  const bool guards_intact =
      std::ranges::all_of(whole.first(margin), [](auto b) { return b == guard_byte; }) &&
      std::ranges::all_of(whole.last(margin), [](auto b) { return b == guard_byte; });
  if (!guards_intact) found += "bytes outside the image changed; ";
  return found.empty() ? found
                       : describe_call(initial.size(), offset, code, value, image_base) + found;
}

}  // namespace reference
