#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

// SHA-1 and MD5, fed a piece at a time, for the build ID of an output file. Both take the
// message in 64-byte blocks and end it the same way: a 0x80 byte, zeros, and the message's
// length in bits as one 64-bit word (big-endian for SHA-1, little-endian for MD5).
namespace qorm_elf::digests {

// The block buffering and padding both digests share; `Compress` holds the state and takes
// one 64-byte block at a time.
template <typename Compress>
class Digest {
 public:
  static constexpr std::size_t size = Compress::digest_size;

  void update(std::span<const std::uint8_t> bytes) {
    for (const std::uint8_t byte : bytes) add(byte);
  }

  [[nodiscard]] std::array<std::uint8_t, size> finish() {
    const std::uint64_t bits = length_ * 8;
    add(0x80);
    while (filled_ != block_size - 8) add(0);
    for (std::size_t i = 0; i < 8; ++i) {
      const std::size_t shift = Compress::big_endian ? 56 - (8 * i) : 8 * i;
      add(static_cast<std::uint8_t>(bits >> shift));
    }
    return state_.digest();
  }

 private:
  static constexpr std::size_t block_size = 64;

  void add(std::uint8_t byte) {
    block_[filled_++] = byte;
    ++length_;
    if (filled_ == block_size) {
      state_.compress(block_);
      filled_ = 0;
    }
  }

  Compress state_;
  std::array<std::uint8_t, block_size> block_{};
  std::size_t filled_ = 0;
  std::uint64_t length_ = 0;
};

// The compression of SHA-1 (RFC 3174).
class Sha1State {
 public:
  static constexpr std::size_t digest_size = 20;
  static constexpr bool big_endian = true;
  void compress(std::span<const std::uint8_t, 64> block);
  [[nodiscard]] std::array<std::uint8_t, digest_size> digest() const;

 private:
  std::array<std::uint32_t, 5> h_{0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
};

// The compression of MD5 (RFC 1321).
class Md5State {
 public:
  static constexpr std::size_t digest_size = 16;
  static constexpr bool big_endian = false;
  void compress(std::span<const std::uint8_t, 64> block);
  [[nodiscard]] std::array<std::uint8_t, digest_size> digest() const;

 private:
  std::array<std::uint32_t, 4> h_{0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476};
};

using Sha1 = Digest<Sha1State>;
using Md5 = Digest<Md5State>;

}  // namespace qorm_elf::digests
