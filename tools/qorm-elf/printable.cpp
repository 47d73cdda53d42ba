/*
 * Escapes text so that any bytes can be shown on one line of ASCII.
 */
#include "printable.hpp"

#include <algorithm>

namespace qorm_elf::tool {
namespace {

// The backslash is not plain because it starts every escape; left as it is, a written `\n` would
// look like an escaped newline.
bool plain(char byte) { return byte >= ' ' && byte <= '~' && byte != '\\'; }

}  // namespace

bool is_printable(std::string_view text) { return std::ranges::all_of(text, plain); }

void append_printable(std::string& out, std::string_view text) {
  constexpr std::string_view digits = "0123456789abcdef";
  for (const char byte : text) {
    if (plain(byte)) {
      out += byte;
      continue;
    }
    switch (byte) {
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default: {
        // char may be signed, so the byte is made unsigned before it serves as an index: 0xe9
        // gives the digits `e` and `9`.
        const auto value = static_cast<unsigned char>(byte);
        out += "\\x";
        out += digits[value >> 4];
        out += digits[value & 0xF];
      }
    }
  }
}

std::string printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_printable(out, text);
  return out;
}

}  // namespace qorm_elf::tool
