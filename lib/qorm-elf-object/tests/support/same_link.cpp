/*
 * Compares link results and describes the first mismatch as text, with an empty string meaning
 * they agree. Success or refusal is settled first, then either the two refusals are compared as
 * printed or the two images part by part. The thread check takes a single-threaded link as its
 * reference and holds a link at each requested count against it, stopping at the first that
 * differs.
 */
#include "support/same_link.hpp"

#include <algorithm>
#include <sstream>

namespace same_link {
namespace {

using Result = std::expected<qorm_elf::LinkedImage, qorm_elf::LinkError>;

// Refusals are compared through this text, so a difference the stream output does not show goes
// unnoticed.
std::string refusal_text(const qorm_elf::LinkError& error) {
  std::ostringstream out;
  out << error;
  return out.str();
}

// Spans have no equality operator of their own; this compares length and contents.
bool same_bytes(std::span<const std::uint8_t> one, std::span<const std::uint8_t> other) {
  return std::ranges::equal(one, other);
}

std::string image_difference(const qorm_elf::LinkedImage& one, const qorm_elf::LinkedImage& other) {
  if (!same_bytes(one.bytes(), other.bytes())) return "image bytes";
  // Has to come before the loop: equal tables have equal counts, which makes each index valid for
  // both images.
  if (one.debug_sections() != other.debug_sections()) return "debug sections";
  for (std::size_t index = 0; index < one.debug_sections().size(); ++index) {
    if (!same_bytes(one.debug_bytes(index), other.debug_bytes(index))) {
      return "bytes of " + one.debug_sections()[index].name;
    }
  }
  if (one.entry() != other.entry() || one.entry_defaulted() != other.entry_defaulted()) {
    return "entry";
  }
  if (one.image_base() != other.image_base()) return "image base";
  if (one.inputs() != other.inputs()) return "inputs";
  if (one.sections() != other.sections()) return "sections";
  if (one.symbols() != other.symbols()) return "symbols";
  if (one.locals() != other.locals()) return "locals";
  if (one.extracted() != other.extracted()) return "extracted";
  if (one.dropped() != other.dropped()) return "dropped";
  if (one.skipped() != other.skipped()) return "skipped";
  if (one.regions() != other.regions()) return "regions";
  if (one.warnings() != other.warnings()) return "warnings";
  return {};
}

}  // namespace

// The first argument is the reference, and the message tells what the other did instead: "refused:
// ..." means only the other failed.
std::string difference(const Result& one, const Result& other) {
  if (one.has_value() != other.has_value()) {
    return one ? "refused: " + refusal_text(other.error()) : "linked, not refused";
  }
  if (!one) {
    const std::string first = refusal_text(one.error());
    const std::string second = refusal_text(other.error());
    return first == second ? std::string() : "refusal\n" + second + "\n  not\n" + first;
  }
  // Both hold an image here, since the mixed and the refused cases have returned, so dereferencing
  // is valid.
  return image_difference(*one, *other);
}

// The options are taken by value, so changing the thread count leaves the caller's copy alone. An
// empty list of counts gives an empty result after the reference link.
std::string across_threads(std::span<const qorm_elf::LinkInput> inputs, std::uint32_t image_base,
                           qorm_elf::LinkOptions options, std::span<const std::size_t> threads) {
  options.threads = 1;
  const Result first = qorm_elf::link(inputs, image_base, options);
  for (const std::size_t count : threads) {
    options.threads = count;
    if (std::string found = difference(first, qorm_elf::link(inputs, image_base, options));
        !found.empty()) {
      // Names the count along with the mismatch, as in "threads 4: symbols".
      return "threads " + std::to_string(count) + ": " + found;
    }
  }
  return {};
}

}  // namespace same_link
