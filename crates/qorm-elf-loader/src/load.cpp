/*
 * Loads an ELF object at a given image base in two phases. First plan() opens the object, lays out
 * its sections, resolves the symbols and turns the relocation sections into checked batches,
 * writing nothing to the image. Only a plan without refusals reaches ImageBuilder, which obtains
 * the memory, copies the sections in and then applies the batches. Faults of the object end
 * planning at once, while refused relocations gather in Problems over all sections and are
 * returned together.
 */
#include <algorithm>
#include <cstring>
#include <iterator>
#include <limits>
#include <memory>
#include <string>
#include <utility>

#include "loading.hpp"
#include "qorm_elf/qorm_elf.hpp"

namespace qorm_elf {

// Section offsets are computed in 64 bits and cast to size_t below, so a narrower size_t would cut
// them.
static_assert(sizeof(std::size_t) >= sizeof(std::uint64_t), "offsets in an object are 64-bit");

namespace {

LoadError object_error(ElfError error) { return {.object = std::move(error), .problems = {}}; }

// One relocation section's entries as a table for the batch, and where its target lies.
struct Batch {
  const elf::Section* relocations = nullptr;
  const elf::Section* target = nullptr;
  std::size_t image_offset = 0;
  // Holds one slot for each raw entry, in the same order, so an index reported by a check also
  // finds the raw entry.
  std::vector<Relocation> table;
};

// Everything a load needs, every check done, nothing written.
struct Plan {
  elf::File file;
  loading::SectionLayout layout;
  std::vector<Batch> batches;
  std::vector<PlacedSymbol> symbols;
  std::vector<std::string> skipped;
};

// The addend a REL entry keeps in its field, as the object holds it.
std::uint64_t held_addend(const elf::Section& target, const elf::RawRelocation& entry) {
  // Such a section has no bytes in the object and is zero-filled in the image, so its addend is 0.
  if (target.no_bits()) return 0;
  // Reading with an image base of 0 gives an image-relative field as a plain distance, without a
  // base added to it.
  const auto held = read_relocation(target.bytes, entry.offset, entry.type, 0);
  // An unreadable field gives 0 instead of an error here, as its entry still enters the table and
  // is judged there by check_relocations.
  return held ? *held : 0;
}

// Collects the problems of a load: every refused entry is counted, at most a limit kept.
class Problems {
 public:
  explicit Problems(std::size_t limit) : limit_(limit) {}

  // Cannot wrap, since add_section never lets kept_ grow past the limit.
  [[nodiscard]] std::size_t room() const { return limit_ - kept_.size(); }
  // Kept apart from kept_, because with a limit of 0 nothing is stored and the load must still
  // fail.
  [[nodiscard]] bool any() const { return refused_; }
  void refuse() { refused_ = true; }

