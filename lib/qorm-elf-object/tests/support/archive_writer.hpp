#pragma once

// Writes `ar` archives in the System V (GNU) form, straight from the format's description: the
// `/` symbol index with big-endian offsets, `//` long names, members on even offsets. Nothing is
// shared with the loader's reader.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace archive_writer {

struct Member {
  std::string name;                  // longer than 15 bytes goes to the long-name table
  std::vector<std::uint8_t> bytes;   // usually an object
  std::vector<std::string> defines;  // the names the symbol index gives this member
};

struct Written {
  std::vector<std::uint8_t> bytes;
  std::vector<std::size_t> headers;  // each member's header offset, in member order
  std::size_t index_header = 0;      // the symbol index's header offset, when written
};

// With `index`, a `/` member lists each member's `defines` in member order.
[[nodiscard]] Written write(const std::vector<Member>& members, bool index = true);

}  // namespace archive_writer
