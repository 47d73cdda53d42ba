#pragma once

#include <algorithm>
#include <cstddef>
#include <expected>
#include <functional>
#include <iterator>
#include <utility>
#include <vector>

#include "batch_entries.hpp"
#include "qorm_elf/object.hpp"

// The problems of a load: each refused entry named, at most a limit of them kept.
namespace qorm_elf::loading {

// Collects the problems of a load: every refused entry is noted, at most a limit kept.
class Problems {
 public:
  explicit Problems(std::size_t limit) : limit_(limit) {}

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
  }
  [[nodiscard]] LoadError error() && {
    return {.object = std::nullopt, .problems = std::move(kept_)};
  }

 private:
  std::size_t limit_;
  bool refused_ = false;
  std::vector<Problem> kept_;
};

[[nodiscard]] Problem problem_at(const Batch& batch, std::size_t index, ElfError error);

// Checks every entry of a batch, noting each refused one, or refuses the object when an entry
// names a symbol past its table.
[[nodiscard]] std::expected<void, ElfError> check(const Batch& batch, std::uint32_t image_base,
                                                  Chunk& chunk, Problems& problems);

}  // namespace qorm_elf::loading
