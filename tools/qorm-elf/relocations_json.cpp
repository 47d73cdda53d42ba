/*
 * Builds the relocation listing as text by hand, adding one entry per append() call to a string
 * the caller owns. The empty_ flag is the only state kept between calls: it chooses between
 * opening the array and separating entries, and tells finish() whether there is an array to close.
 * One object therefore serves one array, with finish() called after the last entry.
 */
#include "relocations_json.hpp"

#include <algorithm>
#include <charconv>
#include <concepts>
#include <nlohmann/json.hpp>
#include <string_view>

namespace qorm_elf::tool {
namespace {

template <std::integral Number>
void append_number(std::string& out, Number value) {
  char digits[24];  // NOLINT(*-c-arrays): room for any 64-bit number
  const auto written = std::to_chars(std::begin(digits), std::end(digits), value);
  out.append(std::begin(digits), written.ptr);
}

// A JSON string as nlohmann/json writes it; names of plain characters need no escaping.
void append_string(std::string& out, std::string_view text) {
  // Bytes from 0x80 up fail this test whether char is signed or not, so names outside ASCII take
  // the slower path through the library.
  const bool plain = std::ranges::all_of(
      text, [](char byte) { return byte >= ' ' && byte <= '~' && byte != '"' && byte != '\\'; });
  if (plain) {
    out += '"';
    out += text;
    out += '"';
    return;
  }
  // The default error handler would throw on invalid UTF-8.
  out += nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Keys go out unescaped, so pass only plain literals; `first` drops the separator right after an
// opening brace.
void append_key(std::string& out, std::string_view key, bool first = false) {
  if (!first) out += ",\n";
  out += "    \"";
  out += key;
  out += "\": ";
}

}  // namespace

void RelocationsJson::append(std::string& out, const RelocationEntry& entry) {
  out += empty_ ? "[\n  {\n" : ",\n  {\n";
  empty_ = false;
  append_key(out, "section", true);
  append_string(out, entry.section);
  append_key(out, "target");
  append_string(out, entry.target);
  append_key(out, "index");
  append_number(out, entry.index);
  append_key(out, "offset");
  append_number(out, entry.offset);
  append_key(out, "type");
  append_number(out, entry.type);
  if (entry.mips) {
    append_key(out, "type2");
    append_number(out, entry.mips->type2);
    append_key(out, "type3");
    append_number(out, entry.mips->type3);
    append_key(out, "special_symbol");
    append_number(out, entry.mips->special_symbol);
  }
  append_key(out, "symbol");
  append_string(out, entry.symbol);
  append_key(out, "addend");
  if (entry.addend) {
    append_number(out, *entry.addend);
  } else {
    out += "null";
  }
  append_key(out, "reads");
  if (entry.reads) {
    append_number(out, *entry.reads);
  } else {
    out += "null";
  }
  out += "\n  }";
}

void RelocationsJson::finish(std::string& out) const { out += empty_ ? "[]\n" : "\n]\n"; }

}  // namespace qorm_elf::tool
