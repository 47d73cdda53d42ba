#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "command.hpp"

namespace qorm_elf::tool {

// Standard output through a buffer of its own, written out whenever it fills, so that a long
// listing goes out as it is made. The first failed write is kept and reported by finish().
class StandardOutput {
 public:
  // The buffer that the caller appends to; flush_if_full() after each piece.
  [[nodiscard]] std::string& buffer() { return buffer_; }
  void flush_if_full() {
    if (buffer_.size() >= flush_size) write_out();
  }
  // Writes what is left and flushes; fails with the first write error.
  [[nodiscard]] Outcome finish();

 private:
  static constexpr std::size_t flush_size = std::size_t{1} << 16;
  void write_out();

  std::string buffer_;
  int error_ = 0;
};

}  // namespace qorm_elf::tool
