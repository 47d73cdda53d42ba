#include "atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <random>
#include <system_error>
#include <utility>
#include <vector>

namespace qorm_elf::tool {
namespace {

ElfError system_error(int code) { return Io{std::error_code(code, std::system_category())}; }

// Every byte, through short writes and interrupted calls, then synced and closed. Gives the
// first failure's errno, or 0; the descriptor is closed in every case.
[[nodiscard]] int write_and_close(int fd, std::span<const std::uint8_t> bytes, bool sync) {
  int failure = 0;
  while (!bytes.empty() && failure == 0) {
    const ssize_t count = ::write(fd, bytes.data(), bytes.size());
    if (count >= 0) bytes = bytes.subspan(static_cast<std::size_t>(count));
    if (count < 0 && errno != EINTR) failure = errno;
  }
  if (failure == 0 && sync && ::fsync(fd) != 0) failure = errno;
  if (::close(fd) != 0 && failure == 0) failure = errno;
  return failure;
}

// Hidden beside the target, under a name that no other run picks: O_EXCL refuses a taken one.
[[nodiscard]] std::expected<std::pair<int, std::string>, int> create_temporary(
    const std::string& target) {
  const std::size_t name_start = target.rfind('/') + 1;  // 0 without a slash
  const std::string prefix =
      target.substr(0, name_start) + "." + target.substr(name_start) + ".tmp-";
  std::random_device entropy;
  constexpr int attempts = 16;
  for (int attempt = 0; attempt < attempts; ++attempt) {
    std::string name = prefix + std::to_string(::getpid()) + "-" + std::to_string(entropy());
    // 0666 less the umask, as for any new file the user creates.
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) return std::pair{fd, std::move(name)};
    if (errno != EEXIST) return std::unexpected(errno);
  }
  return std::unexpected(EEXIST);
}

enum class TargetKind : std::uint8_t { absent_or_regular, directory, device_or_pipe };

[[nodiscard]] TargetKind target_kind(const std::string& path) {
  struct stat status{};
  if (::stat(path.c_str(), &status) != 0 || S_ISREG(status.st_mode)) {
    return TargetKind::absent_or_regular;
  }
  return S_ISDIR(status.st_mode) ? TargetKind::directory : TargetKind::device_or_pipe;
}

// A complete temporary waiting to be renamed over its target, removed unless it was; or nothing,
// for a target written in place.
class StagedFile {
 public:
  explicit StagedFile(std::string temporary = {}) : temporary_(std::move(temporary)) {}
  StagedFile(StagedFile&& other) noexcept : temporary_(std::exchange(other.temporary_, {})) {}
  StagedFile& operator=(StagedFile&&) = delete;
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;
  ~StagedFile() {
    if (!temporary_.empty()) ::unlink(temporary_.c_str());
  }

  [[nodiscard]] int rename_over(const std::string& target) {
    if (temporary_.empty()) return 0;
    if (::rename(temporary_.c_str(), target.c_str()) != 0) return errno;
    temporary_.clear();
    return 0;
  }

 private:
  std::string temporary_;
};

// The output written to a temporary, or, for a device or pipe, in place (nothing to rename).
[[nodiscard]] std::expected<StagedFile, int> stage(const Output& output) {
  const TargetKind kind = target_kind(output.path);
  // Refused here rather than by rename, so that no other target has been replaced yet.
  if (kind == TargetKind::directory) return std::unexpected(EISDIR);
  if (kind == TargetKind::device_or_pipe) {
    const int fd = ::open(output.path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(errno);
    if (const int failure = write_and_close(fd, output.bytes, false); failure != 0) {
      return std::unexpected(failure);
    }
    return StagedFile();
  }
  auto created = create_temporary(output.path);
  if (!created) return std::unexpected(created.error());
  StagedFile staged(std::move(created->second));
  if (const int failure = write_and_close(created->first, output.bytes, true); failure != 0) {
    return std::unexpected(failure);
  }
  return staged;
}

}  // namespace

std::expected<void, OutputError> write_atomically(std::span<const Output> outputs) {
  std::vector<StagedFile> staged;
  staged.reserve(outputs.size());
  for (const Output& output : outputs) {
    auto file = stage(output);
    if (!file) {
      return std::unexpected(OutputError{.path = output.path, .error = system_error(file.error())});
    }
    staged.push_back(std::move(*file));
  }
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    if (const int failure = staged[i].rename_over(outputs[i].path); failure != 0) {
      return std::unexpected(OutputError{.path = outputs[i].path, .error = system_error(failure)});
    }
  }
  return {};
}

}  // namespace qorm_elf::tool
