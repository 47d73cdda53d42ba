#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

// Memory for an image, shared by load_object, link and the tool.
namespace qorm_elf {

namespace parallel {
class Pool;
}

// Zeroed memory of a fixed size: an anonymous mapping, aligned for huge pages and asked for them
// and for all its pages at once (rather than a fault a page while sections are copied in), or on
// the heap where the system refuses the mapping. Move-only; the bytes stay where they are when
// it moves.
class ImageMemory {
 public:
  ImageMemory() = default;
  explicit ImageMemory(std::size_t size);
  ImageMemory(const ImageMemory&) = delete;
  ImageMemory& operator=(const ImageMemory&) = delete;
  ImageMemory(ImageMemory&& other) noexcept;
  ImageMemory& operator=(ImageMemory&& other) noexcept;
  ~ImageMemory();

  [[nodiscard]] std::span<std::uint8_t> bytes() const noexcept { return bytes_; }

 private:
  friend class LinkBuilder;
  // The pages asked for a huge page at a time on the link's threads (the kernel zeroes them on
  // each).
  ImageMemory(std::size_t size, parallel::Pool& pool);
  void allocate(std::size_t size, parallel::Pool& pool);
  void release() noexcept;

  std::span<std::uint8_t> bytes_;
  std::size_t mapped_ = 0;  // the mapping's length; 0 when the bytes are on the heap or none
  std::unique_ptr<std::uint8_t[]> heap_;  // NOLINT(*-c-arrays): zeroed, when not mapped
};

}  // namespace qorm_elf
