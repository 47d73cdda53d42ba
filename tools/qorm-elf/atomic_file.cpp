#include "atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>  // renameat2
#include <cstring>
#include <random>
#include <system_error>
#include <utility>
#include <vector>

#include "paths.hpp"
#include "temporaries.hpp"

namespace qorm_elf::tool {
namespace {

ElfError system_error(int code) { return Io{std::error_code(code, std::system_category())}; }

// Every byte, through short writes and interrupted calls. Gives the failure's errno, or 0.
[[nodiscard]] int write_all(int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t count = ::write(fd, bytes.data(), bytes.size());
    if (count < 0 && errno != EINTR) return errno;
    if (count > 0) bytes = bytes.subspan(static_cast<std::size_t>(count));
  }
  return 0;
}

[[nodiscard]] bool all_zero(std::span<const std::uint8_t> bytes) {
  return bytes.empty() ||
         (bytes[0] == 0 && std::memcmp(bytes.data(), bytes.data() + 1, bytes.size() - 1) == 0);
}

// Into a new file at `offset`: blocks of zeros are skipped, so they read back as zeros and take
// no room where the file system keeps holes once the file's length is set.
[[nodiscard]] int write_sparse(int fd, std::uint64_t offset, std::span<const std::uint8_t> bytes) {
  constexpr std::size_t block = 4096;
  const auto block_at = [&](std::size_t at) {
    return bytes.subspan(at, std::min(block, bytes.size() - at));
  };
  std::size_t at = 0;
  while (at < bytes.size()) {
    while (at < bytes.size() && all_zero(block_at(at))) at += block;
    std::size_t end = at;
    while (end < bytes.size() && !all_zero(block_at(end))) end += block;
    if (at >= bytes.size()) break;
    end = std::min(end, bytes.size());
    if (::lseek(fd, static_cast<off_t>(offset + at), SEEK_SET) < 0) return errno;
    if (const int failure = write_all(fd, bytes.subspan(at, end - at)); failure != 0) {
      return failure;
    }
    at = end;
  }
  return 0;
}

// Hands `write(offset, bytes)` every byte of `output` in file order: each piece where it lies,
// and the fill between them in runs of at most 64 KiB; zero fill is skipped when `holes`, for a
// new file whose length is set afterwards. Gives the first failure's errno, or 0.
template <typename Write>
[[nodiscard]] int for_each_run(const Output& output, bool holes, Write write) {
  std::vector<std::uint8_t> fill;
  std::uint64_t at = 0;
  const auto fill_to = [&](std::uint64_t end) {
    if (holes && output.fill == 0) at = end;
    if (at < end && fill.empty()) {
      fill.assign(static_cast<std::size_t>(std::min<std::uint64_t>(end - at, 1 << 16)),
                  output.fill);
    }
    for (; at < end; at += std::min<std::uint64_t>(end - at, fill.size())) {
      const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(end - at, fill.size()));
      if (const int failure = write(at, std::span(fill).first(count)); failure != 0) {
        return failure;
      }
    }
    return 0;
  };
  for (const FilePiece& piece : output.pieces) {
    if (const int failure = fill_to(piece.offset); failure != 0) return failure;
    if (const int failure = write(piece.offset, piece.bytes); failure != 0) return failure;
    at = piece.offset + piece.bytes.size();
  }
  return fill_to(output.size);
}

// A hidden name beside `target` that no other run picks: `make` creates it and fails with EEXIST
// when it is taken.
template <typename Make>
[[nodiscard]] std::expected<std::string, int> unique_name(const std::string& target,
                                                          const char* tag, Make make) {
  const std::size_t name_start = target.rfind('/') + 1;  // 0 without a slash
  const std::string prefix = target.substr(0, name_start) + "." + target.substr(name_start) + tag;
  std::random_device entropy;
  constexpr int attempts = 16;
  for (int attempt = 0; attempt < attempts; ++attempt) {
    std::string name = prefix + std::to_string(::getpid()) + "-" + std::to_string(entropy());
    const int failure = make(name);
    if (failure == 0) return name;
    if (failure != EEXIST) return std::unexpected(failure);
  }
  return std::unexpected(EEXIST);
}

