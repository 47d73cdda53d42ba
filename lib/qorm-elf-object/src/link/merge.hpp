#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "inputs.hpp"
#include "loading.hpp"

// Input sections marked SHF_MERGE whose duplicate strings or constants a link keeps once.
namespace qorm_elf::linking {

// Whether a link merges the pieces of an input section: SHF_MERGE with an entry size, bytes in
// the file, and no relocations of its own (which would patch bytes that move). Any other is
// copied whole, as before.
[[nodiscard]] bool mergeable(const elf::Section& section, bool relocated);

// Whether a relocation section of an object patches one of its sections, worked out once for
// each object asked about.
class RelocatedSections {
 public:
  explicit RelocatedSections(const LinkInputs& inputs) : inputs_(inputs) {}
  [[nodiscard]] bool operator()(std::size_t object, std::size_t section);

 private:
  const LinkInputs& inputs_;
  std::unordered_map<std::size_t, std::vector<bool>> by_object_;
};

// The input sections of one kind in one output section (the same SHF_MERGE and SHF_STRINGS,
// entry size and alignment), their pieces kept once in `bytes`.
struct MergeGroup {
  std::uint64_t flags = 0;  // SHF_MERGE, with SHF_STRINGS for strings
  std::uint64_t entry_size = 0;
  std::uint64_t alignment = 1;
  std::vector<std::pair<std::size_t, const elf::Section*>> members;  // object and section
  std::vector<std::uint8_t> bytes;
  std::vector<loading::MergedPieces> pieces;  // by member
  std::optional<std::uint64_t> address;       // once placed
  std::size_t offset = 0;                     // in the image's memory, once placed

  [[nodiscard]] bool holds(const elf::Section& section) const;
};

// Cuts every member into pieces and keeps each distinct piece once: constants at the group's
// alignment, strings too unless one ends another, which then shares its bytes. Kept pieces lie
// in order of first appearance (link order, then offset). Refuses a member whose size is not a
// multiple of its entry size, or whose last string lacks its terminating NUL, and a group whose
// pieces, each at the group's alignment, would take more than `limit` bytes.
[[nodiscard]] std::expected<void, InputError> merge(MergeGroup& group, const LinkInputs& inputs,
                                                    std::uint64_t limit);

// The positions of `groups` in the order an output section places them: the largest alignment
// first, then in order of first appearance, so that none pads another.
[[nodiscard]] std::vector<std::size_t> placing_order(const std::vector<MergeGroup>& groups);

}  // namespace qorm_elf::linking
