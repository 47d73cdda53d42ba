// SHA-1 and MD5 against the test suites of RFC 3174 and RFC 1321, whole and fed in pieces.
#include "image/digests.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace qorm_elf::digests {
namespace {

// The span borrows the text's storage and copies nothing, so the text has to live until the call
// that takes it returns.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

template <typename Hash>
std::string hex(const Hash& digest) {
  std::string out;
  for (const std::uint8_t byte : digest) {
    // Two digits and the null that snprintf ends them with. The width in %02x keeps a leading
    // zero, so byte 0x0A gives "0a"; without it the text would come out shorter than the digest.
    std::array<char, 3> two{};
    std::snprintf(two.data(), two.size(), "%02x", byte);
    out += two.data();
  }
  return out;
}

// Feeds the message to one digest `repeats` times before it finishes, so {"a", 1000000} is a
// million updates of one byte each, which tests the buffering between blocks as well as the long
// length.
template <typename Digest>
std::string digest_of(std::string_view message, std::size_t repeats = 1) {
  Digest digest;
  for (std::size_t i = 0; i < repeats; ++i) digest.update(bytes_of(message));
  return hex(digest.finish());
}

struct Vector {
  std::string_view message;
  std::size_t repeats;
  std::string_view digest;
};

TEST(Digests, Sha1GivesTheVectorsOfItsRfc) {
  const std::vector<Vector> vectors = {
      {"abc", 1, "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", 1,
       "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {"a", 1000000, "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
      {"0123456701234567012345670123456701234567012345670123456701234567", 10,
       "dea356a2cddd90c7a7ecedc5ebb563934f460452"},
      {"", 1, "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
  };
  for (const Vector& vector : vectors) {
    EXPECT_EQ(digest_of<Sha1>(vector.message, vector.repeats), vector.digest) << vector.message;
  }
}

TEST(Digests, Md5GivesTheVectorsOfItsRfc) {
  const std::vector<Vector> vectors = {
      {"", 1, "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", 1, "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", 1, "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", 1, "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", 1, "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", 1,
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"1234567890", 8, "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const Vector& vector : vectors) {
    EXPECT_EQ(digest_of<Md5>(vector.message, vector.repeats), vector.digest) << vector.message;
  }
}

// Messages whose padding falls on each side of a block's end (55, 56 and 64 bytes and more),
// cut in two at every place: the digest is the message's, however it was fed.
template <typename Digest>
void expect_same_in_pieces() {
  const std::string message(130, 'q');
  // Padding takes at least 9 bytes, a marker byte and an 8-byte length. So 55 + 9 = 64 just fills
  // one block and 56 spills into a second; 119 + 9 = 128 and 120 do the same one block later.
  for (const std::size_t length : {55U, 56U, 63U, 64U, 65U, 119U, 120U, 130U}) {
    const std::string_view whole(message.data(), length);
    const std::string expected = digest_of<Digest>(whole);
    // The cut runs from 0 up to and including the length, so the first and last rounds feed an
    // empty piece before or after the whole message.
    for (std::size_t cut = 0; cut <= length; ++cut) {
      Digest digest;
      digest.update(bytes_of(whole.substr(0, cut)));
      digest.update(bytes_of(whole.substr(cut)));
      ASSERT_EQ(hex(digest.finish()), expected) << length << " cut at " << cut;
    }
  }
}

TEST(Digests, PiecesHashAsTheWhole) {
  expect_same_in_pieces<Sha1>();
  expect_same_in_pieces<Md5>();
  // Lengths at the padding's edges, against the sums Python's hashlib gives.
  struct Edge {
    std::size_t length;
    std::string_view sha1;
    std::string_view md5;
  };
  // The comparison in pieces sets the code against itself and would miss a padding error that is
  // the same however the message is fed, hence fixed sums for these lengths.
  const std::vector<Edge> edges = {
      {55, "7b271259bf2d2d3311f75d398745f5309ff76e09", "c932e1b1a97de537d13e0dddd96da42b"},
      {56, "cc30d5bc02bd26f3da6c5801880078dad9a63032", "266ea7b18061f04ebe140d63ce648567"},
      {64, "ce2798652a5cbba06c6f736ddeca9724e479e5b7", "40bfc24c764552cb38083a62855664aa"},
  };
  for (const Edge& edge : edges) {
    EXPECT_EQ(digest_of<Sha1>(std::string(edge.length, 'q')), edge.sha1) << edge.length;
    EXPECT_EQ(digest_of<Md5>(std::string(edge.length, 'q')), edge.md5) << edge.length;
  }
}

}  // namespace
}  // namespace qorm_elf::digests
