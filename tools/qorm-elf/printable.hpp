#pragma once

#include <string>
#include <string_view>

namespace qorm_elf::tool {

// Whether every byte of `text` is printable ASCII (0x20 to 0x7e) other than a backslash.
[[nodiscard]] bool is_printable(std::string_view text);

// `text` as one line of printable ASCII: a backslash as `\\`, a tab, a newline and a carriage
// return as `\t`, `\n` and `\r`, and every other byte outside 0x20 to 0x7e as `\xHH`.
[[nodiscard]] std::string printable(std::string_view text);

// Appends printable(text) to `out`.
void append_printable(std::string& out, std::string_view text);

}  // namespace qorm_elf::tool
