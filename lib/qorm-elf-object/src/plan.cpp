#include "plan.hpp"

#include <elf.h>

#include <algorithm>
#include <optional>
#include <string_view>
#include <utility>

#include "entry_problems.hpp"
#include "qorm_elf/qorm_elf.hpp"

namespace qorm_elf::loading {
namespace {

// Why a load refuses a section of a kind that carries relocations a load does not apply:
// SHT_RELR, Android's packed kinds, and an OS- or processor-specific kind named .rel*, .rela*
// or .crel* unless its sh_info names a section outside the image. Nothing for other sections.
std::optional<std::string_view> unapplied_relocations(const elf::File& file,
                                                      const elf::Section& section) {
  constexpr std::uint32_t android_rel = 0x60000001;
  constexpr std::uint32_t android_rela = 0x60000002;
  switch (section.type) {
    case SHT_RELR: return "SHT_RELR relocations not applied";
    case android_rel:
    case android_rela: return "Android packed relocations not applied";
    default: break;
  }
  if (section.type < SHT_LOOS || section.type > SHT_HIPROC) return std::nullopt;
  if (!section.name.starts_with(".rel") && !section.name.starts_with(".crel")) {
    return std::nullopt;
  }
  // A kind not known here says what it patches only by sh_info, if at all.
  const std::span<const elf::Section> sections = file.sections();
  if (section.info != 0 && section.info < sections.size() && !sections[section.info].allocated()) {
    return std::nullopt;
  }
  return "relocation section of an unknown kind not applied";
}

// The entries of a relocation section that a load skips: their size and symbol indices.
std::expected<void, ObjectRefusal> check_skipped(const ObjectPlan& plan,
                                                 const elf::Section& relocations) {
  const auto entries = plan.file.relocations(relocations);
  if (!entries) return std::unexpected(ObjectRefusal{.error = entries.error(), .at = {}});
  const std::size_t symbols = plan.symbols.of_table(relocations.link).size();
  for (std::size_t index = 0; index < entries->size(); ++index) {
    if ((*entries)[index].symbol >= symbols) {
      return std::unexpected(symbol_out_of_range(relocations, index));
    }
  }
  return {};
}

}  // namespace

std::expected<ObjectPlan, ObjectRefusal> plan_object(elf::File file, SectionLayout layout,
                                                     const Valuation& valuation,
                                                     std::uint32_t image_base, Problems& problems) {
  ObjectPlan plan{.file = std::move(file),
                  .layout = std::move(layout),
                  .symbols = {},
                  .batches = {},
                  .skipped = {}};
  std::vector<const elf::Section*> relocation_sections;
  std::vector<const elf::Section*> applied;
  std::vector<bool> is_applied(plan.file.sections().size(), false);
  for (const elf::Section& section : plan.file.sections()) {
    if (const auto unapplied = unapplied_relocations(plan.file, section)) {
      return std::unexpected(ObjectRefusal{.error = elf::refusal(*unapplied), .at = {}});
    }
    if (!section.relocations()) continue;
    const auto target = plan.file.section(section.info);
    if (!target) return std::unexpected(ObjectRefusal{.error = target.error(), .at = {}});
    relocation_sections.push_back(&section);
    if (plan.layout.is_dropped(section.info)) continue;
    // A load places the allocated sections; a link its debug information too.
    if (plan.layout.address_of[section.info].has_value()) {
      applied.push_back(&section);
      is_applied[section.index] = true;
    } else {
      plan.skipped.emplace_back(section.name);
    }
  }
  auto symbols = SymbolValues::resolve(plan.file, plan.layout, relocation_sections,
                                       valuation.resolver, valuation.globals);
  if (!symbols)
    return std::unexpected(ObjectRefusal{.error = std::move(symbols.error()), .at = {}});
  plan.symbols = std::move(*symbols);
  // A section not applied is checked all the same: an object with a malformed one is
  // malformed, as its listing says.
  for (const elf::Section* relocations : relocation_sections) {
    if (is_applied[relocations->index]) continue;
    if (auto checked = check_skipped(plan, *relocations); !checked) {
      return std::unexpected(std::move(checked.error()));
    }
  }

  Chunk chunk;
  chunk.reserve(chunk_entries);
  for (const elf::Section* relocations : applied) {
    const elf::Section& target = plan.file.sections()[relocations->info];
    auto entries = plan.file.relocations(*relocations);
    if (!entries)
      return std::unexpected(ObjectRefusal{.error = std::move(entries.error()), .at = {}});
    Batch batch{.relocations = relocations,
                .target = &target,
                .image_offset = plan.layout.image_offset(target),
                .entries = *entries,
                .symbols = plan.symbols.of_table(relocations->link),
                .tombstone = tombstone_of(target)};
    if (auto checked = check(batch, image_base, chunk, problems); !checked) {
      return std::unexpected(std::move(checked.error()));
    }
    plan.batches.push_back(batch);
  }
  return plan;
}

void place_sections(std::span<const Placement> placements, std::span<std::uint8_t> image) {
  std::size_t end = 0;
  for (const Placement& placement : placements) {
    std::fill(image.begin() + static_cast<std::ptrdiff_t>(end),
              image.begin() + static_cast<std::ptrdiff_t>(placement.offset), std::uint8_t{0});
    const std::span<std::uint8_t> place = image.subspan(placement.offset, placement.size);
    std::ranges::copy(placement.bytes, place.begin());
    std::fill(place.begin() + static_cast<std::ptrdiff_t>(placement.bytes.size()), place.end(),
              std::uint8_t{0});
    end = placement.offset + placement.size;
  }
  std::fill(image.begin() + static_cast<std::ptrdiff_t>(end), image.end(), std::uint8_t{0});
}

std::optional<Problem> apply_batches(std::span<const Batch> batches, std::span<std::uint8_t> image,
                                     std::uint32_t image_base) {
  Chunk chunk;
  chunk.reserve(chunk_entries);
  std::vector<std::size_t> unplaced;  // none: the check found none
  for (const Batch& batch : batches) {
    const std::span<std::uint8_t> section = image.subspan(batch.image_offset, batch.target->size);
    for (std::size_t first = 0; first < batch.entries.size(); first += chunk_entries) {
      (void)fill(batch, first, chunk, unplaced);
      // Every entry was checked against the same section size and base.
      if (auto applied = apply_relocations(section, chunk, image_base); !applied) {
        return problem_at(batch, first + applied.error().index, std::move(applied.error().error));
      }
    }
  }
  return std::nullopt;
}

}  // namespace qorm_elf::loading