// Renames `from` to `to` unless `to` exists (EEXIST then). Where the file system cannot
// refuse the replacement itself, a look first stands in for it.
[[nodiscard]] int rename_unless_taken(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  struct stat taken{};
  if (::lstat(to.c_str(), &taken) == 0) return EEXIST;
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

// A complete temporary waiting to be renamed to its target, removed unless it was; or nothing,
// for an output written in place. A file it replaces is first moved aside to a hidden name, so
// that the temporary's rename replaces nothing (ext4 flushes a file renamed over another), and
// removed once every output is in.
class StagedFile {
 public:
  StagedFile() = default;
  StagedFile(std::string temporary, std::size_t slot, std::string target, bool replaces)
      : temporary_(std::move(temporary)),
        slot_(slot),
        target_(std::move(target)),
        replaces_(replaces) {}
  StagedFile(StagedFile&& other) noexcept
      : temporary_(std::exchange(other.temporary_, {})),
        slot_(other.slot_),
        target_(std::move(other.target_)),
        replaces_(other.replaces_),
        renamed_(other.renamed_),
        aside_(std::exchange(other.aside_, {})) {}
  StagedFile& operator=(StagedFile&&) = delete;
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;
  // The replaced file is never removed here: it is either back at the target, or removed by
  // remove_aside once the new one is in, or reported where it was left.
  ~StagedFile() {
    const SignalsHeld held;
    if (!temporary_.empty()) {
      ::unlink(temporary_.c_str());
      unregister_temporary(slot_);
    }
  }

  [[nodiscard]] int move_aside() {
    if (temporary_.empty() || !replaces_) return 0;
    auto aside = unique_name(target_, ".old-", [this](const std::string& name) {
      return rename_unless_taken(target_, name);
    });
    if (!aside) return aside.error();
    aside_ = std::move(*aside);
    return 0;
  }

  [[nodiscard]] int move_in() {
    if (temporary_.empty()) return 0;
    if (::rename(temporary_.c_str(), target_.c_str()) != 0) return errno;
    temporary_.clear();
    unregister_temporary(slot_);
    renamed_ = true;
    return 0;
  }

  // After a failure: the target as it was, the replaced file or none. Gives the errno of a
  // replaced file that could not be put back (it stays at aside()), or 0.
  [[nodiscard]] int put_back() {
    if (renamed_ && aside_.empty()) ::unlink(target_.c_str());
    if (aside_.empty()) return 0;
    if (::rename(aside_.c_str(), target_.c_str()) != 0) return errno;
    aside_.clear();
    return 0;
  }

  // Once every output is in: the replaced file removed. Gives the failure's errno, or 0.
  [[nodiscard]] int remove_aside() {
    if (aside_.empty()) return 0;
    if (::unlink(aside_.c_str()) != 0) return errno;
    aside_.clear();
    return 0;
  }
  [[nodiscard]] const std::string& aside() const { return aside_; }

 private:
  std::string temporary_;
  std::size_t slot_ = 0;
  std::string target_;  // where the target's symbolic links lead
  bool replaces_ = false;
  bool renamed_ = false;
  std::string aside_;
};

// In place, for a device, a pipe or a descriptor: such a target cannot be replaced.
[[nodiscard]] int write_in_place(const ResolvedPath& target, const Output& output) {
  const auto in_order = [&output](int fd) {
    return for_each_run(output, false, [fd](std::uint64_t, std::span<const std::uint8_t> bytes) {
      return write_all(fd, bytes);
    });
  };
  if (target.descriptor) {
    if (::fcntl(*target.descriptor, F_GETFL) < 0) return errno;
    return in_order(*target.descriptor);
  }
  const int fd = ::open(target.path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  const int failure = in_order(fd);
  if (::close(fd) != 0 && failure == 0) return errno;
  return failure;
}

// The new file takes the replaced one's owner (where the system allows it) before its mode,
// since a change of owner clears the set-user-ID bit.
[[nodiscard]] int write_temporary(int fd, const struct stat* replaced, const Output& output) {
  int failure = 0;
  if (replaced != nullptr) {
    if (::geteuid() == 0) (void)::fchown(fd, replaced->st_uid, replaced->st_gid);
    if (::fchmod(fd, replaced->st_mode & 07777) != 0) failure = errno;
  }
  if (failure == 0) {
    failure = for_each_run(output, true, [fd](std::uint64_t at, std::span<const std::uint8_t> run) {
      return write_sparse(fd, at, run);
    });
  }
  if (failure == 0 && ::ftruncate(fd, static_cast<off_t>(output.size)) != 0) failure = errno;
  if (failure == 0 && ::fsync(fd) != 0) failure = errno;
  if (::close(fd) != 0 && failure == 0) failure = errno;
  return failure;
}

[[nodiscard]] std::expected<StagedFile, int> stage(const Output& output) {
  const auto target = resolve_path(output.path);
  if (!target) return std::unexpected(target.error());
  struct stat status{};
  const bool exists = !target->descriptor && ::stat(target->path.c_str(), &status) == 0;
  // Refused here rather than by rename, so that no other target has been replaced yet.
  if (exists && S_ISDIR(status.st_mode)) return std::unexpected(EISDIR);
  if (target->descriptor || (exists && !S_ISREG(status.st_mode))) {
    if (const int failure = write_in_place(*target, output); failure != 0) {
      return std::unexpected(failure);
    }
    return StagedFile();
  }

  int fd = -1;
  std::size_t slot = 0;
  std::expected<std::string, int> temporary;
  {
    const SignalsHeld held;
    // 0666 less the umask, as for any new file the user creates.
    temporary = unique_name(target->path, ".tmp-", [&fd](const std::string& name) {
      fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      return fd >= 0 ? 0 : errno;
    });
    if (!temporary) return std::unexpected(temporary.error());
    if (!register_temporary(*temporary, slot)) {
      ::close(fd);
      ::unlink(temporary->c_str());
      return std::unexpected(ENAMETOOLONG);
    }
  }
  StagedFile staged(std::move(*temporary), slot, target->path, exists);
  if (const int failure = write_temporary(fd, exists ? &status : nullptr, output); failure != 0) {
    return std::unexpected(failure);
  }
  return staged;
}

// Every replaced file moved aside, then every temporary renamed to its target, then the
// replaced files removed; a failure on the way puts back what was moved.
[[nodiscard]] std::expected<Written, OutputError> commit(std::span<StagedFile> staged,
                                                         std::span<const Output> outputs) {
  const SignalsHeld held;
  const auto undo = [&](std::size_t failed, int failure) {
    OutputError error{.path = outputs[failed].path, .error = system_error(failure), .kept = {}};
    for (std::size_t i = 0; i < staged.size(); ++i) {
      if (const int left = staged[i].put_back(); left != 0) {
        error.kept.push_back(
            {.path = outputs[i].path, .kept_as = staged[i].aside(), .error = system_error(left)});
      }
    }
    return std::unexpected(std::move(error));
  };
  for (std::size_t i = 0; i < staged.size(); ++i) {
    if (const int failure = staged[i].move_aside(); failure != 0) return undo(i, failure);
  }
  for (std::size_t i = 0; i < staged.size(); ++i) {
    if (const int failure = staged[i].move_in(); failure != 0) return undo(i, failure);
  }
  Written written;
  for (std::size_t i = 0; i < staged.size(); ++i) {
    if (const int left = staged[i].remove_aside(); left != 0) {
      written.left.push_back(
          {.path = outputs[i].path, .kept_as = staged[i].aside(), .error = system_error(left)});
    }
  }
  return written;
}

}  // namespace

Output Output::whole(std::string path, std::span<const std::uint8_t> bytes) {
  return {.path = std::move(path),
          .size = bytes.size(),
          .fill = 0,
          .pieces = {{.offset = 0, .bytes = bytes}}};
}

Output Output::whole(std::string path, std::string_view text) {
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): the text's bytes, as written
  return whole(std::move(path), {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

Output Output::of(std::string path, const FileImage& file) {
  return {.path = std::move(path), .size = file.size, .fill = file.fill, .pieces = file.pieces};
}

std::expected<Written, OutputError> write_atomically(std::span<const Output> outputs,
                                                     const PhaseObserver& observe) {
  remove_temporaries_on_signals();
  std::vector<StagedFile> staged;
  staged.reserve(outputs.size());
  for (const Output& output : outputs) {
    const auto start = std::chrono::steady_clock::now();
    auto file = stage(output);
    if (observe) observe("write " + output.path, start, std::chrono::steady_clock::now());
    if (!file) {
      return std::unexpected(
          OutputError{.path = output.path, .error = system_error(file.error()), .kept = {}});
    }
    staged.push_back(std::move(*file));
  }

  const auto start = std::chrono::steady_clock::now();
  auto committed = commit(staged, outputs);
  if (observe) observe("rename outputs", start, std::chrono::steady_clock::now());
  return committed;
}

}  // namespace qorm_elf::tool
