#include <algorithm>
#include <array>

#include "image/load_chunks.hpp"
#include "qorm_elf/image.hpp"

namespace qorm_elf {

namespace {

constexpr std::uint64_t highest_address = 0xFFFF'FFFF;
constexpr std::size_t record_bytes = 16;

enum class RecordType : std::uint8_t {
  data = 0,
  end = 1,
  extended_segment = 2,
  start_segment = 3,
  extended_linear = 4,
  start_linear = 5,
};

// ":", count, 16-bit address, type, bytes, checksum (the two's complement of the sum of the
// record's bytes), CRLF.
void append_record(std::string& text, RecordType type, std::uint16_t address,
                   std::span<const std::uint8_t> bytes) {
  const std::array<std::uint8_t, 4> head{
      static_cast<std::uint8_t>(bytes.size()), static_cast<std::uint8_t>(address >> 8),
      static_cast<std::uint8_t>(address), static_cast<std::uint8_t>(type)};
  std::uint8_t sum = 0;
  text.push_back(':');
  for (const std::uint8_t byte : head) {
    image::append_hex_byte(text, byte);
    sum = static_cast<std::uint8_t>(sum + byte);
  }
  for (const std::uint8_t byte : bytes) {
    image::append_hex_byte(text, byte);
    sum = static_cast<std::uint8_t>(sum + byte);
  }
  image::append_hex_byte(text, static_cast<std::uint8_t>(-sum));
  text += "\r\n";
}

void append_base_record(std::string& text, RecordType type, std::uint16_t base) {
  const std::array<std::uint8_t, 2> bytes{static_cast<std::uint8_t>(base >> 8),
                                          static_cast<std::uint8_t>(base)};
  append_record(text, type, 0, bytes);
}

// The base that data records' 16-bit addresses are added to: a segment (a multiple of 64 KiB
// below 1 MiB, written as paragraphs) until an address needs a linear base, a linear base from
// then on. When the form changes, a segment base left non-zero is first reset to 0, since some
// readers add both.
class AddressBase {
 public:
  // Writes the records that make `address` reachable, if it is not.
  void reach(std::string& text, std::uint32_t address) {
    if (address >= linear_ && address - linear_ >= segment_ &&
        address - linear_ - segment_ <= 0xFFFF)
      return;
    if (linear_ == 0 && address <= 0xF'FFFF) {
      segment_ = address & 0xF'0000;
      append_base_record(text, RecordType::extended_segment,
                         static_cast<std::uint16_t>(segment_ >> 4));
      return;
    }
    if (segment_ != 0) {
      append_base_record(text, RecordType::extended_segment, 0);
      segment_ = 0;
    }
    linear_ = address & 0xFFFF'0000;
    append_base_record(text, RecordType::extended_linear,
                       static_cast<std::uint16_t>(linear_ >> 16));
  }

  [[nodiscard]] std::uint32_t offset(std::uint32_t address) const {
    return address - linear_ - segment_;
  }

 private:
  std::uint32_t linear_ = 0;
  std::uint32_t segment_ = 0;
};

}  // namespace

std::expected<std::string, ElfError> write_ihex(std::span<const LoadChunk> chunks,
                                                std::optional<std::uint64_t> entry) {
  auto sorted = image::chunks_in_load_order(chunks, highest_address);
  if (!sorted) return std::unexpected(sorted.error());
  if (entry && *entry > highest_address) {
    return std::unexpected(ElfError{Tool{"entry address " + image::hex_address(*entry) +
                                         " lies past the 32-bit addresses of Intel HEX"}});
  }

  std::string text;
  AddressBase base;
  for (const LoadChunk& chunk : *sorted) {
    auto address = static_cast<std::uint32_t>(chunk.load_address);
    std::span<const std::uint8_t> rest = chunk.bytes;
    while (!rest.empty()) {
      base.reach(text, address);
      // A record never crosses a 64 KiB boundary, where its 16-bit address would wrap.
      const std::uint32_t offset = base.offset(address);
      const std::size_t room = 0x1'0000 - offset;
      const std::size_t count = std::min({rest.size(), std::size_t{record_bytes}, room});
      append_record(text, RecordType::data, static_cast<std::uint16_t>(offset), rest.first(count));
      rest = rest.subspan(count);
      address += static_cast<std::uint32_t>(count);
    }
  }

  if (entry && *entry != 0) {
    const auto start = static_cast<std::uint32_t>(*entry);
    // Up to 1 MiB a CS:IP pair, the segment holding the address's top four bits; above, EIP.
    const bool segmented = start <= 0xF'FFFF;
    const std::array<std::uint8_t, 4> bytes{
        static_cast<std::uint8_t>(segmented ? (start >> 12) & 0xF0 : start >> 24),
        static_cast<std::uint8_t>(segmented ? 0 : start >> 16),
        static_cast<std::uint8_t>(start >> 8), static_cast<std::uint8_t>(start)};
    append_record(text, segmented ? RecordType::start_segment : RecordType::start_linear, 0, bytes);
  }
  append_record(text, RecordType::end, 0, {});
  return text;
}

}  // namespace qorm_elf
