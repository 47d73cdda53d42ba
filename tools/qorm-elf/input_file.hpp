#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "qorm_elf/error.hpp"

namespace qorm_elf::tool {

// A whole input file in memory: mapped when it is a regular file, read otherwise (a pipe, a
// device, or a file such as those under /proc that reports no size).
class InputFile {
 public:
  // Refuses with the system's error code: a missing or unreadable file, a directory.
  [[nodiscard]] static std::expected<InputFile, ElfError> read(const std::string& path);

  InputFile(InputFile&& other) noexcept;
  InputFile& operator=(InputFile&&) = delete;
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;
  ~InputFile();

  [[nodiscard]] std::span<const std::uint8_t> bytes() const noexcept { return bytes_; }

 private:
  InputFile() = default;

  void* mapping_ = nullptr;
  std::vector<std::uint8_t> read_;
  std::span<const std::uint8_t> bytes_;
};

}  // namespace qorm_elf::tool
