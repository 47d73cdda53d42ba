#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "command.hpp"

namespace qorm_elf::tool {

// The most bytes read from an input that is not a regular file, which may never end (a device,
// a pipe): an object, as the largest image, and a symbols file.
constexpr std::size_t object_read_limit = std::size_t{1} << 30;
constexpr std::size_t symbols_read_limit = std::size_t{64} << 20;

// A whole input file in memory: mapped when it is a regular file, read otherwise (a pipe, a
// device, or a file such as those under /proc that reports no size).
class InputFile {
 public:
  // Refuses, naming `path`: a missing or unreadable file, a directory (the system's message),
  // more than `read_limit` bytes read, memory that runs out.
  [[nodiscard]] static std::expected<InputFile, Failure> read(const std::string& path,
                                                              std::size_t read_limit);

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
