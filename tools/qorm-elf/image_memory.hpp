#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace qorm_elf::tool {

// Memory for an image, mapped and faulted in at once: on the virtual machines this tool is
// measured on, faulting a fresh 64 MiB in page by page costs several times the load itself.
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
  std::vector<std::uint8_t> fallback_;  // where the system refuses the mapping
};

}  // namespace qorm_elf::tool
