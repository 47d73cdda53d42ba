#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace qorm_elf::tool {

// Zeroed memory for an image: mapped, its pages asked for at once rather than faulted in one by
// one (docs/performance.md says what that saves), or on the heap where mapping is refused.
class ImageMemory {
 public:
  explicit ImageMemory(std::size_t size);
  ImageMemory(const ImageMemory&) = delete;
  ImageMemory& operator=(const ImageMemory&) = delete;
  ImageMemory(ImageMemory&& other) noexcept;
  ImageMemory& operator=(ImageMemory&&) = delete;
  ~ImageMemory();

  [[nodiscard]] std::span<std::uint8_t> bytes() const { return bytes_; }

 private:
  std::span<std::uint8_t> bytes_;
  bool mapped_ = false;
  std::vector<std::uint8_t> fallback_;
};

}  // namespace qorm_elf::tool
