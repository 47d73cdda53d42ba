#include "input_file.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

namespace qorm_elf::tool {
namespace {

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

[[nodiscard]] std::expected<void, ElfError> read_to_end(int fd, std::vector<std::uint8_t>& bytes) {
  constexpr std::size_t chunk = std::size_t{1} << 16;
  for (;;) {
    const std::size_t used = bytes.size();
    bytes.resize(used + chunk);
    const ssize_t count = ::read(fd, bytes.data() + used, chunk);
    if (count < 0 && errno == EINTR) {
      bytes.resize(used);
      continue;
    }
    if (count < 0) return std::unexpected(system_error());
    bytes.resize(used + static_cast<std::size_t>(count));
    if (count == 0) return {};
  }
}

}  // namespace

std::expected<InputFile, ElfError> InputFile::read(const std::string& path) {
  const Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(system_error());
  struct stat status{};
  if (::fstat(fd.get(), &status) != 0) return std::unexpected(system_error());
  if (S_ISDIR(status.st_mode))
    return std::unexpected(Io{std::make_error_code(std::errc::is_a_directory)});

  InputFile file;
  if (S_ISREG(status.st_mode) && status.st_size > 0) {
    const auto size = static_cast<std::size_t>(status.st_size);
    void* const mapping = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd.get(), 0);
    if (mapping == MAP_FAILED) return std::unexpected(system_error());
    file.mapping_ = mapping;
    file.bytes_ = {static_cast<const std::uint8_t*>(mapping), size};
    return file;
  }
  if (auto read = read_to_end(fd.get(), file.read_); !read) return std::unexpected(read.error());
  file.bytes_ = file.read_;
  return file;
}

InputFile::InputFile(InputFile&& other) noexcept
    : mapping_(std::exchange(other.mapping_, nullptr)),
      read_(std::move(other.read_)),
      // A moved vector keeps its buffer, so the span stays valid either way.
      bytes_(std::exchange(other.bytes_, {})) {}

InputFile::~InputFile() {
  if (mapping_ != nullptr) ::munmap(mapping_, bytes_.size());
}

}  // namespace qorm_elf::tool
