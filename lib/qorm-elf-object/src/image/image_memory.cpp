#include "qorm_elf/image_memory.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <utility>

#include "parallel.hpp"

namespace qorm_elf {
namespace {

// Transparent huge pages are this large on x86-64 and arm64 with 4 KiB pages; a mapping starting
// on such a boundary can be backed by them from its first byte.
constexpr std::size_t huge_page = std::size_t{2} << 20;

}  // namespace

ImageMemory::ImageMemory(std::size_t size) {
  parallel::Pool caller(1);
  allocate(size, caller);
}

ImageMemory::ImageMemory(std::size_t size, parallel::Pool& pool) { allocate(size, pool); }

void ImageMemory::allocate(std::size_t size, parallel::Pool& pool) {
  if (size == 0) return;
  // Images smaller than a huge page gain nothing from aligning them.
  const std::size_t slack = size >= huge_page ? huge_page : 0;
  std::size_t length = 0;
  void* mapping = MAP_FAILED;
  if (!__builtin_add_overflow(size, slack, &length)) {
    mapping = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  }
  if (mapping == MAP_FAILED) {
    heap_ = std::make_unique<std::uint8_t[]>(size);  // NOLINT(*-c-arrays)
    bytes_ = {heap_.get(), size};
    return;
  }
  auto* const start = static_cast<std::uint8_t*>(mapping);
  const std::size_t lead =
      slack == 0 ? 0
                 : (huge_page - reinterpret_cast<std::uintptr_t>(start) % huge_page) % huge_page;
  // The slack before the aligned start and after its end is given back.
  if (lead != 0) ::munmap(start, lead);
  if (slack - lead != 0) ::munmap(start + lead + size, slack - lead);
  bytes_ = {start + lead, size};
  mapped_ = size;
  // Both are hints: without them the pages still come, one fault at a time.
  ::madvise(bytes_.data(), size, MADV_HUGEPAGE);
  const std::size_t pieces = (size + huge_page - 1) / huge_page;
  pool.for_each_index(pieces, [this](std::size_t piece) {
    const std::size_t start = piece * huge_page;
    ::madvise(bytes_.data() + start, std::min(huge_page, bytes_.size() - start),
              MADV_POPULATE_WRITE);
  });
}

ImageMemory::ImageMemory(ImageMemory&& other) noexcept
    : bytes_(std::exchange(other.bytes_, {})),
      mapped_(std::exchange(other.mapped_, 0)),
      heap_(std::move(other.heap_)) {}

ImageMemory& ImageMemory::operator=(ImageMemory&& other) noexcept {
  if (this != &other) {
    release();
    bytes_ = std::exchange(other.bytes_, {});
    mapped_ = std::exchange(other.mapped_, 0);
    heap_ = std::move(other.heap_);
  }
  return *this;
}

ImageMemory::~ImageMemory() { release(); }

void ImageMemory::release() noexcept {
  if (mapped_ != 0) ::munmap(bytes_.data(), mapped_);
  mapped_ = 0;
  heap_.reset();
  bytes_ = {};
}

}  // namespace qorm_elf
