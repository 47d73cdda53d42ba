#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "qorm_elf/error.hpp"
#include "qorm_elf/link.hpp"
#include "qorm_elf/object.hpp"

// The JSON the tool reads (the symbols file) and writes (the load map; the relocation listing is
// relocations_json.hpp's).
namespace qorm_elf::tool {

using SymbolAddresses = std::map<std::string, std::uint64_t, std::less<>>;

// A symbols file: one JSON object from symbol name to address, the address a JSON integer or a
// string of 0x and hexadecimal digits, at most 2^64 - 1. Refuses anything else (text that is
// not JSON, a NUL byte anywhere, another kind of value, a negative number, a fraction, a decimal
// or malformed string, a larger address of any length, a name given twice) with a Json error at
// the line and column where reading stopped: the last character of the offending name or value,
// or the NUL byte. A message quotes at most 32 bytes of the text.
[[nodiscard]] std::expected<SymbolAddresses, ElfError> read_symbols(std::string_view text);

// {"image_base", "size", "sections": [{"name", "address", "size"}],
//  "symbols": [{"name", "binding", "address"}]}, indented, ending in a newline.
[[nodiscard]] std::string map_json(const LoadedImage& image);

// The file a link's image went to, and its format.
struct MapOutput {
  std::string_view format;
  std::string_view file;
};

// The map of a link, in the link's orders:
// {"image_base", "size", "outputs": [{"format", "file"}], "inputs": [name],
//  "regions": [{"name", "origin", "length", "attributes", "used"}],
//  "sections": [{"name", "region", "address", "load_address", "size", "alignment", "type",
//                "flags", "inputs": [{"input", "name", "address", "size"}]}],
//  "symbols": [{"name", "binding", "address", "input", "common"}],
//  "extracted": [{"member", "symbol", "referenced_by"}],
//  "dropped": [{"input", "name", "reason"}], "skipped": [name]},
// indented, ending in a newline. A symbol's input is null when nothing in the link defines it
// (the symbols file does, or it is weak and 0); a reason is "comdat" or "unused". A section's
// region is null without regions; its address is the VMA, its load_address the LMA.
[[nodiscard]] std::string map_json(const LinkedImage& image, const MapOutput& output);

// The map is valid JSON whatever bytes the names hold: each byte sequence that is not UTF-8 is
// written as U+FFFD.

}  // namespace qorm_elf::tool
