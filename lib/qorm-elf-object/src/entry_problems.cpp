/*
 * Runs a batch through fill and check_relocations one chunk at a time and turns each refusal into
 * a Problem naming its section, entry, offset and symbol. Entries that fill leaves unplaced and
 * those the check refuses are gathered apart, then merged in table order.
 */
#include "entry_problems.hpp"

#include <string>
#include <string_view>

namespace qorm_elf::loading {
namespace {

// Why fill() left an entry unplaced: its symbol's refusal, or else its REL field's.
ElfError refusal_before_placing(const Batch& batch, std::size_t index) {
  const elf::RawRelocation entry = batch.entries[index];
  const std::string_view symbol_refusal = batch.symbols[entry.symbol].refusal;
  if (!symbol_refusal.empty()) return Link{std::string(symbol_refusal)};
  // Only for entries fill left out: with no symbol refusal the held addend must have failed, since
  // error() needs a result without a value.
  return held_addend(*batch.target, entry).error();
}

}  // namespace

Problem problem_at(const Batch& batch, std::size_t index, ElfError error) {
  const elf::RawRelocation entry = batch.entries[index];
  return {.relocation_section = std::string(batch.relocations->name),
          .entry = index,
          .target_section = std::string(batch.target->name),
          .offset = entry.offset,
          .symbol = std::string(batch.symbols[entry.symbol].name),
          .error = std::move(error)};
}

std::expected<void, ElfError> check(const Batch& batch, std::uint32_t image_base, Chunk& chunk,
                                    Problems& problems) {
  std::vector<std::size_t> unplaced;
  for (std::size_t first = 0; first < batch.entries.size(); first += chunk_entries) {
    unplaced.clear();
    if (!fill(batch, first, chunk, unplaced)) {
      return std::unexpected(elf::refusal("symbol index out of range"));
    }
    if (!unplaced.empty()) problems.refuse();
    // Once the limit is reached later chunks are still filled, so a symbol index out of range is
    // found wherever it stands, but no more problems are built.
    if (problems.any() && problems.room() == 0) continue;
    std::vector<Problem> unplaced_problems;
    for (const std::size_t index : unplaced) {
      if (unplaced_problems.size() == problems.room()) break;
      unplaced_problems.push_back(problem_at(batch, index, refusal_before_placing(batch, index)));
    }
    std::vector<Problem> entry_problems;
    // Asks for one at least, so that a limit of 0 still learns whether anything is refused.
    for (BatchError& error : check_relocations(batch.target->size, chunk, image_base,
                                               std::max<std::size_t>(problems.room(), 1))) {
      problems.refuse();
      // The check counts from the start of the chunk, so index 3 in a chunk starting at 100 is
      // entry 103.
      entry_problems.push_back(problem_at(batch, first + error.index, std::move(error.error)));
    }
    problems.add(std::move(unplaced_problems), std::move(entry_problems));
  }
  return {};
}

}  // namespace qorm_elf::loading
