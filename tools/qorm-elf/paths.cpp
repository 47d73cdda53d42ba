#include "paths.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <array>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <tuple>
#include <variant>
#include <vector>

namespace qorm_elf::tool {
namespace {

// The whole text must be a number: `3` is accepted, `3x` and an empty text are not. from_chars
// also reads a minus sign, hence the test for a negative number.
[[nodiscard]] std::optional<int> descriptor_number(std::string_view digits) {
  int number = 0;
  const char* const end = digits.data() + digits.size();
  // NOLINTNEXTLINE(bugprone-suspicious-stringview-data-usage): the end is passed too
  const auto [stop, error] = std::from_chars(digits.data(), end, number);
  if (digits.empty() || error != std::errc{} || stop != end || number < 0) return std::nullopt;
  return number;
}

[[nodiscard]] std::optional<int> descriptor_named(std::string_view path) {
  constexpr std::array<std::pair<std::string_view, int>, 3> standard{
      {{"/dev/stdin", 0}, {"/dev/stdout", 1}, {"/dev/stderr", 2}}};
  for (const auto& [name, number] : standard) {
    if (path == name) return number;
  }
  // The process can also reach its descriptors through its own process number, so that spelling is
  // matched as well.
  const std::string own_proc = "/proc/" + std::to_string(::getpid()) + "/fd/";
  for (const std::string_view prefix :
       {std::string_view("/dev/fd/"), std::string_view("/proc/self/fd/"),
        std::string_view("/proc/thread-self/fd/"), std::string_view(own_proc)}) {
    if (path.starts_with(prefix)) return descriptor_number(path.substr(prefix.size()));
  }
  return std::nullopt;
}

// The folder part of a path, with its final slash: empty for a bare name.
[[nodiscard]] std::string_view folder_of(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash + 1);
}

// What identifies where a name leads: a descriptor, a folder's device and inode with a name
// in it, or, when the folder cannot be looked at, the name made absolute and normal.
using Identity = std::variant<int, std::tuple<dev_t, ino_t, std::string>, std::string>;

// Two names lead to one file when their identities agree: the same descriptor, or the same name
// in the same directory (by device and inode), whether or not the file exists yet.
[[nodiscard]] Identity identity(const std::string& given) {
  const auto resolved = resolve_path(given);
  if (!resolved) return std::filesystem::path(given).lexically_normal().string();
  if (const std::optional<int> descriptor = resolved->descriptor) return *descriptor;
  const std::string_view folder = folder_of(resolved->path);
  const std::string name(std::string_view(resolved->path).substr(folder.size()));
  struct stat status{};
  // stat follows links, so a folder reached through a link gets the same key as the folder itself.
  // An empty folder stands for the current one.
  if (::stat(folder.empty() ? "." : std::string(folder).c_str(), &status) == 0) {
    return std::tuple{status.st_dev, status.st_ino, name};
  }
  std::error_code ignored;
  return std::filesystem::weakly_canonical(resolved->path, ignored).string();
}

}  // namespace

std::expected<ResolvedPath, int> resolve_path(const std::string& given) {
  constexpr int most_links = 40;
  std::string path = given;
  for (int links = 0; links <= most_links; ++links) {
    // This comes before the link test because a name such as `/dev/stdout` can itself be a link;
    // following it would lose the descriptor.
    if (const auto descriptor = descriptor_named(path)) {
      return ResolvedPath{.descriptor = descriptor, .path = path};
    }
    struct stat status{};
    // A name that lstat cannot find ends the search too, since an output need not exist yet.
    if (::lstat(path.c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) {
      return ResolvedPath{.descriptor = std::nullopt, .path = path};
    }
    std::array<char, 4096> target{};
    const ssize_t length = ::readlink(path.c_str(), target.data(), target.size());
    if (length < 0) return std::unexpected(errno);
    // readlink cuts a long target without an error, so a full buffer cannot be told from a cut one
    // and is refused.
    if (static_cast<std::size_t>(length) == target.size()) return std::unexpected(ENAMETOOLONG);
    const std::string_view link(target.data(), static_cast<std::size_t>(length));
    // A relative target counts from the folder of the link: `out/map` leading to `../m` becomes
    // `out/../m`.
    path = link.starts_with('/') ? std::string(link)
                                 : std::string(folder_of(path)) + std::string(link);
  }
  return std::unexpected(ELOOP);
}

CLI::Validator file_name() {
  return {[](const std::string& name) {
            return name.empty() ? std::string("an empty file name names no file") : std::string();
          },
          ""};
}

std::optional<Failure> clashing_files(std::span<const NamedFile> outputs,
                                      std::span<const NamedFile> others) {
  // Each path's identity once: a link names hundreds of inputs.
  const auto identities = [](std::span<const NamedFile> files) {
    std::vector<std::optional<Identity>> found;
    found.reserve(files.size());
    for (const NamedFile& file : files) {
      found.push_back(file.path->empty() ? std::nullopt : std::optional(identity(*file.path)));
    }
    return found;
  };
  const auto of_outputs = identities(outputs);
  const auto of_others = identities(others);
  for (std::size_t out = 0; out < outputs.size(); ++out) {
    const NamedFile& output = outputs[out];
    for (std::size_t in = 0; in < others.size(); ++in) {
      const NamedFile& other = others[in];
      // An empty name (no identity) clashes with nothing.
      if (output.path == other.path || !of_outputs[out].has_value()) continue;
      if (of_outputs[out] == of_others[in]) {
        return usage_failure(*output.path, std::string(output.option) + " and " + other.option +
                                               " name the same file");
      }
    }
  }
  return std::nullopt;
}

}  // namespace qorm_elf::tool
