#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

// A second statement of every relocation code, written from the rules alone and sharing no
// code with the library: fields are placed one bit at a time, bounds are computed in 128
// bits, and each code has its own case with its checks in the documented order.
namespace reference {

// Every code the rules accept, ascending; every function below refuses any other code.
inline constexpr auto accepted_codes =
    std::to_array<std::uint32_t>({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 14, 15, 16, 17});

struct Outcome {
  std::vector<std::uint8_t> image;  // the image after the call; as it was when refused
  std::string error;                // the rendered error, empty on success

  friend bool operator==(const Outcome&, const Outcome&) = default;
};

[[nodiscard]] Outcome apply(std::span<const std::uint8_t> image, std::size_t offset,
                            std::uint32_t code, std::uint64_t value, std::uint32_t image_base);

struct Reading {
  std::uint64_t value = 0;  // what the field encodes
  std::string error;        // the rendered error, empty when the field was read

  friend bool operator==(const Reading&, const Reading&) = default;
};

// What the field at `offset` encodes, code by code, as the smallest value that places it.
[[nodiscard]] Reading read(std::span<const std::uint8_t> image, std::size_t offset,
                           std::uint32_t code, std::uint32_t image_base);

// What a code is, as the rules state it: its name, the bytes its field spans, the bits of them
// it takes (little-endian), the scale, whether it is measured from the image base, and how its
// quantity is split. All empty, 0 or false for a code that is refused.
struct CodeFacts {
  bool accepted = false;
  std::string name;
  std::size_t bytes = 0;
  std::uint64_t mask = 0;
  std::uint64_t scale = 0;
  bool image_relative = false;
  unsigned split_at = 0;
  unsigned split_gap = 0;

  friend bool operator==(const CodeFacts&, const CodeFacts&) = default;
};

[[nodiscard]] CodeFacts facts(std::uint32_t code);

struct Entry {
  std::size_t offset;
  std::uint32_t code;
  std::uint64_t value;
};

// A refused entry of a table: its index, offset and the rendered error of the single call.
struct Refusal {
  std::size_t index;
  std::size_t offset;
  std::string error;

  friend bool operator==(const Refusal&, const Refusal&) = default;
};

struct BatchOutcome {
  std::vector<std::uint8_t> image;  // every entry applied in order; as it was when refused
  std::vector<Refusal> refusals;    // every refused entry in table order; empty on success
};

// The single call folded over a copy of the image, entry by entry. Whether an entry is
// refused depends on the image's size only, so every refusal is found on the same copy; the
// copy is kept only when no entry is refused.
[[nodiscard]] BatchOutcome apply_all(std::span<const std::uint8_t> image,
                                     std::span<const Entry> entries, std::uint32_t image_base);

}  // namespace reference
