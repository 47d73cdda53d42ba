/*
 * Loads a whole input into memory and exposes it as one span, whichever way the bytes arrived.
 * InputFile::read opens and inspects the path, then maps a regular file that reports a size, or
 * else has read_to_end fill a vector up to the caller's limit. The resulting object owns the
 * mapping or the vector, and bytes_ views whichever is in use, so the span must not outlive it.
 */
#include "input_file.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>
#include <string>
#include <system_error>
#include <utility>

namespace qorm_elf::tool {
namespace {

// Reads errno, so it must run before another system call can overwrite it.
ElfError system_error() { return Io{std::error_code(errno, std::system_category())}; }

class Descriptor {
 public:
  explicit Descriptor(int fd) noexcept : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  [[nodiscard]] int get() const noexcept { return fd_; }

 private:
  int fd_;
};

// Up to one chunk past the limit, so that a longer input is known to be one; capacity grows
// by doubling but never past that.
[[nodiscard]] std::expected<void, Failure> read_to_end(const std::string& path, int fd,
                                                       std::vector<std::uint8_t>& bytes,
                                                       std::size_t limit) {
  constexpr std::size_t chunk = std::size_t{1} << 16;
  for (;;) {
    const std::size_t used = bytes.size();
    // Exactly limit bytes pass: the loop reads once more and gets 0. One byte beyond is refused.
    if (used > limit) {
      return std::unexpected(
          Failure{.file = path,
                  .lines = {"more than " + std::to_string(limit >> 20) +
                            " MiB, the most read from a file that is not a regular file"}});
    }
    // With capacity 65536 and 100 bytes used, 65636 are needed, so doubling gives 131072. The cap
    // still leaves room for a full chunk, because used is at most limit here.
    if (bytes.capacity() < used + chunk) {
      bytes.reserve(std::min(std::max(bytes.capacity() * 2, used + chunk), limit + 1 + chunk));
    }
    bytes.resize(used + chunk);
    const ssize_t count = ::read(fd, bytes.data() + used, chunk);
    if (count < 0 && errno == EINTR) {
      // Drops the unfilled chunk, or the next pass would count its zeros as input.
      bytes.resize(used);
      continue;
    }
    if (count < 0) return std::unexpected(failure(path, system_error()));
    bytes.resize(used + static_cast<std::size_t>(count));
    if (count == 0) return {};
  }
}

}  // namespace

std::expected<InputFile, Failure> InputFile::read(const std::string& path, std::size_t read_limit) {
  const Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(failure(path, system_error()));
  struct stat status{};
  if (::fstat(fd.get(), &status) != 0) return std::unexpected(failure(path, system_error()));
  if (S_ISDIR(status.st_mode)) {
    return std::unexpected(failure(path, Io{std::make_error_code(std::errc::is_a_directory)}));
  }

  InputFile file;
  // Mapping a length of zero fails, so an empty or sizeless file takes the reading path.
  if (S_ISREG(status.st_mode) && status.st_size > 0) {
    const auto size = static_cast<std::size_t>(status.st_size);
    void* const mapping = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd.get(), 0);
    if (mapping == MAP_FAILED) return std::unexpected(failure(path, system_error()));
    // Set only after the MAP_FAILED check, since the destructor unmaps any non-null value. The
    // mapping outlasts the descriptor, which closes on return.
    file.mapping_ = mapping;
    file.bytes_ = {static_cast<const std::uint8_t*>(mapping), size};
    return file;
  }
  try {
    if (auto read = read_to_end(path, fd.get(), file.read_, read_limit); !read) {
      return std::unexpected(std::move(read.error()));
    }
  } catch (const std::bad_alloc&) {
    return std::unexpected(out_of_memory(path));
  }
  // The span is taken after the last read because growth can move the buffer.
  file.bytes_ = file.read_;
  return file;
}

InputFile::InputFile(InputFile&& other) noexcept
    : mapping_(std::exchange(other.mapping_, nullptr)),
      read_(std::move(other.read_)),
      // A moved vector keeps its buffer, so the span stays valid either way.
      bytes_(std::exchange(other.bytes_, {})) {}

InputFile::~InputFile() {
  // For a mapped file bytes_ spans exactly the mapped length, so its size is what munmap needs.
  if (mapping_ != nullptr) ::munmap(mapping_, bytes_.size());
}

}  // namespace qorm_elf::tool
