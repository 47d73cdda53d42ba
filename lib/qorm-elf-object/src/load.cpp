#include <memory>
#include <utility>

#include "batch_entries.hpp"
#include "entry_problems.hpp"
#include "plan.hpp"
#include "qorm_elf/object.hpp"
#include "qorm_elf/qorm_elf.hpp"

namespace qorm_elf {

static_assert(sizeof(std::size_t) >= sizeof(std::uint64_t), "offsets in an object are 64-bit");

using loading::Batch;
using loading::Chunk;
using loading::chunk_entries;
using loading::object_error;

// Builds LoadedImage, whose constructor is private to it.
class ImageBuilder {
 public:
  static std::expected<LoadedImage, LoadError> load(std::span<const std::uint8_t> object,
                                                    std::uint32_t image_base,
                                                    std::span<std::uint8_t>* into,
                                                    const LoadOptions& options) {
    auto planned = loading::plan(object, image_base, options);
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
    loading::place_sections(*planned, image.bytes_);
    Chunk chunk;
    chunk.reserve(chunk_entries);
    for (const Batch& batch : planned->batches) {
      const std::span<std::uint8_t> section =
          image.bytes_.subspan(batch.image_offset, batch.target->size);
      for (std::size_t first = 0; first < batch.entries.size(); first += chunk_entries) {
        std::vector<std::size_t> unplaced;  // none: the check found none
        (void)loading::fill(batch, first, chunk, unplaced);
        // Every entry was checked against the same section size and base.
        if (auto applied = apply_relocations(section, chunk, image_base); !applied) {
          return std::unexpected(
              LoadError{.object = std::nullopt,
                        .problems = {loading::problem_at(batch, first + applied.error().index,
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
  auto planned = loading::plan(object, image_base, options);
  if (!planned) return std::unexpected(std::move(planned.error()));
  return {};
}

}  // namespace qorm_elf
