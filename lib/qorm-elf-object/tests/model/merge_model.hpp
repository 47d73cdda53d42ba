#pragma once

// The rule of SHF_MERGE sections stated plainly, for the link model: every member cut into its
// pieces, each distinct piece kept once in order of first appearance at the group's alignment,
// and a string that ends another, at a place that keeps the alignment, kept inside it. Searched
// by brute force over every pair of pieces, sharing nothing with the link's merging.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace merge_model {

struct Kind {
  bool strings = false;
  std::uint64_t entry_size = 1;
  std::uint64_t alignment = 1;
};

// A member's refusal, as the link words it after the section's name, or empty when it merges.
[[nodiscard]] std::string refusal(const Kind& kind, std::span<const std::uint8_t> bytes);

struct Merged {
  std::vector<std::uint8_t> bytes;
  // By member, by input offset: where that byte went in `bytes`.
  std::vector<std::vector<std::uint64_t>> places;

  // Where input offset `at` of `member` went, or nullopt past its end.
  [[nodiscard]] std::optional<std::uint64_t> place(std::size_t member, std::uint64_t at) const;
};

// The members, each accepted by refusal(), merged as one group.
[[nodiscard]] Merged merge(const Kind& kind,
                           const std::vector<std::span<const std::uint8_t>>& members);

}  // namespace merge_model
