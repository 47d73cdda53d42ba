// Any bytes into the loader: layout_object, both load_object overloads, check_object and
// list_relocations.
// Nothing may crash or trip a sanitizer; with a 1 MiB image limit no allocation may pass the
// malloc limit the CTest run sets; and the calls must agree with one another: a load succeeds
// only where the layout does, with the layout's size and sections, the same in the caller's
// memory as in its own, and a refused load leaves the caller's memory as it was; a check
// refuses what the load refuses, with the same lines; the listing
// gives each section's entries in order.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "qorm_elf/object.hpp"

namespace {

constexpr std::uint32_t image_base = 0x4C002;
constexpr std::size_t problem_limit = 8;
constexpr std::uint8_t guard_byte = 0xA5;

void check(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "loader calls disagree: %s\n", what);
  __builtin_trap();
}

qorm_elf::LoadOptions fuzz_options() {
  qorm_elf::LoadOptions options;
  options.image_limit = std::uint64_t{1} << 20;
  options.problem_limit = problem_limit;
  // Knows every symbol with an odd-length name, at an address that depends on it.
  options.resolve = [](std::string_view name) -> std::optional<std::uint64_t> {
    if (name.size() % 2 == 0) return std::nullopt;
    return std::uint64_t{image_base} + 4 * name.size();
  };
  return options;
}

std::string render(const qorm_elf::LoadError& error) {
  std::ostringstream out;
  out << error;
  for (const qorm_elf::Problem& problem : error.problems) out << qorm_elf::message(problem);
  return std::move(out).str();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> object(data, size);
  const qorm_elf::LoadOptions options = fuzz_options();

  const auto layout = qorm_elf::layout_object(object, image_base, options);
  const auto owned = qorm_elf::load_object(object, image_base, options);
  if (owned) {
    check(layout.has_value(), "a load succeeded where the layout was refused");
    check(owned->bytes().size() == layout->size, "the image's size is not the layout's");
    check(owned->sections() == layout->sections, "the sections are not the layout's");
  } else {
    const qorm_elf::LoadError& error = owned.error();
    check(error.object.has_value() != !error.problems.empty(), "neither or both error kinds");
    check(error.problems.size() <= problem_limit, "more problems than the limit");
    render(error);
  }
  const auto checked = qorm_elf::check_object(object, image_base, options);
  check(checked.has_value() == owned.has_value(), "the check and the load disagree");
  if (!checked) {
    check(render(checked.error()) == render(owned.error()),
          "the check's refusal is not the load's");
  }

  if (layout) {
    std::vector<std::uint8_t> memory(layout->size + 32, guard_byte);
    const std::span<std::uint8_t> lent = std::span(memory).subspan(16, layout->size + 8);
    const auto placed = qorm_elf::load_object(object, image_base, lent, options);
    check(placed.has_value() == owned.has_value(), "the two overloads disagree");
    const auto is_guard = [](std::uint8_t byte) { return byte == guard_byte; };
    if (placed) {
      check(std::ranges::equal(placed->bytes(), owned->bytes()), "the two images differ");
      check(placed->bytes().data() == lent.data(), "the image is not at the caller's memory");
      check(std::ranges::all_of(std::span(memory).first(16), is_guard) &&
                std::ranges::all_of(std::span(memory).subspan(16 + layout->size), is_guard),
            "a load wrote outside the image");
    } else {
      check(std::ranges::all_of(memory, is_guard), "a refused load changed the caller's memory");
    }
  }

  const auto listing = qorm_elf::list_relocations(object);
  if (listing) {
    // Each section's entries come together and counted from 0.
    std::size_t next = 0;
    for (const qorm_elf::RelocationEntry& entry : *listing) {
      check(entry.index == 0 || entry.index == next, "listing out of order");
      next = entry.index + 1;
    }
  }
  return 0;
}
