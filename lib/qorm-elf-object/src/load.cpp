#include <algorithm>
#include <array>
#include <cstring>
#include <iterator>
#include <limits>
#include <memory>
#include <string>
#include <utility>

#include "loading.hpp"
#include "qorm_elf/qorm_elf.hpp"

namespace qorm_elf {

static_assert(sizeof(std::size_t) >= sizeof(std::uint64_t), "offsets in an object are 64-bit");

namespace {

LoadError object_error(ElfError error) { return {.object = std::move(error), .problems = {}}; }

// One relocation section whose target is in the image: its entries, their symbols' values and
// where the target lies in the image.
struct Batch {
  const elf::Section* relocations = nullptr;
  const elf::Section* target = nullptr;
  std::size_t image_offset = 0;
  elf::RelocationTable entries;
  std::span<const loading::SymbolValue> symbols;
};

// Everything a load needs, every check done, nothing written.
struct Plan {
  elf::File file;
  loading::SectionLayout layout;
  loading::SymbolValues symbols;  // the batches' views of symbol values point into it
  std::vector<Batch> batches;
  std::vector<std::string> skipped;
};

// The addend a REL entry keeps in its field: what read_relocation reads there with image base
// 0, from the object's bytes, or from zeros in a SHT_NOBITS section, which holds zeros. Refused
// as read_relocation refuses the field (an unknown code, a field outside the section): a field
// that holds nothing gives no addend.
std::expected<std::uint64_t, ElfError> held_addend(const elf::Section& target,
                                                   const elf::RawRelocation& entry) {
  if (!target.no_bits()) return read_relocation(target.bytes, entry.offset, entry.type, 0);
  // No field is wider than 8 bytes: the zeros after the offset, up to 8 of them, stand for the
  // section's rest. Past the end, offset 1 of no bytes refuses every field but code 0's.
  static constexpr std::array<std::uint8_t, 8> zeros{};
  const bool inside = entry.offset <= target.size;
  const std::size_t rest =
      inside ? static_cast<std::size_t>(std::min<std::uint64_t>(target.size - entry.offset, 8)) : 0;
  return read_relocation(std::span(zeros).first(rest), inside ? 0 : 1, entry.type, 0);
}

// Entries become relocations a chunk at a time, once to check them and once to place them, so
// that a load holds no table as large as the object's and touches no fresh memory for one.
constexpr std::size_t chunk_entries = 4096;
using Chunk = std::vector<Relocation>;

// Fills `chunk` with the relocations of the entries from `first` on, and `unplaced` with the
// indices of those refused before their code is checked (a refused symbol, a REL field that
// holds no addend), which get code 0 and so place nothing. False when an entry names a symbol
// past its table.
template <elf::EntryLayout layout>
[[nodiscard]] bool fill_as(const Batch& batch, std::size_t first, std::span<Relocation> chunk,
                           std::vector<std::size_t>& unplaced) {
  constexpr bool has_addend = elf::carries_addends(layout);
  const elf::RelocationTable entries = batch.entries;
  const std::span<const loading::SymbolValue> symbols = batch.symbols;
  for (std::size_t index = 0; index < chunk.size(); ++index) {
    const elf::RawRelocation entry = entries.at<layout>(first + index);
    if (entry.symbol >= symbols.size()) [[unlikely]] {
      return false;
    }
    const loading::SymbolValue& symbol = symbols[entry.symbol];
    const auto unplace = [&] {
      unplaced.push_back(first + index);
      chunk[index] = {.offset = entry.offset, .code = 0, .value = 0};
    };
    if (!symbol.refusal.empty()) [[unlikely]] {
      unplace();
      continue;
    }
    std::uint64_t addend = 0;
    if constexpr (has_addend) {
      addend = static_cast<std::uint64_t>(entry.addend);
    } else {
      const auto held = held_addend(*batch.target, entry);
      if (!held) [[unlikely]] {
        unplace();
        continue;
      }
      addend = *held;
    }
    chunk[index] = {.offset = entry.offset, .code = entry.type, .value = symbol.value + addend};
  }
  return true;
}

[[nodiscard]] bool fill(const Batch& batch, std::size_t first, Chunk& chunk,
                        std::vector<std::size_t>& unplaced) {
  chunk.resize(std::min(chunk_entries, batch.entries.size() - first));
  switch (batch.entries.layout()) {
    case elf::EntryLayout::rel32:
      return fill_as<elf::EntryLayout::rel32>(batch, first, chunk, unplaced);
    case elf::EntryLayout::rela32:
      return fill_as<elf::EntryLayout::rela32>(batch, first, chunk, unplaced);
    case elf::EntryLayout::rel64:
      return fill_as<elf::EntryLayout::rel64>(batch, first, chunk, unplaced);
    case elf::EntryLayout::crel:
      return fill_as<elf::EntryLayout::crel>(batch, first, chunk, unplaced);
    case elf::EntryLayout::crel_held_addends:
      return fill_as<elf::EntryLayout::crel_held_addends>(batch, first, chunk, unplaced);
    case elf::EntryLayout::rela64: break;
  }
  return fill_as<elf::EntryLayout::rela64>(batch, first, chunk, unplaced);
}

// Collects the problems of a load: every refused entry is noted, at most a limit kept.
class Problems {
 public:
  explicit Problems(std::size_t limit) : limit_(limit) {}

