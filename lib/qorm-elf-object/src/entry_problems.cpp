/*
 * Checks a batch of relocations chunk by chunk and turns refused entries into Problems that name
 * the sections, entry, offset and symbol concerned. An entry can be refused while its chunk is
 * filled, for its symbol or its addend, or afterwards by the relocation check; Problems merges
 * both kinds by entry number. A symbol index out of range ends the whole batch with an
 * ObjectRefusal instead.
 */
#include "entry_problems.hpp"

#include <array>
#include <charconv>
#include <ranges>
#include <string>
#include <string_view>

namespace qorm_elf::loading {
namespace {

// Why fill() left an entry unplaced: its symbol's refusal, or else its REL field's.
ElfError refusal_before_placing(const Batch& batch, std::size_t index) {
  const elf::RawRelocation entry = batch.entries[index];
  // The symbol's refusal comes first, so held_addend is asked only when the symbol was accepted
  // and the entries carry no addends.
  const std::string_view symbol_refusal = batch.symbols[entry.symbol].refusal;
  if (!symbol_refusal.empty()) return Link{std::string(symbol_refusal)};
  const auto addend =
      batch.entries.carries_addends()
          ? std::expected<std::uint64_t, ElfError>(static_cast<std::uint64_t>(entry.addend))
          : held_addend(*batch.target, entry);
  if (!addend) return addend.error();
  std::array<char, 16> digits{};
  char* const end = std::to_chars(digits.begin(), digits.end(), *addend, 16).ptr;
  return Link{"addend 0x" + std::string(digits.data(), end) +
              " past the end of the merged section"};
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

ObjectRefusal symbol_out_of_range(const elf::Section& relocations, std::size_t entry) {
  return {.error = elf::refusal("symbol index out of range"),
          .at = EntryPlace{.section = std::string(relocations.name), .entry = entry}};
}

std::expected<void, ObjectRefusal> check(const Batch& batch, std::uint32_t image_base, Chunk& chunk,
                                         Problems& problems) {
  std::vector<std::size_t> unplaced;
  for (std::size_t first = 0; first < batch.entries.size(); first += chunk_entries) {
    unplaced.clear();
    if (!fill(batch, first, chunk, unplaced)) {
      // fill() does not say which entry failed, so the scan looks for it from the chunk's start
      // and relies on one being there.
      std::size_t past = first;
      while (batch.entries[past].symbol < batch.symbols.size()) ++past;
      return std::unexpected(symbol_out_of_range(*batch.relocations, past));
    }
    // Every refused entry is counted; only those that fit are described.
    std::vector<BatchError> refused =
        check_relocations(batch.target->size, chunk, image_base, chunk.size());
    if (unplaced.empty() && refused.empty()) continue;
    // Either list alone might supply all the problems kept, so both are cut to the room left and
    // add() trims their merge; the count passed to it stays uncut.
    const std::size_t room = problems.room();
    std::vector<Problem> unplaced_problems;
    for (const std::size_t index : unplaced | std::views::take(room)) {
      unplaced_problems.push_back(problem_at(batch, index, refusal_before_placing(batch, index)));
    }
    std::vector<Problem> entry_problems;
    // error.index counts from the chunk's start, unlike the unplaced indices: if first were 512,
    // index 3 would be entry 515.
    for (BatchError& error : refused | std::views::take(room)) {
      entry_problems.push_back(problem_at(batch, first + error.index, std::move(error.error)));
    }
    problems.add(std::move(unplaced_problems), std::move(entry_problems),
                 unplaced.size() + refused.size());
  }
  return {};
}

}  // namespace qorm_elf::loading
