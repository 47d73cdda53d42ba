#include "image_memory.hpp"

#include <sys/mman.h>

#include <utility>

namespace qorm_elf::tool {

ImageMemory::ImageMemory(std::size_t size) {
  if (size == 0) return;
  void* const mapping =
      ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapping == MAP_FAILED) {
    fallback_.resize(size);
    bytes_ = fallback_;
    return;
  }
  mapped_ = true;
  bytes_ = {static_cast<std::uint8_t*>(mapping), size};
  // Both are hints: without them the pages still come, one fault at a time.
  ::madvise(mapping, size, MADV_HUGEPAGE);
  ::madvise(mapping, size, MADV_POPULATE_WRITE);
}

ImageMemory::ImageMemory(ImageMemory&& other) noexcept
    : bytes_(std::exchange(other.bytes_, {})),
      mapped_(std::exchange(other.mapped_, false)),
      // A moved vector keeps its buffer, so the span stays valid.
      fallback_(std::move(other.fallback_)) {}

ImageMemory::~ImageMemory() {
  if (mapped_) ::munmap(bytes_.data(), bytes_.size());
}

}  // namespace qorm_elf::tool