  // A section's problems, symbol refusals and checks each in table order and cut to room().
  void add_section(std::vector<Problem> symbols, std::vector<Problem> checks) {
    std::vector<Problem> merged;
    // Both inputs must be sorted by entry. Symbol refusals at entries 1 and 4 and checks at 2 and
    // 3 merge to 1, 2, 3, 4, and a room of 3 then drops entry 4.
    std::ranges::merge(std::move(symbols), std::move(checks), std::back_inserter(merged),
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

// Copies the names into strings, so that a problem can outlive the plan it describes.
Problem problem_at(const Batch& batch, std::size_t entry, std::uint64_t offset,
                   std::string_view symbol, ElfError error) {
  return {.relocation_section = std::string(batch.relocations->name),
          .entry = entry,
          .target_section = std::string(batch.target->name),
          .offset = offset,
          .symbol = std::string(symbol),
          .error = std::move(error)};
}

// Turns each entry of one relocation section into a Relocation of the batch, and checks them.
std::expected<Batch, ElfError> build_batch(const elf::File& file, const elf::Section& relocations,
                                           const loading::SymbolValues& symbols,
                                           const loading::SectionLayout& layout,
                                           std::uint32_t image_base, Problems& problems) {
  // The index needs no check here, because plan() has already looked up the same info through
  // file.section() and stopped on failure.
  const elf::Section& target = file.sections()[relocations.info];
  const auto entries = file.relocations(relocations);
  if (!entries) return std::unexpected(entries.error());
  const std::span<const loading::SymbolValue> values = symbols.of_table(relocations.link);
  // The address is dereferenced untested, as only sections with an allocated target get here. A
  // target at 0x4C100 with image base 0x4C000 has offset 0x100.
  Batch batch{
      .relocations = &relocations,
      .target = &target,
      .image_offset = static_cast<std::size_t>(*layout.address_of[target.index] - image_base),
      .table = {}};
  batch.table.reserve(entries->size());
  std::vector<Problem> refused_symbols;
  for (std::size_t index = 0; index < entries->size(); ++index) {
    const elf::RawRelocation entry = (*entries)[index];
    // A broken index is a fault of the object, so it ends the load instead of being collected as a
    // problem.
    if (entry.symbol >= values.size())
      return std::unexpected(elf::refusal("symbol index out of range"));
    const loading::SymbolValue& symbol = values[entry.symbol];
    if (!symbol.refusal.empty()) [[unlikely]] {
      problems.refuse();
      // The refusal is recorded above even when there is no room left to describe it.
      if (refused_symbols.size() < problems.room()) {
        refused_symbols.push_back(
            problem_at(batch, index, entry.offset, symbol.name, Link{std::string(symbol.refusal)}));
      }
      // The filler keeps table indexes equal to entry indexes, and code 0 accepts any offset and
      // value, so the entry is not refused a second time by the checks.
      batch.table.push_back({.offset = entry.offset, .code = 0, .value = 0});  // placed never
      continue;
    }
    const std::uint64_t addend = relocations.has_addends()
                                     ? static_cast<std::uint64_t>(entry.addend)
                                     : held_addend(target, entry);
    // The sum wraps modulo 2^64, which makes negative addends work: symbol 0x4C010 with addend -4
    // gives 0x4C00C.
    batch.table.push_back(
        {.offset = entry.offset, .code = entry.type, .value = symbol.value + addend});
  }

  std::vector<Problem> refused_entries;
  // Asks for one at least, so that a limit of 0 still learns whether anything is refused.
  for (BatchError& error : check_relocations(target.size, batch.table, image_base,
                                             std::max<std::size_t>(problems.room(), 1))) {
    problems.refuse();
    const elf::RawRelocation entry = (*entries)[error.index];
    refused_entries.push_back(problem_at(batch, error.index, entry.offset,
                                         values[entry.symbol].name, std::move(error.error)));
  }
  problems.add_section(std::move(refused_symbols), std::move(refused_entries));
  return batch;
}

std::expected<Plan, LoadError> plan(std::span<const std::uint8_t> object, std::uint32_t image_base,
                                    const LoadOptions& options) {
  auto file = loading::open_for_loading(object, options);
  if (!file) return std::unexpected(object_error(std::move(file.error())));
  auto layout = loading::lay_out(*file, image_base, options);
  if (!layout) return std::unexpected(object_error(std::move(layout.error())));

  // The file moves into the plan before any section pointer is taken, so that applied and the
  // batches refer to the plan's own file.
  Plan plan{.file = std::move(*file),
            .layout = std::move(*layout),
            .batches = {},
            .symbols = {},
            .skipped = {}};
  std::vector<const elf::Section*> applied;
  for (const elf::Section& section : plan.file.sections()) {
    if (!section.relocations()) continue;
    const auto target = plan.file.section(section.info);
    if (!target) return std::unexpected(object_error(target.error()));
    // A target that is not allocated has no place in the image, so its relocations are only listed
    // by name.
    if ((*target)->allocated()) {
      applied.push_back(&section);
    } else {
      plan.skipped.emplace_back(section.name);
    }
  }
  auto symbols = loading::SymbolValues::resolve(plan.file, plan.layout, applied, options.resolve);
  if (!symbols) return std::unexpected(object_error(std::move(symbols.error())));

  Problems problems(options.problem_limit);
  for (const elf::Section* relocations : applied) {
    auto batch = build_batch(plan.file, *relocations, *symbols, plan.layout, image_base, problems);
    if (!batch) return std::unexpected(object_error(std::move(batch.error())));
    plan.batches.push_back(std::move(*batch));
  }
  // Tested after the last section, so that one failed load reports refusals from several sections,
  // up to the shared limit.
  if (problems.any()) return std::unexpected(std::move(problems).error());
  plan.symbols = std::move(*symbols).placed();
  return plan;
}

// Copies the allocated sections to their places in `image`, zeros between and for SHT_NOBITS.
void place_sections(const Plan& plan, std::span<std::uint8_t> image) {
  // The end of the section placed last. The fill below runs from here to the next start, so
  // allocated sections must come in ascending address order without overlap. With one ending at
  // 0x16 and the next starting at 0x18, bytes 0x16 and 0x17 become zero.
  std::size_t end = 0;
  for (const elf::Section& section : plan.file.sections()) {
    if (!section.allocated()) continue;
    const auto start = static_cast<std::size_t>(*plan.layout.address_of[section.index] -
                                                plan.layout.layout.image_base);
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
  // Planning and the size check both come before the first write, so a refusal from either leaves
  // the caller's buffer as it was.
  static std::expected<LoadedImage, LoadError> load(std::span<const std::uint8_t> object,
                                                    std::uint32_t image_base,
                                                    std::span<std::uint8_t>* into,
                                                    const LoadOptions& options) {
    auto planned = plan(object, image_base, options);
    if (!planned) return std::unexpected(std::move(planned.error()));
    const std::size_t size = planned->layout.layout.size;
    LoadedImage image;
    if (into == nullptr) {
      // Left uninitialized, since place_sections writes the sections and the zeros between them.
      image.owned_ = std::make_unique_for_overwrite<std::uint8_t[]>(size);
      image.bytes_ = std::span(image.owned_.get(), size);
    } else if (into->size() < size) {
      return std::unexpected(object_error(Tool{"image buffer smaller than the image"}));
    } else {
      // The image only views the caller's buffer, which must outlive it; bytes beyond the image's
      // size stay untouched.
      image.bytes_ = into->first(size);
    }
    // Must precede the relocations: fields that keep some of their word's bits merge with the
    // section's bytes, and a later copy would overwrite the patches.
    place_sections(*planned, image.bytes_);
    for (const Batch& batch : planned->batches) {
      // Entry offsets count from the start of the target section, so each batch gets just that
      // section's part of the image.
      const auto applied = apply_relocations(
          image.bytes_.subspan(batch.image_offset, batch.target->size), batch.table, image_base);
      // Every entry was checked against the same section size and base.
      if (!applied) {
        return std::unexpected(
            LoadError{.object = std::nullopt,
                      .problems = {problem_at(batch, applied.error().index, applied.error().offset,
                                              {}, std::move(applied.error().error))}});
      }
    }
    image.image_base_ = image_base;
    image.sections_ = std::move(planned->layout.layout.sections);
    image.symbols_ = std::move(planned->symbols);
    image.skipped_ = std::move(planned->skipped);
    return image;
  }
};

// Passing no buffer makes the builder allocate one that the returned image owns.
std::expected<LoadedImage, LoadError> load_object(std::span<const std::uint8_t> object,
                                                  std::uint32_t image_base,
                                                  const LoadOptions& options) {
  return ImageBuilder::load(object, image_base, nullptr, options);
}

// The pointer to the parameter is used only during the call; the image keeps the bytes it refers
// to, not the span object.
std::expected<LoadedImage, LoadError> load_object(std::span<const std::uint8_t> object,
                                                  std::uint32_t image_base,
                                                  std::span<std::uint8_t> image,
                                                  const LoadOptions& options) {
  return ImageBuilder::load(object, image_base, &image, options);
}

}  // namespace qorm_elf
