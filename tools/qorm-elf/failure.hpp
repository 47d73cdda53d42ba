#pragma once

#include <expected>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "qorm_elf/error.hpp"
#include "qorm_elf/link.hpp"
#include "qorm_elf/object.hpp"

// How a command's run tells main why it stopped: main alone decides what reaches standard error
// and the exit status.
namespace qorm_elf::tool {

// Why a run stopped: one diagnostic line each, all about `file` (empty when none is concerned).
struct Failure {
  std::string file;
  std::vector<std::string> lines;
  bool usage = false;  // a Tool error, which `qorm-elf` exits with 2 for
  // The kind of a refused link, which each dialect maps to its exit status.
  std::optional<LinkErrorKind> link_kind = std::nullopt;
};

// One line, the error's plain text.
[[nodiscard]] Failure failure(std::string file, const ElfError& error);

// One line, the error's plain text after the entry it was found at, when there is one.
[[nodiscard]] Failure failure(std::string file, const std::optional<EntryPlace>& at,
                              const ElfError& error);

// `FILE: out of memory`, for an allocation that failed while `file` was read or used.
[[nodiscard]] Failure out_of_memory(std::string file);

// A usage error about `file` (a Tool error): exit status 2 and where help is.
[[nodiscard]] Failure usage_failure(std::string file, std::string text);

using Outcome = std::expected<void, Failure>;

// What `step` returns, or, when memory runs out on the way, `FILE: out of memory`.
template <typename Step>
[[nodiscard]] auto naming_memory_failure(const std::string& file, Step step) -> decltype(step()) {
  try {
    return step();
  } catch (const std::bad_alloc&) {
    return std::unexpected(out_of_memory(file));
  }
}

}  // namespace qorm_elf::tool
