#pragma once

#include <algorithm>
#include <cstddef>
#include <expected>
#include <functional>
#include <iterator>
#include <span>
#include <utility>
#include <vector>

#include "batch_entries.hpp"
#include "qorm_elf/object.hpp"

// The problems of a load: each refused entry named, at most a limit of them kept.
namespace qorm_elf::loading {

// Collects the problems of a load or a link: every refused entry is noted, at most a limit kept,
// each with the input (by its place in the link) whose entries were being checked.
class Problems {
 public:
  explicit Problems(std::size_t limit) : limit_(limit) {}

  void checking_input(std::size_t input) { input_ = input; }

  [[nodiscard]] std::size_t room() const { return limit_ - kept_.size(); }
  [[nodiscard]] bool any() const { return refused_; }
  void refuse() { refused_ = true; }

  // The problems of consecutive entries, those refused before the check and the check's, each
  // in table order.
  void add(std::vector<Problem> unplaced, std::vector<Problem> checks) {
    std::vector<Problem> merged;
    std::ranges::merge(std::move(unplaced), std::move(checks), std::back_inserter(merged),
                       std::less<>{}, &Problem::entry, &Problem::entry);
    merged.resize(std::min(merged.size(), room()));
    std::ranges::move(merged, std::back_inserter(kept_));
    inputs_.resize(kept_.size(), input_);
  }
  [[nodiscard]] LoadError error() && {
    return {.object = std::nullopt, .problems = std::move(kept_)};
  }
  // The kept problems, and the input of each.
  [[nodiscard]] std::span<Problem> kept() { return kept_; }
  [[nodiscard]] std::span<const std::size_t> inputs() const { return inputs_; }

 private:
  std::size_t limit_;
  bool refused_ = false;
  std::size_t input_ = 0;
  std::vector<Problem> kept_;
  std::vector<std::size_t> inputs_;
};

[[nodiscard]] Problem problem_at(const Batch& batch, std::size_t index, ElfError error);

// Checks every entry of a batch, noting each refused one, or refuses the object when an entry
// names a symbol past its table.
[[nodiscard]] std::expected<void, ElfError> check(const Batch& batch, std::uint32_t image_base,
                                                  Chunk& chunk, Problems& problems);

}  // namespace qorm_elf::loading
