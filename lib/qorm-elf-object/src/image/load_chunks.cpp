/*
 * Prepares chunks for the writers of load images: drops the empty ones, refuses those that end too
 * high and sorts the rest by address. The hexadecimal helpers serve its error message and the text
 * the writers produce.
 */
#include "image/load_chunks.hpp"

#include <algorithm>
#include <utility>

namespace qorm_elf::image {

std::expected<std::vector<LoadChunk>, ElfError> chunks_in_load_order(
    std::span<const LoadChunk> chunks, std::uint64_t highest_address) {
  std::vector<LoadChunk> with_bytes;
  std::vector<std::pair<std::uint64_t, std::size_t>> keys;
  for (const LoadChunk& chunk : chunks) {
    // Has to precede the range test, where size() - 1 needs at least one byte. An empty chunk is
    // therefore never refused for its address.
    if (chunk.bytes.empty()) continue;
    // The last byte's address, chunk.load_address + size - 1, without overflow.
    if (chunk.load_address > highest_address ||
        chunk.bytes.size() - 1 > highest_address - chunk.load_address) {
      return std::unexpected(ElfError{
          Tool{"section " + std::string{chunk.name} + " at " + hex_address(chunk.load_address) +
               " (" + std::to_string(chunk.bytes.size()) + " bytes) ends past address " +
               hex_address(highest_address)}});
    }
    // Both vectors grow together, so keys.size() is the position this chunk is about to take in
    // with_bytes.
    keys.emplace_back(chunk.load_address, keys.size());
    with_bytes.push_back(chunk);
  }
  // Sorted by (address, position) rather than stably: clang deprecates the temporary buffer
  // that a stable sort takes.
  std::ranges::sort(keys);
  std::vector<LoadChunk> sorted;
  sorted.reserve(keys.size());
  for (const auto& key : keys) sorted.push_back(with_bytes[key.second]);
  return sorted;
}

std::string hex_address(std::uint64_t value) {
  static constexpr std::string_view digits = "0123456789abcdef";
  std::string text;
  // Testing at the end gives 0 its one digit. For 0x2F, "f" goes in first and "2" is then put
  // before it.
  do {
    text.insert(text.begin(), digits[value & 0xF]);
    value >>= 4;
  } while (value != 0);
  return "0x" + text;
}

void append_hex_byte(std::string& text, std::uint8_t byte) {
  static constexpr std::string_view digits = "0123456789ABCDEF";
  text.push_back(digits[byte >> 4]);
  text.push_back(digits[byte & 0xF]);
}

}  // namespace qorm_elf::image
