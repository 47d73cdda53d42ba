#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

// Memory for an image, shared by load_object, link and the tool.
namespace qorm_elf {

// Zeroed memory of a fixed size: an anonymous mapping, aligned for huge pages and asked for them
// and for all its pages at once (rather than a fault a page while sections are copied in), or on
// the heap where the system refuses the mapping. Move-only; the bytes stay where they are when
// it moves.
class ImageMemory {
 public:
  ImageMemory() = default;
  // With `threads` > 1, the pages are asked for a huge page at a time on up to that many threads
  // of its own, joined before it returns (the kernel zeroes them on each).
  explicit ImageMemory(std::size_t size, std::size_t threads = 1);
  ImageMemory(const ImageMemory&) = delete;
  ImageMemory& operator=(const ImageMemory&) = delete;
  ImageMemory(ImageMemory&& other) noexcept;
  ImageMemory& operator=(ImageMemory&& other) noexcept;
  ~ImageMemory();

  [[nodiscard]] std::span<std::uint8_t> bytes() const noexcept { return bytes_; }

 private:
  void release() noexcept;

  std::span<std::uint8_t> bytes_;
  std::size_t mapped_ = 0;  // the mapping's length; 0 when the bytes are on the heap or none
  std::unique_ptr<std::uint8_t[]> heap_;  // NOLINT(*-c-arrays): zeroed, when not mapped
};

}  // namespace qorm_elf
