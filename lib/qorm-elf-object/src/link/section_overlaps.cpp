/*
 * Turns the allocated, non-empty output sections into inclusive address ranges and reports
 * neighbours in start order that collide. Load addresses are checked first, then addresses, and
 * both passes append to one string. The `told` flags link the passes, so the load pass has to
 * finish before they are copied across.
 */
#include "section_overlaps.hpp"

#include <elf.h>

#include <algorithm>
#include <array>
#include <cinttypes>
#include <cstdio>
#include <functional>
#include <utility>
#include <vector>

namespace qorm_elf::linking {
namespace {

struct Span {
  const OutputSection* section = nullptr;
  std::size_t order = 0;  // made in
  bool told = false;      // of its load address
  std::uint64_t start = 0;
  std::uint64_t end = 0;  // the last byte, which wraps past the top of the addresses
};

std::string address_text(std::uint64_t value, bool is64) {
  std::array<char, 17> digits{};
  // The width of 8 is only a minimum, so the mask is what holds a 32-bit address to eight digits.
  std::snprintf(digits.data(), digits.size(), is64 ? "%016" PRIx64 : "%08" PRIx64,
                is64 ? value : value & 0xffffffffU);
  return digits.data();
}

void sort_by_start(std::vector<Span>& spans) {
  std::ranges::sort(spans, {}, [](const Span& span) { return std::pair(span.start, span.order); });
}

// Spans sorted by their start, then by output order; each that starts within the one before,
// or follows one that wrapped, overlaps it.
void tell_overlaps(std::vector<Span>& spans, std::string_view kind, bool is64, std::string& told) {
  sort_by_start(spans);
  for (std::size_t at = 1; at < spans.size(); ++at) {
    const Span& before = spans[at - 1];
    Span& span = spans[at];
    // Ends are inclusive: after [0x100,0x105], a start of 0x104 overlaps and 0x106 does not. An
    // end below its start means the range before wrapped, so whatever follows it counts as
    // overlapping.
    if (span.told || (span.start > before.end && before.end >= before.start)) continue;
    span.told = true;
    if (!told.empty()) told += '\n';
    told.append("section ").append(span.section->name).append(" ").append(kind).append(" [");
    told.append(address_text(span.start, is64)).append(",").append(address_text(span.end, is64));
    told.append("] overlaps section ").append(before.section->name).append(" ").append(kind);
    told.append(" [").append(address_text(before.start, is64)).append(",");
    told.append(address_text(before.end, is64)).append("]");
  }
}

}  // namespace

std::optional<std::string> overlapping_sections(std::span<const OutputSection> sections,
                                                std::span<const std::size_t> created, bool is64) {
  std::vector<Span> loaded;
  std::vector<Span> addressed;
  for (std::size_t at = 0; at < sections.size(); ++at) {
    const OutputSection& section = sections[at];
    // `created` is indexed in step with `sections` and must be at least as long.
    const std::size_t order = created[at];
    const bool nobits = section.type == SHT_NOBITS;
    // An empty section has no last byte: `size - 1` would wrap and look like a range past the top.
    if ((section.flags & SHF_ALLOC) == 0 || section.size == 0 ||
        ((section.flags & SHF_TLS) != 0 && nobits)) {
      continue;
    }
    if (!nobits) {
      loaded.push_back({.section = &section,
                        .order = order,
                        .start = section.load_address,
                        .end = section.load_address + (section.size - 1)});
    }
    addressed.push_back({.section = &section,
                         .order = order,
                         .start = section.address,
                         .end = section.address + (section.size - 1)});
  }
  std::string told;
  tell_overlaps(loaded, "LMA", is64, told);
  // Sorting has reordered `loaded`, so entries are matched by section pointer, not by index.
  for (Span& span : addressed) {
    span.told = std::ranges::any_of(
        loaded, [&](const Span& load) { return load.told && load.section == span.section; });
  }
  // Equal starts must be neighbours for adjacent_find to see them.
  sort_by_start(addressed);
  const bool overlays = std::ranges::adjacent_find(addressed, std::ranges::equal_to{},
                                                   &Span::start) != addressed.end();
  // A single shared start turns off the address check for every section; load address lines
  // already in `told` stay.
  if (!overlays) tell_overlaps(addressed, "VMA", is64, told);
  if (told.empty()) return std::nullopt;
  return told;
}

}  // namespace qorm_elf::linking
