#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "qorm_elf/error.hpp"

namespace qorm_elf::tool {

struct Output {
  std::string path;
  std::span<const std::uint8_t> bytes;
};

struct OutputError {
  std::string path;
  ElfError error;  // Io, with the system's error code of the step that failed
};

// Writes each output to a temporary file beside its target (a unique name, created with
// O_EXCL, the mode of any new file), syncs it, and only when every one is complete renames
// each over its target. A target therefore keeps its old contents when any output cannot be
// written (a missing or read-only directory, a full disk, a target that is a directory), and
// no temporary is left behind. A target that exists and is neither a regular file nor a
// directory (a device such as /dev/null, a pipe) is written in place: renaming over it would
// replace the device.
[[nodiscard]] std::expected<void, OutputError> write_atomically(std::span<const Output> outputs);

}  // namespace qorm_elf::tool
