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

// Collects the problems of a load or a link: every refused entry is counted, at most a limit
// kept, each with the input (by its place in the link) whose entries were being checked.
class Problems {
 public:
  explicit Problems(std::size_t limit) : limit_(limit) {}

  void checking_input(std::size_t input) { input_ = input; }

  [[nodiscard]] std::size_t room() const { return limit_ - kept_.size(); }
  [[nodiscard]] bool any() const { return !kept_.empty() || omitted_ != 0; }

  // The `found` refused entries of consecutive entries: the problems of those refused before
  // the check and the check's, each in table order, of which the first to fit are kept.
  void add(std::vector<Problem> unplaced, std::vector<Problem> checks, std::size_t found) {
    std::vector<Problem> merged;
    std::ranges::merge(std::move(unplaced), std::move(checks), std::back_inserter(merged),
                       std::less<>{}, &Problem::entry, &Problem::entry);
    merged.resize(std::min(merged.size(), room()));
    omitted_ += found - merged.size();
    std::ranges::move(merged, std::back_inserter(kept_));
    inputs_.resize(kept_.size(), input_);
  }
  // Those of `later`, collected apart for inputs checked after this one's, as though checked
  // here next: kept while there is room, counted past it.
  void append(Problems&& later) {
    const std::size_t taken = std::min(later.kept_.size(), room());
    std::move(later.kept_.begin(), later.kept_.begin() + static_cast<std::ptrdiff_t>(taken),
              std::back_inserter(kept_));
    inputs_.insert(inputs_.end(), later.inputs_.begin(),
                   later.inputs_.begin() + static_cast<std::ptrdiff_t>(taken));
    omitted_ += later.kept_.size() - taken + later.omitted_;
  }
  [[nodiscard]] LoadError error() && {
    return {.object = std::nullopt, .problems = std::move(kept_), .omitted = omitted_, .at = {}};
  }
  // The kept problems, and the input of each; how many more were found.
  [[nodiscard]] std::span<Problem> kept() { return kept_; }
  [[nodiscard]] std::span<const std::size_t> inputs() const { return inputs_; }
  [[nodiscard]] std::size_t omitted() const { return omitted_; }

 private:
  std::size_t limit_;
  std::size_t omitted_ = 0;
  std::size_t input_ = 0;
  std::vector<Problem> kept_;
  std::vector<std::size_t> inputs_;
};

[[nodiscard]] Problem problem_at(const Batch& batch, std::size_t index, ElfError error);

// The object refused at an entry of `relocations` that names a symbol past its table.
[[nodiscard]] ObjectRefusal symbol_out_of_range(const elf::Section& relocations, std::size_t entry);

// Checks every entry of a batch, noting each refused one, or refuses the object at the first
// entry that names a symbol past its table.
[[nodiscard]] std::expected<void, ObjectRefusal> check(const Batch& batch, std::uint32_t image_base,
                                                       Chunk& chunk, Problems& problems);

}  // namespace qorm_elf::loading
