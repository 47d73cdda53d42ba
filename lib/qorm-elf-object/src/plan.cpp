#include "plan.hpp"

#include <elf.h>

#include <algorithm>
#include <optional>
#include <string_view>
#include <utility>

#include "entry_problems.hpp"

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
std::expected<void, ElfError> check_skipped(const Plan& plan, const elf::Section& relocations) {
  const auto entries = plan.file.relocations(relocations);
  if (!entries) return std::unexpected(entries.error());
  const std::size_t symbols = plan.symbols.of_table(relocations.link).size();
  for (std::size_t index = 0; index < entries->size(); ++index) {
    if ((*entries)[index].symbol >= symbols) {
      return std::unexpected(elf::refusal("symbol index out of range"));
    }
  }
  return {};
}

}  // namespace

std::expected<Plan, LoadError> plan(std::span<const std::uint8_t> object, std::uint32_t image_base,
                                    const LoadOptions& options) {
  auto file = open_for_loading(object, options);
  if (!file) return std::unexpected(object_error(std::move(file.error())));
  auto layout = lay_out(*file, image_base, options);
  if (!layout) return std::unexpected(object_error(std::move(layout.error())));

  Plan plan{.file = std::move(*file),
            .layout = std::move(*layout),
            .symbols = {},
            .batches = {},
            .skipped = {}};
  std::vector<const elf::Section*> relocation_sections;
  std::vector<const elf::Section*> applied;
  for (const elf::Section& section : plan.file.sections()) {
    if (const auto unapplied = unapplied_relocations(plan.file, section)) {
      return std::unexpected(object_error(elf::refusal(*unapplied)));
    }
    if (!section.relocations()) continue;
    const auto target = plan.file.section(section.info);
    if (!target) return std::unexpected(object_error(target.error()));
    relocation_sections.push_back(&section);
    if ((*target)->allocated()) {
      applied.push_back(&section);
    } else {
      plan.skipped.emplace_back(section.name);
    }
  }
  auto symbols =
      SymbolValues::resolve(plan.file, plan.layout, relocation_sections, options.resolve);
  if (!symbols) return std::unexpected(object_error(std::move(symbols.error())));
  plan.symbols = std::move(*symbols);
  // A skipped section is not applied, but an object with a malformed one is malformed all the
  // same, as its listing says.
  for (const elf::Section* relocations : relocation_sections) {
    if (plan.file.sections()[relocations->info].allocated()) continue;
    if (auto checked = check_skipped(plan, *relocations); !checked) {
      return std::unexpected(object_error(std::move(checked.error())));
    }
  }

  Problems problems(options.problem_limit);
  Chunk chunk;
  chunk.reserve(chunk_entries);
  for (const elf::Section* relocations : applied) {
    const elf::Section& target = plan.file.sections()[relocations->info];
    auto entries = plan.file.relocations(*relocations);
    if (!entries) return std::unexpected(object_error(std::move(entries.error())));
    Batch batch{.relocations = relocations,
                .target = &target,
                .image_offset = plan.layout.image_offset(target),
                .entries = *entries,
                .symbols = plan.symbols.of_table(relocations->link)};
    if (auto checked = check(batch, image_base, chunk, problems); !checked) {
      return std::unexpected(object_error(std::move(checked.error())));
    }
    plan.batches.push_back(batch);
  }
  if (problems.any()) return std::unexpected(std::move(problems).error());
  return plan;
}

void place_sections(const Plan& plan, std::span<std::uint8_t> image) {
  std::size_t end = 0;
  for (const elf::Section& section : plan.file.sections()) {
    if (!section.allocated()) continue;
    const auto start = plan.layout.image_offset(section);
    std::fill(image.begin() + static_cast<std::ptrdiff_t>(end),
              image.begin() + static_cast<std::ptrdiff_t>(start), std::uint8_t{0});
    const std::span<std::uint8_t> place = image.subspan(start, section.size);
    if (section.no_bits()) {
      std::ranges::fill(place, std::uint8_t{0});
    } else {
      std::ranges::copy(section.bytes, place.begin());
    }
    end = start + section.size;
  }
}

}  // namespace qorm_elf::loading
