#include <algorithm>
#include <array>

#include "image/load_chunks.hpp"
#include "qorm_elf/image.hpp"

namespace qorm_elf {

namespace {

constexpr std::uint64_t highest_address = 0xFFFF'FFFF;
constexpr std::size_t record_bytes = 16;
constexpr std::size_t header_bytes = 40;

// "S", the type digit, the count of the bytes that follow (address, data, checksum), the
// address in `address_bytes` bytes, the data, the checksum (the ones' complement of the sum of
// count, address and data), CRLF.
void append_record(std::string& text, char type, std::size_t address_bytes, std::uint32_t address,
                   std::span<const std::uint8_t> bytes) {
  text.push_back('S');
  text.push_back(type);
  auto sum = static_cast<std::uint8_t>(address_bytes + bytes.size() + 1);
  image::append_hex_byte(text, sum);
  for (std::size_t i = address_bytes; i-- > 0;) {
    const auto byte = static_cast<std::uint8_t>(address >> (8 * i));
    image::append_hex_byte(text, byte);
    sum = static_cast<std::uint8_t>(sum + byte);
  }
  for (const std::uint8_t byte : bytes) {
    image::append_hex_byte(text, byte);
    sum = static_cast<std::uint8_t>(sum + byte);
  }
  image::append_hex_byte(text, static_cast<std::uint8_t>(~sum));
  text += "\r\n";
}

}  // namespace

std::expected<std::string, ElfError> write_srec(std::span<const LoadChunk> chunks,
                                                std::string_view header,
                                                std::optional<std::uint64_t> entry) {
  auto sorted = image::chunks_in_load_order(chunks, highest_address);
  if (!sorted) return std::unexpected(sorted.error());
  if (entry && *entry > highest_address) {
    return std::unexpected(ElfError{Tool{"entry address " + image::hex_address(*entry) +
                                         " lies past the 32-bit addresses of S-records"}});
  }

  // One address width for every data record: the narrowest that holds each chunk's last byte.
  std::uint64_t highest = 0;
  for (const LoadChunk& chunk : *sorted) {
    highest = std::max(highest, chunk.load_address + (chunk.bytes.size() - 1));
  }
  std::size_t address_bytes = 4;
  if (highest <= 0xFFFF) {
    address_bytes = 2;
  } else if (highest <= 0xFF'FFFF) {
    address_bytes = 3;
  }
  const auto data_type = static_cast<char>('1' + (address_bytes - 2));
  const auto end_type = static_cast<char>('9' - (address_bytes - 2));

  std::string text;
  const std::string_view shown = header.substr(0, std::min(header.size(), header_bytes));
  const std::span<const std::uint8_t> header_record{
      reinterpret_cast<const std::uint8_t*>(shown.data()), shown.size()};
  append_record(text, '0', 2, 0, header_record);
  for (const LoadChunk& chunk : *sorted) {
    auto address = static_cast<std::uint32_t>(chunk.load_address);
    for (std::span<const std::uint8_t> rest = chunk.bytes; !rest.empty();) {
      const std::size_t count = std::min(rest.size(), record_bytes);
      append_record(text, data_type, address_bytes, address, rest.first(count));
      rest = rest.subspan(count);
      address += static_cast<std::uint32_t>(count);
    }
  }
  // The end record's address field has the data records' width: an entry wider than that keeps
  // only its low bytes, as GNU objcopy writes it.
  append_record(text, end_type, address_bytes, static_cast<std::uint32_t>(entry.value_or(0)), {});
  return text;
}

}  // namespace qorm_elf
