// The compression functions of SHA-1 and MD5, word for word as their RFCs give them.
#include "image/digests.hpp"

#include <bit>

namespace qorm_elf::digests {

// Mixes one block into h_, which carries the result of the blocks so far; a to e are a working
// copy.
void Sha1State::compress(std::span<const std::uint8_t, 64> block) {
  std::array<std::uint32_t, 80> w{};
  for (std::size_t t = 0; t < 16; ++t) {
    // SHA-1 reads its words big-endian: bytes 01 02 03 04 give 0x01020304. Each byte is widened
    // before the shift so that the arithmetic stays unsigned.
    w[t] = (std::uint32_t{block[4 * t]} << 24) | (std::uint32_t{block[(4 * t) + 1]} << 16) |
           (std::uint32_t{block[(4 * t) + 2]} << 8) | std::uint32_t{block[(4 * t) + 3]};
  }
  // Each later word depends on four earlier ones, the farthest 16 back, so the schedule has to be
  // filled upwards.
  for (std::size_t t = 16; t < 80; ++t) {
    w[t] = std::rotl(w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16], 1);
  }
  auto [a, b, c, d, e] = h_;
  for (std::size_t t = 0; t < 80; ++t) {
    std::uint32_t f = 0;
    std::uint32_t k = 0;
    if (t < 20) {
      f = (b & c) | (~b & d);
      k = 0x5A827999;
    } else if (t < 40) {
      f = b ^ c ^ d;
      k = 0x6ED9EBA1;
    } else if (t < 60) {
      f = (b & c) | (b & d) | (c & d);
      k = 0x8F1BBCDC;
    } else {
      f = b ^ c ^ d;
      k = 0xCA62C1D6;
    }
    // Computed from the old values before they move along; assigning a first would lose the value
    // that b takes.
    const std::uint32_t next = std::rotl(a, 5) + f + e + k + w[t];
    e = d;
    d = c;
    c = std::rotl(b, 30);
    b = a;
    a = next;
  }
  // Adding to h_ instead of replacing it chains this block to the ones before; the sums wrap
  // modulo 2^32.
  h_[0] += a;
  h_[1] += b;
  h_[2] += c;
  h_[3] += d;
  h_[4] += e;
}

std::array<std::uint8_t, Sha1State::digest_size> Sha1State::digest() const {
  std::array<std::uint8_t, digest_size> out{};
  for (std::size_t i = 0; i < out.size(); ++i) {
    // The high byte goes first, so a word 0x67452301 leaves as 67 45 23 01. For i = 5 this takes
    // h_[1] shifted right by 16.
    out[i] = static_cast<std::uint8_t>(h_[i / 4] >> (24 - (8 * (i % 4))));
  }
  return out;
}

namespace {

// The shift of each step, and the integer part of 2^32 * |sin(i + 1)| that it adds.
constexpr std::array<int, 16> md5_shifts = {7, 12, 17, 22, 5, 9,  14, 20,
                                            4, 11, 16, 23, 6, 10, 15, 21};
constexpr std::array<std::uint32_t, 64> md5_sines = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};

}  // namespace

void Md5State::compress(std::span<const std::uint8_t, 64> block) {
  std::array<std::uint32_t, 16> x{};
  for (std::size_t i = 0; i < 16; ++i) {
    // MD5 reads its words little-endian: bytes 01 02 03 04 give 0x04030201.
    x[i] = std::uint32_t{block[4 * i]} | (std::uint32_t{block[(4 * i) + 1]} << 8) |
           (std::uint32_t{block[(4 * i) + 2]} << 16) | (std::uint32_t{block[(4 * i) + 3]} << 24);
  }
  auto [a, b, c, d] = h_;
  for (std::size_t i = 0; i < 64; ++i) {
    std::uint32_t f = 0;
    std::size_t word = 0;
    if (i < 16) {
      f = (b & c) | (~b & d);
      word = i;
    } else if (i < 32) {
      f = (b & d) | (c & ~d);
      // Each group of 16 steps uses every message word once, in its own order: here step 16 takes
      // word 1 and step 17 word 6.
      word = ((5 * i) + 1) % 16;
    } else if (i < 48) {
      f = b ^ c ^ d;
      word = ((3 * i) + 5) % 16;
    } else {
      f = c ^ (b | ~d);
      word = (7 * i) % 16;
    }
    // Four shifts repeat within each group of 16 steps: step 18 reads md5_shifts[6], which is 14.
    const std::uint32_t rotated =
        std::rotl(a + f + md5_sines[i] + x[word], md5_shifts[((i / 16) * 4) + (i % 4)]);
    a = d;
    d = c;
    // c has to take b before the rotated sum is added to it.
    c = b;
    b += rotated;
  }
  h_[0] += a;
  h_[1] += b;
  h_[2] += c;
  h_[3] += d;
}

std::array<std::uint8_t, Md5State::digest_size> Md5State::digest() const {
  std::array<std::uint8_t, digest_size> out{};
  for (std::size_t i = 0; i < out.size(); ++i) {
    // The low byte goes first, so a word 0x67452301 leaves as 01 23 45 67.
    out[i] = static_cast<std::uint8_t>(h_[i / 4] >> (8 * (i % 4)));
  }
  return out;
}

}  // namespace qorm_elf::digests