  [[nodiscard]] std::size_t room() const { return limit_ - kept_.size(); }
  [[nodiscard]] bool any() const { return refused_; }
  void refuse() { refused_ = true; }

  // The problems of consecutive entries, those refused before the check and the check's, each
  // in table order.
  void add(std::vector<Problem> unplaced, std::vector<Problem> checks) {
    std::vector<Problem> merged;
    std::ranges::merge(std::move(unplaced), std::move(checks), std::back_inserter(merged),
                       std::less<>{}, &Problem::entry, &Problem::entry);
    merged.resize(std::min(merged.size(), room()));
    std::ranges::move(merged, std::back_inserter(kept_));
  }
  [[nodiscard]] LoadError error() && {
    return {.object = std::nullopt, .problems = std::move(kept_)};
  }

 private:
  std::size_t limit_;
  bool refused_ = false;
  std::vector<Problem> kept_;
};

Problem problem_at(const Batch& batch, std::size_t index, ElfError error) {
  const elf::RawRelocation entry = batch.entries[index];
  return {.relocation_section = std::string(batch.relocations->name),
          .entry = index,
          .target_section = std::string(batch.target->name),
          .offset = entry.offset,
          .symbol = std::string(batch.symbols[entry.symbol].name),
          .error = std::move(error)};
}

// Why fill() left an entry unplaced: its symbol's refusal, or else its REL field's.
ElfError refusal_before_placing(const Batch& batch, std::size_t index) {
  const elf::RawRelocation entry = batch.entries[index];
  const std::string_view symbol_refusal = batch.symbols[entry.symbol].refusal;
  if (!symbol_refusal.empty()) return Link{std::string(symbol_refusal)};
  return held_addend(*batch.target, entry).error();
}

// Checks every entry of a batch, noting each refused one, or refuses the object when an entry
// names a symbol past its table.
std::expected<void, ElfError> check(const Batch& batch, std::uint32_t image_base, Chunk& chunk,
                                    Problems& problems) {
  std::vector<std::size_t> unplaced;
  for (std::size_t first = 0; first < batch.entries.size(); first += chunk_entries) {
    unplaced.clear();
    if (!fill(batch, first, chunk, unplaced)) {
      return std::unexpected(elf::refusal("symbol index out of range"));
    }
    if (!unplaced.empty()) problems.refuse();
    if (problems.any() && problems.room() == 0) continue;
    std::vector<Problem> unplaced_problems;
    for (const std::size_t index : unplaced) {
      if (unplaced_problems.size() == problems.room()) break;
      unplaced_problems.push_back(problem_at(batch, index, refusal_before_placing(batch, index)));
    }
    std::vector<Problem> entry_problems;
    // Asks for one at least, so that a limit of 0 still learns whether anything is refused.
    for (BatchError& error : check_relocations(batch.target->size, chunk, image_base,
                                               std::max<std::size_t>(problems.room(), 1))) {
      problems.refuse();
      entry_problems.push_back(problem_at(batch, first + error.index, std::move(error.error)));
    }
    problems.add(std::move(unplaced_problems), std::move(entry_problems));
  }
  return {};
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

std::expected<Plan, LoadError> plan(std::span<const std::uint8_t> object, std::uint32_t image_base,
                                    const LoadOptions& options) {
  auto file = loading::open_for_loading(object, options);
  if (!file) return std::unexpected(object_error(std::move(file.error())));
  auto layout = loading::lay_out(*file, image_base, options);
  if (!layout) return std::unexpected(object_error(std::move(layout.error())));

  Plan plan{.file = std::move(*file),
            .layout = std::move(*layout),
            .symbols = {},
            .batches = {},
            .skipped = {}};
  std::vector<const elf::Section*> relocation_sections;
  std::vector<const elf::Section*> applied;
  for (const elf::Section& section : plan.file.sections()) {
    if (const auto unapplied = plan.file.unapplied_relocations(section)) {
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
      loading::SymbolValues::resolve(plan.file, plan.layout, relocation_sections, options.resolve);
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

// Copies the allocated sections to their places in `image`, zeros between and for SHT_NOBITS.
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

}  // namespace

// Builds LoadedImage, whose constructor is private to it.
class ImageBuilder {
 public:
  static std::expected<LoadedImage, LoadError> load(std::span<const std::uint8_t> object,
                                                    std::uint32_t image_base,
                                                    std::span<std::uint8_t>* into,
                                                    const LoadOptions& options) {
    auto planned = plan(object, image_base, options);
    if (!planned) return std::unexpected(std::move(planned.error()));
    const std::size_t size = planned->layout.layout.size;
    LoadedImage image;
    if (into == nullptr) {
      // Not zeroed first: placing the sections writes every byte.
      image.owned_ = std::make_unique_for_overwrite<std::uint8_t[]>(size);  // NOLINT(*-c-arrays)
      image.bytes_ = std::span(image.owned_.get(), size);
    } else if (into->size() < size) {
      return std::unexpected(object_error(Tool{"image buffer smaller than the image"}));
    } else {
      image.bytes_ = into->first(size);
    }
    place_sections(*planned, image.bytes_);
    Chunk chunk;
    chunk.reserve(chunk_entries);
    for (const Batch& batch : planned->batches) {
      const std::span<std::uint8_t> section =
          image.bytes_.subspan(batch.image_offset, batch.target->size);
      for (std::size_t first = 0; first < batch.entries.size(); first += chunk_entries) {
        std::vector<std::size_t> unplaced;  // none: the check found none
        (void)fill(batch, first, chunk, unplaced);
        // Every entry was checked against the same section size and base.
        if (auto applied = apply_relocations(section, chunk, image_base); !applied) {
          return std::unexpected(
              LoadError{.object = std::nullopt,
                        .problems = {problem_at(batch, first + applied.error().index,
                                                std::move(applied.error().error))}});
        }
      }
    }
    image.image_base_ = image_base;
    image.sections_ = std::move(planned->layout.layout.sections);
    image.symbols_ = std::move(planned->symbols).placed();
    image.skipped_ = std::move(planned->skipped);
    return image;
  }
};

std::expected<LoadedImage, LoadError> load_object(std::span<const std::uint8_t> object,
                                                  std::uint32_t image_base,
                                                  const LoadOptions& options) {
  return ImageBuilder::load(object, image_base, nullptr, options);
}

std::expected<LoadedImage, LoadError> load_object(std::span<const std::uint8_t> object,
                                                  std::uint32_t image_base,
                                                  std::span<std::uint8_t> image,
                                                  const LoadOptions& options) {
  return ImageBuilder::load(object, image_base, &image, options);
}

std::expected<void, LoadError> check_object(std::span<const std::uint8_t> object,
                                            std::uint32_t image_base, const LoadOptions& options) {
  auto planned = plan(object, image_base, options);
  if (!planned) return std::unexpected(std::move(planned.error()));
  return {};
}

}  // namespace qorm_elf
