#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <thread>
#include <vector>

#include "model/placeable.hpp"
#include "model/reference_model.hpp"
#include "qorm_elf/qorm_elf.hpp"

namespace qorm_elf {
namespace {

// Every accepted code, and code 12, which is refused.
const std::vector<std::uint32_t> codes = [] {
  std::vector<std::uint32_t> codes(reference::accepted_codes.begin(),
                                   reference::accepted_codes.end());
  codes.push_back(12);
  return codes;
}();

struct Patched {
  std::vector<std::uint8_t> image;
  std::vector<std::string> refusals;
  friend bool operator==(const Patched&, const Patched&) = default;
};

// One caller's run: its own image, a few thousand relocations of every code, some refused.
Patched patch_own_image(unsigned seed) {
  Patched patched{std::vector<std::uint8_t>(4096, static_cast<std::uint8_t>(seed)), {}};
  std::uint64_t state = (seed * 0x9E3779B97F4A7C15ULL) + 1;
  for (int i = 0; i < 5000; ++i) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    const std::uint32_t code = codes[(state >> 33) % codes.size()];
    const std::size_t offset = (state >> 13) % 4100;
    const std::uint64_t value = 0x4C000 + ((state >> 40) & 0x3FFFC);
    const auto applied = apply_relocation(patched.image, offset, code, value, 0x4C000);
    if (!applied) patched.refusals.push_back(std::get<Link>(applied.error()).message);
  }
  return patched;
}

constexpr unsigned thread_count = 4;

// Runs `patch` with seeds 1 to thread_count on as many threads at once.
std::array<Patched, thread_count> on_threads(Patched (*patch)(unsigned)) {
  std::array<Patched, thread_count> concurrent;
  std::vector<std::jthread> threads;
  threads.reserve(thread_count);
  for (unsigned t = 0; t < thread_count; ++t) {
    threads.emplace_back([&concurrent, patch, t] { concurrent[t] = patch(t + 1); });
  }
  threads.clear();  // joins them
  return concurrent;
}

TEST(ConcurrentApply, ThreadsPatchingTheirOwnImagesGetTheSerialResult) {
  const std::array<Patched, thread_count> concurrent = on_threads(patch_own_image);
  for (unsigned t = 0; t < thread_count; ++t) {
    const Patched serial = patch_own_image(t + 1);
    EXPECT_FALSE(serial.refusals.empty()) << "the run should include refusals";
    EXPECT_EQ(concurrent[t], serial) << "thread " << t;
  }
}

// The codes that can place every address the tables below draw: 0x4C000 to 0x8BFFC in steps
// of 4, with the image based at 0x4C000.
const std::vector<std::uint32_t> placing_any_address = [] {
  std::vector<std::uint32_t> codes;
  for (const std::uint32_t code : reference::accepted_codes) {
    const reference::Placeable values = reference::placeable(code, 0x4C000);
    if (values.first <= 0x4C000 && values.last >= 0x8BFFC && 4 % values.step == 0) {
      codes.push_back(code);
    }
  }
  return codes;
}();

// One caller's section: its own image patched by a few tables, every fifth one refused.
Patched patch_own_section(unsigned seed) {
  Patched patched{std::vector<std::uint8_t>(4096, static_cast<std::uint8_t>(seed)), {}};
  std::uint64_t state = (seed * 0x9E3779B97F4A7C15ULL) + 7;
  for (int round = 0; round < 20; ++round) {
    std::vector<Relocation> table(500);
    for (Relocation& entry : table) {
      state = state * 6364136223846793005ULL + 1442695040888963407ULL;
      entry.code = placing_any_address[(state >> 33) % placing_any_address.size()];
      entry.offset = (state >> 13) % 4088;
      entry.value = 0x4C000 + ((state >> 40) & 0x3FFFC);
    }
    if (round % 5 == 4) table[(state >> 20) % table.size()].code = 12;
    const auto applied = apply_relocations(patched.image, table, 0x4C000);
    if (!applied) patched.refusals.push_back(std::get<Link>(applied.error().error).message);
  }
  return patched;
}

TEST(ConcurrentApply, ThreadsPatchingTheirOwnSectionsGetTheSerialResult) {
  const std::array<Patched, thread_count> concurrent = on_threads(patch_own_section);
  for (unsigned t = 0; t < thread_count; ++t) {
    const Patched serial = patch_own_section(t + 1);
    EXPECT_EQ(serial.refusals.size(), 4U) << "every fifth table carries a rejected code";
    EXPECT_EQ(concurrent[t], serial) << "thread " << t;
  }
}

// Two threads patch the byte and halfword fields of one image, interleaved so that every
// 4-byte word holds fields of both: a call must write the bytes of its own field and no
// other, or one thread's bytes would be lost to the other's rewrite (and the thread sanitizer
// would see the race). Code 0 at every offset must write nothing at all.
TEST(ConcurrentApply, ThreadsPatchingNeighbouringFieldsOfOneImageLoseNothing) {
  constexpr std::size_t size = 4096;
  std::vector<std::uint8_t> image(size, 0);
  const auto expected_byte = [](std::size_t offset, int round) {
    return static_cast<std::uint8_t>((offset * 7) + static_cast<std::size_t>(round));
  };
  {
    std::vector<std::jthread> threads;
    // One thread owns the bytes at offsets 4k and 4k + 1 (a halfword field), the other those
    // at 4k + 2 and 4k + 3 (two byte fields).
    threads.emplace_back([&image, &expected_byte] {
      for (int round = 0; round < 20; ++round) {
        for (std::size_t offset = 0; offset < size; offset += 4) {
          const std::uint64_t half =
              expected_byte(offset, round) | std::uint64_t{expected_byte(offset + 1, round)} << 8;
          if (!apply_relocation(image, offset, 2, half, 0)) return;
          if (!apply_relocation(image, offset + 1, 0, 0, 0)) return;
        }
      }
    });
    threads.emplace_back([&image, &expected_byte] {
      for (int round = 0; round < 20; ++round) {
        std::vector<Relocation> table;
        for (std::size_t offset = 2; offset < size; offset += 4) {
          table.push_back({.offset = offset, .code = 1, .value = expected_byte(offset, round)});
          table.push_back(
              {.offset = offset + 1, .code = 1, .value = expected_byte(offset + 1, round)});
          table.push_back({.offset = offset, .code = 0, .value = 0});
        }
        if (!apply_relocations(image, table, 0)) return;
      }
    });
  }
  for (std::size_t offset = 0; offset < size; ++offset) {
    ASSERT_EQ(image[offset], expected_byte(offset, 19)) << "offset " << offset;
  }
}

// The codes whose field takes some bits of a 32-bit word and keeps the others.
const std::vector<std::uint32_t> bit_fields = [] {
  std::vector<std::uint32_t> codes;
  for (const std::uint32_t code : reference::accepted_codes) {
    const reference::CodeFacts facts = reference::facts(code);
    if (facts.bytes == 4 && facts.mask != 0xFFFFFFFF) codes.push_back(code);
  }
  return codes;
}();

// One thread patches and reads back bit fields in the words at
// offsets 8k, the other the four byte fields of each word after them, the top byte included,
// by single calls and by tables in turn. The fields share no 4-byte word, so neither thread's
// calls may read or write the other's bytes: a bit field's call must keep to its own word, or
// the byte thread's writes would be lost (and the thread sanitizer would see the race). A bit
// field and a byte of its own word are not promised to be safe: the bit field's call rewrites
// its whole word.
TEST(ConcurrentApply, ThreadsPatchingBitFieldsAndTheBytesOfTheNextWordLoseNothing) {
  constexpr std::size_t size = 4096;
  constexpr int rounds = 20;
  const auto field_of = [](std::size_t offset, int round) {
    const std::size_t turn = (offset / 8) + static_cast<std::size_t>(round);
    const std::uint32_t code = bit_fields[turn % bit_fields.size()];
    return Relocation{
        .offset = offset,
        .code = code,
        .value = reference::placeable_value(code, (offset * 0x9E3779B1) + turn, 0x4C000)};
  };
  const auto next_word_byte = [](std::size_t offset, int round) {
    return static_cast<std::uint8_t>((offset * 5) + static_cast<std::size_t>(round));
  };
  std::vector<std::uint8_t> image(size, 0xA5);
  std::size_t misread = 0;
  {
    std::vector<std::jthread> threads;
    threads.emplace_back([&image, &field_of, &misread] {
      for (int round = 0; round < rounds; ++round) {
        std::vector<Relocation> table;
        for (std::size_t offset = 0; offset < size; offset += 8) {
          table.push_back(field_of(offset, round));
        }
        if (round % 2 == 0) {
          for (const Relocation& entry : table) {
            if (!apply_relocation(image, entry.offset, entry.code, entry.value, 0x4C000)) return;
          }
        } else if (!apply_relocations(image, table, 0x4C000)) {
          return;
        }
        for (const Relocation& entry : table) {
          misread +=
              read_relocation(image, entry.offset, entry.code, 0x4C000) == entry.value ? 0 : 1;
        }
      }
    });
    threads.emplace_back([&image, &next_word_byte] {
      for (int round = 0; round < rounds; ++round) {
        std::vector<Relocation> table;
        for (std::size_t offset = 4; offset < size; offset += (offset % 8 == 7) ? 5 : 1) {
          table.push_back({.offset = offset, .code = 1, .value = next_word_byte(offset, round)});
        }
        if (round % 2 == 0) {
          if (!apply_relocations(image, table, 0)) return;
        } else {
          for (const Relocation& entry : table) {
            if (!apply_relocation(image, entry.offset, entry.code, entry.value, 0)) return;
          }
        }
      }
    });
  }
  EXPECT_EQ(misread, 0U) << "a bit field read back other than what its thread placed";
  for (std::size_t offset = 0; offset < size; offset += 8) {
    const Relocation last = field_of(offset, rounds - 1);
    ASSERT_EQ(read_relocation(image, offset, last.code, 0x4C000), last.value)
        << "offset " << offset;
    for (std::size_t byte = offset + 4; byte < offset + 8; ++byte) {
      ASSERT_EQ(image[byte], next_word_byte(byte, rounds - 1)) << "offset " << byte;
    }
  }
}

}  // namespace
}  // namespace qorm_elf
