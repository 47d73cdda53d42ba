#include "crel.hpp"

#include <string_view>
#include <utility>

namespace qorm_elf::elf {
namespace {

constexpr std::string_view cut_short = "CREL relocations cut short";
constexpr std::string_view out_of_range = "CREL value out of range";

// Reads LEB128 numbers from the front of a section's bytes; every number fits 64 bits.
class VarintReader {
 public:
  explicit VarintReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  [[nodiscard]] std::size_t left() const { return bytes_.size() - at_; }

  [[nodiscard]] std::expected<std::uint8_t, ElfError> byte() {
    if (at_ == bytes_.size()) return std::unexpected(refusal(cut_short));
    return bytes_[at_++];
  }

  // At most ten bytes, the tenth holding bit 63 alone.
  [[nodiscard]] std::expected<std::uint64_t, ElfError> uleb() {
    std::uint64_t value = 0;
    for (unsigned shift = 0;; shift += 7) {
      const auto next = byte();
      if (!next) return std::unexpected(next.error());
      const std::uint64_t payload = *next & 0x7FU;
      if (shift == 63 && (payload > 1 || (*next & 0x80U) != 0)) {
        return std::unexpected(refusal(out_of_range));
      }
      value |= payload << shift;
      if ((*next & 0x80U) == 0) return value;
    }
  }

  // At most ten bytes, the tenth only extending the sign of bit 63.
  [[nodiscard]] std::expected<std::int64_t, ElfError> sleb() {
    std::uint64_t value = 0;
    for (unsigned shift = 0;; shift += 7) {
      const auto next = byte();
      if (!next) return std::unexpected(next.error());
      const std::uint64_t payload = *next & 0x7FU;
      const bool last = (*next & 0x80U) == 0;
      if (shift == 63) {
        if (!last || (payload != 0 && payload != 0x7F)) {
          return std::unexpected(refusal(out_of_range));
        }
        return static_cast<std::int64_t>(value | (payload << 63));
      }
      value |= payload << shift;
      if (last) {
        const unsigned used = shift + 7;
        if ((payload & 0x40U) != 0) value |= ~std::uint64_t{0} << used;
        return static_cast<std::int64_t>(value);
      }
    }
  }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t at_ = 0;
};

// A delta whose encoder took it from a signed number of `bits` bits.
[[nodiscard]] bool fits_signed(std::int64_t value, unsigned bits) {
  if (bits == 64) return true;
  const std::int64_t limit = std::int64_t{1} << (bits - 1);
  return value >= -limit && value < limit;
}

// Applies each entry's deltas to the entry before it.
class EntryDecoder {
 public:
  EntryDecoder(VarintReader& reader, bool is64, bool addends, unsigned shift)
      : reader_(reader),
        width_(is64 ? 64 : 32),
        mask_(is64 ? ~std::uint64_t{0} : 0xFFFFFFFFU),
        addends_(addends),
        flag_bits_(addends ? 3 : 2),
        shift_(shift) {}

  [[nodiscard]] std::expected<RawRelocation, ElfError> next() {
    const auto first = reader_.byte();
    if (!first) return std::unexpected(first.error());
    const auto offset = offset_delta(*first);
    if (!offset) return std::unexpected(offset.error());
    entry_.offset = (entry_.offset + (*offset << shift_)) & mask_;
    if ((*first & 1U) != 0) {
      const auto symbol = signed_delta(32);
      if (!symbol) return std::unexpected(symbol.error());
      entry_.symbol += static_cast<std::uint32_t>(*symbol);
    }
    if ((*first & 2U) != 0) {
      const auto type = signed_delta(32);
      if (!type) return std::unexpected(type.error());
      entry_.type += static_cast<std::uint32_t>(*type);
    }
    if (addends_ && (*first & 4U) != 0) {
      const auto addend = signed_delta(width_);
      if (!addend) return std::unexpected(addend.error());
      addend_ = (addend_ + static_cast<std::uint64_t>(*addend)) & mask_;
    }
    // An ELF32 addend is a 32-bit signed number, as in SHT_RELA.
    entry_.addend = width_ == 64 ? static_cast<std::int64_t>(addend_)
                                 : static_cast<std::int32_t>(static_cast<std::uint32_t>(addend_));
    return entry_;
  }

 private:
  // The bits above the flags, and when the top bit is set a ULEB128 of the bits above those;
  // below 2^(width - shift), as the encoder takes the delta of two offsets of the class's width.
  [[nodiscard]] std::expected<std::uint64_t, ElfError> offset_delta(std::uint8_t first) {
    const std::uint64_t low = (first & 0x7FU) >> flag_bits_;
    if ((first & 0x80U) == 0) return low;
    const auto high = reader_.uleb();
    if (!high) return std::unexpected(high.error());
    const unsigned low_bits = 7 - flag_bits_;
    if ((*high >> (width_ - shift_ - low_bits)) != 0) return std::unexpected(refusal(out_of_range));
    return low | (*high << low_bits);
  }

  // A SLEB128 delta that its encoder took from a signed number of `bits` bits.
  [[nodiscard]] std::expected<std::int64_t, ElfError> signed_delta(unsigned bits) {
    const auto value = reader_.sleb();
    if (!value) return std::unexpected(value.error());
    if (!fits_signed(*value, bits)) return std::unexpected(refusal(out_of_range));
    return *value;
  }

  VarintReader& reader_;
  unsigned width_;
  std::uint64_t mask_;
  bool addends_;
  unsigned flag_bits_;
  unsigned shift_;
  RawRelocation entry_;
  std::uint64_t addend_ = 0;
};

}  // namespace

std::expected<CrelEntries, ElfError> decode_crel(std::span<const std::uint8_t> bytes, bool is64) {
  VarintReader reader(bytes);
  const auto header = reader.uleb();
  if (!header) return std::unexpected(header.error());
  const std::uint64_t count = *header >> 3;
  const bool addends = (*header & 4U) != 0;
  // Every entry takes one byte at least.
  if (count > reader.left()) return std::unexpected(refusal(cut_short));

  CrelEntries decoded{.entries = {}, .addends = addends};
  decoded.entries.reserve(static_cast<std::size_t>(count));
  EntryDecoder entries(reader, is64, addends, *header & 3U);
  for (std::uint64_t index = 0; index < count; ++index) {
    auto entry = entries.next();
    if (!entry) return std::unexpected(std::move(entry.error()));
    decoded.entries.push_back(*entry);
  }
  return decoded;
}

}  // namespace qorm_elf::elf
