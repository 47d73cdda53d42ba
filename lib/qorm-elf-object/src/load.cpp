#include <utility>

#include "plan.hpp"
#include "qorm_elf/object.hpp"

namespace qorm_elf {

// Image offsets are worked out in 64 bits and then cast to std::size_t without a check, so a
// narrower std::size_t would cut them.
static_assert(sizeof(std::size_t) >= sizeof(std::uint64_t), "offsets in an object are 64-bit");

using loading::object_error;

namespace {

// A load is the link of one object laid out by its own rule: every allocated section in header
// order, none merged or dropped.
std::expected<loading::ObjectPlan, LoadError> plan_load(std::span<const std::uint8_t> object,
                                                        std::uint32_t image_base,
                                                        const LoadOptions& options) {
  auto file = loading::open_for_loading(object, options);
  if (!file) return std::unexpected(object_error(std::move(file.error())));
  auto layout = loading::lay_out(*file, image_base, options);
  if (!layout) return std::unexpected(object_error(std::move(layout.error())));
  loading::Problems problems(options.problem_limit);
  auto planned = loading::plan_object(std::move(*file), std::move(*layout),
                                      {.resolver = options.resolve}, image_base, problems);
  if (!planned) return std::unexpected(object_error(std::move(planned.error())));
  // A plan can come back whole and still have problems noted against single entries, so success
  // above is not enough to go on.
  if (problems.any()) return std::unexpected(std::move(problems).error());
  return std::move(*planned);
}

}  // namespace

// Builds LoadedImage, whose constructor is private to it.
class ImageBuilder {
 public:
  static std::expected<LoadedImage, LoadError> load(std::span<const std::uint8_t> object,
                                                    std::uint32_t image_base,
                                                    std::span<std::uint8_t>* into,
                                                    const LoadOptions& options) {
    auto planned = plan_load(object, image_base, options);
    if (!planned) return std::unexpected(std::move(planned.error()));
    const std::size_t size = planned->layout.layout.size;
    LoadedImage image;
    if (into == nullptr) {
      image.owned_ = ImageMemory(size);
      image.bytes_ = image.owned_.bytes();
    } else if (into->size() < size) {
      return std::unexpected(object_error(Tool{"image buffer smaller than the image"}));
    } else {
      image.bytes_ = into->first(size);
    }
    std::vector<loading::Placement> placements;
    for (const elf::Section& section : planned->file.sections()) {
      if (!section.allocated()) continue;
      placements.push_back(loading::Placement::of(section, planned->layout.image_offset(section)));
    }
    loading::place_sections(placements, image.bytes_);
    if (auto refused = loading::apply_batches(planned->batches, image.bytes_, image_base)) {
      return std::unexpected(LoadError{
          .object = std::nullopt, .problems = {std::move(*refused)}, .omitted = 0, .at = {}});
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

// The returned image views the caller's buffer instead of owning memory, so the buffer must
// outlive its use.
std::expected<LoadedImage, LoadError> load_object(std::span<const std::uint8_t> object,
                                                  std::uint32_t image_base,
                                                  std::span<std::uint8_t> image,
                                                  const LoadOptions& options) {
  return ImageBuilder::load(object, image_base, &image, options);
}

// Symbols go through the resolver as in a load.
std::expected<void, LoadError> check_object(std::span<const std::uint8_t> object,
                                            std::uint32_t image_base, const LoadOptions& options) {
  auto planned = plan_load(object, image_base, options);
  if (!planned) return std::unexpected(std::move(planned.error()));
  return {};
}

}  // namespace qorm_elf
