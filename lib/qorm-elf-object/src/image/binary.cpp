/*
 * Turns load chunks into one flat binary that starts at the lowest load address. binary_file sorts
 * the chunks, refuses overlaps, applies the optional pad address, checks the size against the
 * limit, and records each chunk as a piece at its distance from the first. Gaps are not filled at
 * that stage: FileImage::bytes() lays out the fill byte and copies the pieces over it, and
 * write_binary runs both steps.
 */
#include <algorithm>
#include <cstring>
#include <limits>

#include "image/load_chunks.hpp"
#include "qorm_elf/image.hpp"

namespace qorm_elf {

namespace {

// The address of the last byte itself, not one past it, so a chunk may end at 2^64 - 1 without
// wrapping. The chunk must have bytes: 0x10 of them at 0x1000 end at 0x100f.
std::uint64_t last_address(const LoadChunk& chunk) {
  return chunk.load_address + (chunk.bytes.size() - 1);
}

ElfError refusal(std::string message) { return ElfError{Tool{std::move(message)}}; }

}  // namespace

std::vector<std::uint8_t> FileImage::bytes() const {
  // Gaps keep the fill byte. Each piece has to lie within size, as memcpy checks nothing.
  std::vector<std::uint8_t> file(static_cast<std::size_t>(size), fill);
  for (const FilePiece& piece : pieces) {
    std::memcpy(file.data() + piece.offset, piece.bytes.data(), piece.bytes.size());
  }
  return file;
}

std::expected<std::vector<std::uint8_t>, ElfError> write_binary(std::span<const LoadChunk> chunks,
                                                                const BinaryOptions& options) {
  auto file = binary_file(chunks, options);
  if (!file) return std::unexpected(file.error());
  return file->bytes();
}

std::expected<FileImage, ElfError> binary_file(std::span<const LoadChunk> chunks,
                                               const BinaryOptions& options) {
  auto sorted = image::chunks_in_load_order(chunks, std::numeric_limits<std::uint64_t>::max());
  if (!sorted) return std::unexpected(sorted.error());
  FileImage file{.size = 0, .fill = options.gap_fill, .pieces = {}, .owned = {}};
  if (sorted->empty()) return file;

  // In load-address order and disjoint so far, the previous chunk reaches furthest: a chunk
  // overlaps an earlier one exactly when it starts at or below the previous one's last byte.
  const LoadChunk* last = &sorted->front();
  for (const LoadChunk& chunk : std::span{*sorted}.subspan(1)) {
    if (chunk.load_address <= last_address(*last)) {
      return std::unexpected(refusal("sections " + std::string{last->name} + " and " +
                                     std::string{chunk.name} + " overlap"));
    }
    last = &chunk;
  }

  const LoadChunk& first = sorted->front();
  std::uint64_t file_last = last_address(*last);
  // pad_to is one past the file's last byte: with data ending at 0x100f, 0x1010 adds nothing,
  // 0x1020 adds 16 bytes and 0x100f is refused.
  if (options.pad_to) {
    if (*options.pad_to <= file_last) {
      return std::unexpected(refusal("pad address " + image::hex_address(*options.pad_to) +
                                     " is below the end of section " + std::string{last->name} +
                                     " (its last byte is at " + image::hex_address(file_last) +
                                     ")"));
    }
    file_last = *options.pad_to - 1;
  }
  // The file holds file_last - first + 1 bytes; compared without forming that sum.
  const std::uint64_t span = file_last - first.load_address;
  const std::uint64_t limit =
      std::min<std::uint64_t>(options.size_limit, std::numeric_limits<std::size_t>::max());
  // A limit of 0 is tested by itself because limit - 1 would wrap. With a limit of 16, a span of
  // 15 passes and one of 16 is refused. Passing also means that the size fits std::size_t, which
  // the cast in bytes() relies on.
  if (limit == 0 || span > limit - 1) {
    // Past 2^64 - 1 bytes only when the file would reach from 0 to 2^64 - 1.
    const std::string bytes =
        span == std::numeric_limits<std::uint64_t>::max() ? "2^64" : std::to_string(span + 1);
    const std::string reach = options.pad_to
                                  ? "padded to " + image::hex_address(*options.pad_to)
                                  : "to section " + std::string{last->name} + " (" +
                                        image::hex_address(last->load_address) +
                                        ", its last byte at " + image::hex_address(file_last) + ")";
    const std::string limit_name =
        options.size_limit_name.empty()
            ? "the limit of " + std::to_string(options.size_limit) + " bytes"
            : std::string{options.size_limit_name};
    return std::unexpected(
        refusal("binary of " + bytes + " bytes from section " + std::string{first.name} + " (" +
                image::hex_address(first.load_address) + ") " + reach + " is larger than " +
                limit_name + ": write Intel HEX, S-records or ELF instead"));
  }

  file.size = span + 1;
  file.pieces.reserve(sorted->size());
  // The offsets cannot wrap, since first has the lowest load address.
  for (const LoadChunk& chunk : *sorted) {
    file.pieces.push_back(
        {.offset = chunk.load_address - first.load_address, .bytes = chunk.bytes});
  }
  return file;
}

}  // namespace qorm_elf
