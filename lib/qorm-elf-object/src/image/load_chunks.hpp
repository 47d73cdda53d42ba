#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "qorm_elf/error.hpp"
#include "qorm_elf/image.hpp"

// What the writers of flat binaries, Intel HEX and S-records share: the chunks with bytes in
// load-address order and the spelling of addresses and bytes in hexadecimal.
namespace qorm_elf::image {

// The chunks that have bytes, sorted by load address; chunks at one address keep their order.
// A chunk whose last byte lies past `highest_address` is refused, naming it.
[[nodiscard]] std::expected<std::vector<LoadChunk>, ElfError> chunks_in_load_order(
    std::span<const LoadChunk> chunks, std::uint64_t highest_address);

// "0x" and the value in lowercase hexadecimal, for messages.
[[nodiscard]] std::string hex_address(std::uint64_t value);

// Appends the byte as two uppercase hexadecimal digits.
void append_hex_byte(std::string& text, std::uint8_t byte);

}  // namespace qorm_elf::image
