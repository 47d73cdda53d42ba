#include "crel.hpp"

#include <string_view>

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

}  // namespace

std::expected<CrelEntries, ElfError> decode_crel(std::span<const std::uint8_t> bytes, bool is64) {
  VarintReader reader(bytes);
  const auto header = reader.uleb();
  if (!header) return std::unexpected(header.error());
  const std::uint64_t count = *header >> 3;
  const bool addends = (*header & 4U) != 0;
  const unsigned shift = *header & 3U;
  // Every entry takes one byte at least.
  if (count > reader.left()) return std::unexpected(refusal(cut_short));

  const unsigned width = is64 ? 64 : 32;
  const std::uint64_t width_mask = is64 ? ~std::uint64_t{0} : 0xFFFFFFFFU;
  const unsigned flag_bits = addends ? 3 : 2;
  // An offset delta, before the shift, is below 2^(width - shift): so many bits may follow the
  // first byte's.
  const unsigned continued_bits = width - shift - (7 - flag_bits);

  CrelEntries decoded{.entries = {}, .addends = addends};
  decoded.entries.reserve(static_cast<std::size_t>(count));
  RawRelocation entry;
  std::uint64_t addend = 0;
  for (std::uint64_t index = 0; index < count; ++index) {
    const auto first = reader.byte();
    if (!first) return std::unexpected(first.error());
    std::uint64_t delta = (*first & 0x7FU) >> flag_bits;
    if ((*first & 0x80U) != 0) {
      const auto more = reader.uleb();
      if (!more) return std::unexpected(more.error());
      if ((*more >> continued_bits) != 0) return std::unexpected(refusal(out_of_range));
      delta |= *more << (7 - flag_bits);
    }
    entry.offset = (entry.offset + (delta << shift)) & width_mask;
    if ((*first & 1U) != 0) {
      const auto symbol = reader.sleb();
      if (!symbol) return std::unexpected(symbol.error());
      if (!fits_signed(*symbol, 32)) return std::unexpected(refusal(out_of_range));
      entry.symbol += static_cast<std::uint32_t>(*symbol);
    }
    if ((*first & 2U) != 0) {
      const auto type = reader.sleb();
      if (!type) return std::unexpected(type.error());
      if (!fits_signed(*type, 32)) return std::unexpected(refusal(out_of_range));
      entry.type += static_cast<std::uint32_t>(*type);
    }
    if (addends && (*first & 4U) != 0) {
      const auto step = reader.sleb();
      if (!step) return std::unexpected(step.error());
      if (!fits_signed(*step, width)) return std::unexpected(refusal(out_of_range));
      addend = (addend + static_cast<std::uint64_t>(*step)) & width_mask;
    }
    // An ELF32 addend is a 32-bit signed number, as in SHT_RELA.
    entry.addend = is64 ? static_cast<std::int64_t>(addend)
                        : static_cast<std::int32_t>(static_cast<std::uint32_t>(addend));
    decoded.entries.push_back(entry);
  }
  return decoded;
}

}  // namespace qorm_elf::elf
