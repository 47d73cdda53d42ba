/*
 * Looks for a link's files by testing candidate paths in directory order and returning the first
 * that exists. Nothing is opened, and an empty result means that no candidate was found.
 */
#include "library_search.hpp"

#include <sys/stat.h>

namespace qorm_elf::tool {
namespace {

[[nodiscard]] bool is_there(const std::string& path) {
  struct stat status{};
  return ::stat(path.c_str(), &status) == 0 && !S_ISDIR(status.st_mode);
}

[[nodiscard]] std::optional<std::string> first_in(std::string_view name,
                                                  std::span<const std::string> directories) {
  for (const std::string& directory : directories) {
    std::string path = directory;
    // An empty directory leaves the bare name, which is relative to the working directory.
    if (!path.empty() && !path.ends_with('/')) path += '/';
    path += name;
    if (is_there(path)) return path;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> find_file(std::string_view name,
                                     std::span<const std::string> directories) {
  std::string as_named(name);
  if (is_there(as_named)) return as_named;
  if (name.starts_with('/')) return std::nullopt;
  return first_in(name, directories);
}

std::optional<std::string> find_library(std::string_view name,
                                        std::span<const std::string> directories) {
  // After a colon the name is used exactly: :libx.a seeks libx.a, while x gets the prefix and
  // suffix.
  if (name.starts_with(':')) return first_in(name.substr(1), directories);
  return first_in("lib" + std::string(name) + ".a", directories);
}

}  // namespace qorm_elf::tool
