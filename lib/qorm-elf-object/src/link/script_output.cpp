#include <algorithm>
#include <array>
#include <limits>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>

#include "image/load_chunks.hpp"
#include "script_layouter.hpp"

// Placing one output section: its address, its commands and inputs, its load address.
namespace qorm_elf::linking::layouting {
namespace {

// A COPY or INFO section has addresses but takes no memory: no region's, no load image; so does
// a NOLOAD one when LinkOptions::noload_unallocated, as GNU ld's for an output other than ELF.
bool unallocated(const script::OutputSection* statement, const LinkOptions& options) {
  if (statement == nullptr) return false;
  const script::SectionType type = statement->type;
  return type == script::SectionType::copy || type == script::SectionType::info ||
         (type == script::SectionType::noload && options.noload_unallocated);
}

}  // namespace

// --- An output section ---
std::uint64_t Layouter::output_alignment(const PlacedOutput& output,
                                         std::optional<std::uint64_t> subalign,
                                         std::uint64_t given) const {
  std::uint64_t alignment = std::max<std::uint64_t>(given, 1);
  const auto consider = [&](const InputPiece& piece) {
    if (piece.section != nullptr &&
        inputs_.objects[piece.object].is_dropped(piece.section->index)) {
      return;
    }
    alignment = std::max(alignment, subalign.value_or(piece_alignment(piece)));
  };
  if (output.statement != nullptr) {
    for (const auto& pieces : routes_.taken[output.statement_index]) {
      for (const InputPiece& piece : pieces) consider(piece);
    }
  }
  for (const InputPiece& piece : output.orphans) consider(piece);
  for (const MergeGroup& group : output.groups) alignment = std::max(alignment, group.alignment);
  return alignment;
}

// A region for an output section that names none, by its attributes, as GNU ld's
// lang_memory_default; none when no region takes it.
std::optional<std::size_t> Layouter::region_by_attributes(const PlacedOutput& output) const {
  const std::uint32_t flags = section_flags(output.type, output.flags);
  for (std::size_t at = 0; at < regions_.size(); ++at) {
    const RegionFlags wanted = region_flags(regions_[at].attributes);
    if ((wanted.wanted & flags) != 0 && (wanted.refused & flags) == 0) return at;
  }
  return std::nullopt;
}

bool Layouter::moves_dot(const script::OutputSection& statement) {
  return std::ranges::any_of(statement.commands, [](const script::OutputSectionCommand& command) {
    const auto* assignment = std::get_if<script::Assignment>(&command);
    return assignment != nullptr && assignment->symbol == ".";
  });
}

// Whether the section defines a symbol: a PROVIDE no one needs defines none.
bool Layouter::defines_symbol(const script::OutputSection& statement) const {
  return std::ranges::any_of(
      statement.commands, [this](const script::OutputSectionCommand& command) {
        const auto* assignment = std::get_if<script::Assignment>(&command);
        if (assignment == nullptr || assignment->symbol == ".") return false;
        const bool provided = assignment->visibility == script::Visibility::provide ||
                              assignment->visibility == script::Visibility::provide_hidden;
        return !provided || provides(assignment->symbol);
      });
}

std::expected<void, LinkError> Layouter::place_output(std::size_t index) {
  PlacedOutput& output = outputs_[index];
  const script::OutputSection* statement = output.statement;
  const bool empty = !holds_something(index) && (statement == nullptr || !moves_dot(*statement));
  if (empty) return assign_in_empty(output);
  settle_kind(output, index, statement);
  auto numbers = statement_numbers(output);
  if (!numbers) return std::unexpected(std::move(numbers.error()));
  const auto [subalign, align, address] = *numbers;
  output.alignment = output_alignment(output, subalign, align.value_or(1));
  if (!output.region && !address && !regions_.empty()) {
    output.region = region_by_attributes(output);
    if (!output.region) {
      std::string text = "no memory region specified for loadable section `" + output.name + "'";
      if (statement != nullptr) return refused(error_at(statement->location, std::move(text)));
      // An orphan's section: no line of the script to name.
      LinkError error;
      error.error = LinkRefusal{.kind = LinkErrorKind::layout, .message = std::move(text)};
      return std::unexpected(std::move(error));
    }
  }
  // With an address given only ALIGN aligns it, as in GNU ld; else the section's alignment.
  const std::uint64_t start_alignment = address ? align.value_or(1) : output.alignment;
  output.base =
      address.value_or(output.region ? region_current_[*output.region] : default_current_);
  const auto start = loading::aligned(output.base, start_alignment);
  if (!start) return too_large();
  auto placed = place_contents(output, index, *start, subalign);
  if (!placed) return std::unexpected(std::move(placed.error()));
  output.facts.size = *placed - *start;
  // AT> into another region aligns the load address only by the statement's ALIGN, as GNU ld.
  const std::uint64_t load_alignment = output.load_region && output.load_region != output.region
                                           ? align.value_or(1)
                                           : start_alignment;
  auto loaded = load_address(output, statement, load_alignment);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  output.facts.load_address = *loaded;
  // As GNU ld, a script's output section that comes out empty is left out of the image, its
  // place kept; the built-in layout keeps every section its inputs name.
  output.emitted = output.facts.size != 0 || options_.scripts.empty();
  if (unallocated(statement, options_)) {
    output.flags &= ~std::uint64_t{SHF_ALLOC};
    dot_ = output.facts.address + output.facts.size;
    dot_output_ = index;
    return {};
  }
  if (ignored_as_empty(index, *numbers)) return {};
  after_output(index);
  return {};
}

// GNU ld ignores a section that comes out empty with no symbol defined inside: its start is
// aligned, but the location counter and the regions stay where they were. It decides before
// SUBALIGN counts in the section's alignment: one whose SUBALIGN pads its inputs from that
// earlier start is kept.
bool Layouter::ignored_as_empty(std::size_t index, const StatementNumbers& numbers) const {
  const PlacedOutput& output = outputs_[index];
  const script::OutputSection* statement = output.statement;
  if (output.facts.size != 0 || options_.scripts.empty()) return false;
  if (statement != nullptr && (moves_dot(*statement) || defines_symbol(*statement))) return false;
  const std::uint64_t subalign = numbers.subalign.value_or(1);
  if (subalign <= 1 || !has_inputs_.contains(index)) return true;
  // The start without SUBALIGN: an address given is aligned by ALIGN alone, as before.
  const std::uint64_t alignment =
      numbers.address ? numbers.align.value_or(1)
                      : output_alignment(output, std::nullopt, numbers.align.value_or(1));
  return loading::aligned(output.base, alignment).value_or(output.base) % subalign == 0;
}

// A section of no inputs takes its type from what it holds, as does one whose first input is
// SHT_NOBITS; NOLOAD and READONLY then apply.
void Layouter::settle_kind(PlacedOutput& output, std::size_t index,
                           const script::OutputSection* statement) const {
  if (!has_inputs_.contains(index)) {
    // As GNU ld makes them: data alone is read-only, a moved location counter alone writable.
    output.type = has_data_.contains(index) ? SHT_PROGBITS : SHT_NOBITS;
    output.flags = has_data_.contains(index) ? SHF_ALLOC : (SHF_ALLOC | SHF_WRITE);
    output.kind = has_data_.contains(index) ? Kind::writable : Kind::no_bits;
  } else if (output.type == SHT_NOBITS) {
    // As GNU ld: data, or an input with contents after SHT_NOBITS ones, makes it SHT_PROGBITS.
    const auto flags = bfd_flags_.find(index);
    if (has_data_.contains(index) ||
        (flags != bfd_flags_.end() && (flags->second & sec_contents) != 0)) {
      output.type = SHT_PROGBITS;
      output.kind = Kind::writable;
    }
  }
  if (statement != nullptr && statement->type == script::SectionType::noload) {
    output.type = SHT_NOBITS;
  }
  if (statement != nullptr && statement->type == script::SectionType::readonly) {
    output.flags &= ~std::uint64_t{SHF_WRITE};
  }
}

std::expected<Layouter::StatementNumbers, LinkError> Layouter::statement_numbers(
    const PlacedOutput& output) {
  const script::OutputSection* statement = output.statement;
  auto subalign = evaluated_number(statement != nullptr ? statement->subalign : std::nullopt);
  if (!subalign) return std::unexpected(std::move(subalign.error()));
  auto align = evaluated_number(statement != nullptr ? statement->align : std::nullopt);
  if (!align) return std::unexpected(std::move(align.error()));
  auto address = evaluated_number(statement != nullptr ? statement->address : std::nullopt);
  if (!address) return std::unexpected(std::move(address.error()));
  // An orphan's section starts where LinkOptions::section_starts says (a statement's address
  // holds its start already).
  if (statement == nullptr) {
    for (const auto& [name, start] : options_.section_starts) {
      if (name == output.name) *address = start;
    }
  }
  return StatementNumbers{.subalign = *subalign, .align = *align, .address = *address};
}

// Places what an output section holds from `start`: its commands, then its orphans. Gives
// where the location counter ends.
std::expected<std::uint64_t, LinkError> Layouter::place_contents(
    PlacedOutput& output, std::size_t index, std::uint64_t start,
    std::optional<std::uint64_t> subalign) {
  const script::OutputSection* statement = output.statement;
  output.facts.address = start;
  output.facts.alignment = output.alignment;
  output.inputs.clear();
  output.members.clear();
  for (MergeGroup& group : output.groups) group.address.reset();
  std::uint64_t dot = start;
  std::vector<std::uint8_t> fill;
  if (statement != nullptr && statement->fill) {
    auto value = evaluated_address(*statement->fill);
    if (!value) return std::unexpected(std::move(value.error()));
    fill = fill_pattern(*value, *statement->fill);
  }
  if (statement != nullptr) {
    for (std::size_t command = 0; command < statement->commands.size(); ++command) {
      auto placed =
          run_command(output, index, statement->commands[command],
                      routes_.taken[output.statement_index][command], subalign, dot, fill);
      if (!placed) return std::unexpected(std::move(placed.error()));
    }
  }
  for (const InputPiece& piece : output.orphans) {
    if (auto placed = place_piece(output, index, piece, subalign, dot, fill); !placed) {
      return std::unexpected(std::move(placed.error()));
    }
  }
  return dot;
}

// An output section holding nothing is left out, as in GNU ld, but its assignments are made
// where it would have started.
std::expected<void, LinkError> Layouter::assign_in_empty(PlacedOutput& output) {
  output.emitted = false;
  if (output.statement == nullptr) return {};
  // Where it would have started: its address, its region's next byte or the location counter.
  auto address = evaluated_number(output.statement->address);
  if (!address) return std::unexpected(std::move(address.error()));
  auto align = evaluated_number(output.statement->align);
  if (!align) return std::unexpected(std::move(align.error()));
  // Aligned by its ALIGN, as GNU ld; with a symbol assigned inside, the location counter moves
  // to that start, but no region does: a section never allocated takes none of its memory.
  const std::uint64_t base =
      address->value_or(output.region ? region_current_[*output.region] : dot_);
  const std::uint64_t start = loading::aligned(base, align->value_or(1)).value_or(base);
  // GNU ld makes a section it places nothing in only for an assignment inside or an ADDR or
  // LOADADDR of it; ALIGNOF of one it never made is 0.
  const bool made = addressed_.contains(output.name) ||
                    std::ranges::any_of(output.statement->commands, [](const auto& command) {
                      return std::holds_alternative<script::Assignment>(command);
                    });
  output.facts = {.address = start,
                  .load_address = start,
                  .size = 0,
                  .alignment = made ? align->value_or(1) : 0};
  // AT's address or AT>'s region's next byte, its own or the one it follows the section before in.
  if (output.statement->load_address || output.load_region) {
    auto loaded = load_address(output, output.statement, align->value_or(1));
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    output.facts.load_address = *loaded;
  }
  if (defines_symbol(*output.statement)) dot_ = start;
  // Its expressions read as inside it: `.` and ORIGIN relative to its start.
  const script::Environment environment = inside_environment(output, start);
  for (const script::OutputSectionCommand& command : output.statement->commands) {
    if (const auto* assignment = std::get_if<script::Assignment>(&command)) {
      auto result = evaluate(evaluating::assigned_value(*assignment), environment);
      if (!result) return std::unexpected(std::move(result.error()));
      const Value value = result->number
                              ? Value{.offset = result->value.offset, .section = output.name}
                              : evaluating::placed(*result, environment);
      record(*assignment, value, result->pending, std::nullopt);
    } else if (const auto* assertion = std::get_if<script::Assert>(&command)) {
      if (auto done = check(*assertion, environment); !done) return done;
    }
  }
  return {};
}

// GNU ld's fill: a number written alone gives as many bytes as it needs, big-endian (0xa5 one,
// 0x90909090 four); any other expression its four low bytes.
std::vector<std::uint8_t> Layouter::fill_pattern(std::uint64_t value, const Expression& written) {
  std::size_t width = 4;
  if (written.kind == Expression::Kind::number) {
    width = 1;
    while (width < 8 && (value >> (8 * width)) != 0) ++width;
  }
  std::vector<std::uint8_t> pattern(width);
  for (std::size_t at = 0; at < width; ++at) {
    pattern[width - 1 - at] = static_cast<std::uint8_t>(value >> (8 * at));
  }
  return pattern;
}

bool Layouter::fill_gap(std::size_t output, std::uint64_t from, std::uint64_t to,
                        const std::vector<std::uint8_t>& fill) {
  if (fill.empty() || to <= from || outputs_[output].type == SHT_NOBITS) return true;
  // Every section's fill together stays within the image's limit, as the image itself must.
  if (to - from > limit_ - std::min(written_bytes_, limit_)) return false;
  written_bytes_ += to - from;
  ScriptBytes& bytes =
      written_.emplace_back(ScriptBytes{.output = output, .address = from, .bytes = {}});
  bytes.bytes.resize(static_cast<std::size_t>(to - from));
  for (std::size_t at = 0; at < bytes.bytes.size(); ++at) bytes.bytes[at] = fill[at % fill.size()];
  return true;
}

script::Environment Layouter::inside_environment(const PlacedOutput& output,
                                                 std::uint64_t dot) const {
  script::Environment environment = base_environment();
  environment.dot = {.offset = dot - output.facts.address, .section = output.name};
  environment.inside_output_section = true;
  return environment;
}

std::expected<void, LinkError> Layouter::run_command(PlacedOutput& output, std::size_t index,
                                                     const script::OutputSectionCommand& command,
                                                     const std::vector<InputPiece>& pieces,
                                                     std::optional<std::uint64_t> subalign,
                                                     std::uint64_t& dot,
                                                     std::vector<std::uint8_t>& fill) {
  if (std::holds_alternative<script::InputSections>(command)) {
    for (const InputPiece& piece : pieces) {
      if (auto placed = place_piece(output, index, piece, subalign, dot, fill); !placed) {
        return placed;
      }
    }
    return {};
  }
  const script::Environment environment = inside_environment(output, dot);
  if (const auto* data = std::get_if<script::Data>(&command)) {
    return write_data(*data, index, environment, dot);
  }
  if (const auto* filling = std::get_if<script::Fill>(&command)) {
    auto result = evaluate(filling->value, environment);
    if (!result) return std::unexpected(std::move(result.error()));
    fill = fill_pattern(result->value.offset, filling->value);
    return {};
  }
  if (const auto* assertion = std::get_if<script::Assert>(&command)) {
    return check(*assertion, environment);
  }
  if (const auto* assignment = std::get_if<script::Assignment>(&command)) {
    return assign_inside(*assignment, output, index, environment, dot, fill);
  }
  return {};
}

// BYTE, SHORT, LONG, QUAD or SQUAD: the value's bytes, little-endian, where the counter stands.
std::expected<void, LinkError> Layouter::write_data(const script::Data& data, std::size_t index,
                                                    const script::Environment& environment,
                                                    std::uint64_t& dot) {
  auto result = evaluate(data.value, environment);
  if (!result) return std::unexpected(std::move(result.error()));
  const std::uint64_t value = result->number ? result->value.offset : address_of(result->value);
  static constexpr std::array<std::size_t, 5> widths{1, 2, 4, 8, 8};
  const std::size_t width = widths[static_cast<std::size_t>(data.width)];
  ScriptBytes& bytes =
      written_.emplace_back(ScriptBytes{.output = index, .address = dot, .bytes = {}});
  for (std::size_t at = 0; at < width; ++at) {
    bytes.bytes.push_back(static_cast<std::uint8_t>(value >> (8 * at)));
  }
  dot += width;
  return {};
}

// An assignment inside an output section: a symbol relative to it, or the location counter
// moved forward with the fill; moving it backwards is refused once the layout settles.
std::expected<void, LinkError> Layouter::assign_inside(const script::Assignment& assignment,
                                                       const PlacedOutput& output,
                                                       std::size_t index,
                                                       const script::Environment& environment,
                                                       std::uint64_t& dot,
                                                       const std::vector<std::uint8_t>& fill) {
  auto result = evaluate(evaluating::assigned_value(assignment), environment);
  if (!result) return std::unexpected(std::move(result.error()));
  Value value = result->number ? Value{.offset = result->value.offset, .section = output.name}
                               : evaluating::placed(*result, environment);
  if (assignment.symbol != ".") {
    record(assignment, std::move(value), result->pending, index);
    return {};
  }
  const std::uint64_t moved = address_of(value);
  note_made(assignment, std::max(moved, dot), index);
  if (moved < dot && !result->pending) {
    defer(error_at(assignment.location, "cannot move location counter backwards (from " + hex(dot) +
                                            " to " + hex(moved) + ")"));
  }
  if (moved > dot) {
    if (moved - output.facts.address > limit_) return too_large();
    if (!fill_gap(index, dot, moved, fill)) return too_large();
    dot = moved;
  }
  return {};
}

std::expected<void, LinkError> Layouter::place_piece(PlacedOutput& output, std::size_t index,
                                                     const InputPiece& piece,
                                                     std::optional<std::uint64_t> subalign,
                                                     std::uint64_t& dot,
                                                     const std::vector<std::uint8_t>& fill) {
  if (piece.section != nullptr && inputs_.objects[piece.object].is_dropped(piece.section->index)) {
    return {};
  }
  std::uint64_t address = 0;
  if (const auto merged = piece.section != nullptr ? merged_.find(piece.section) : merged_.end();
      merged != merged_.end()) {
    MergeGroup& group = output.groups[merged->second.group];
    if (!group.address) {
      if (auto placed = place_groups(output, index, dot, fill); !placed) return placed;
    }
    address = group.address.value_or(0);
  } else {
    const auto at = loading::aligned(dot, subalign.value_or(piece_alignment(piece)));
    std::uint64_t end = 0;
    if (!at || __builtin_add_overflow(*at, piece_size(piece), &end) ||
        end - output.facts.address > limit_) {
      return too_large();
    }
    if (!fill_gap(index, dot, *at, fill)) return too_large();
    address = *at;
    dot = end;
  }
  // Through a script, an input's commons follow each other as its one COMMON section.
  const bool same_common_section =
      !options_.scripts.empty() && piece.section == nullptr && !output.members.empty() &&
      output.members.back().section == nullptr && output.members.back().object == piece.object;
  output.members.push_back({.object = piece.object,
                            .section = piece.section,
                            .common = piece.common,
                            .address = address});
  if (piece.section != nullptr) {
    section_at_[piece.section] = {index, address};
    output.inputs.push_back({.input = inputs_.objects[piece.object].name,
                             .name = std::string(piece.section->name),
                             .address = address,
                             .size = piece.section->size});
    return {};
  }
  common_at_[piece.global] = {index, address};
  if (same_common_section) {
    PlacedInputSection& section = output.inputs.back();
    section.size = address + piece.global->common_size - section.address;
  } else {
    output.inputs.push_back({.input = inputs_.objects[piece.object].name,
                             .name = "COMMON",
                             .address = address,
                             .size = piece.global->common_size});
  }
  return {};
}

// Every merge group of an output section where its first merged member goes, in placing order.
std::expected<void, LinkError> Layouter::place_groups(PlacedOutput& output, std::size_t index,
                                                      std::uint64_t& dot,
                                                      const std::vector<std::uint8_t>& fill) {
  for (const std::size_t at : placing_order(output.groups)) {
    MergeGroup& group = output.groups[at];
    const auto start = loading::aligned(dot, group.alignment);
    std::uint64_t end = 0;
    if (!start || __builtin_add_overflow(*start, group.bytes.size(), &end) ||
        end - output.facts.address > limit_) {
      return too_large();
    }
    if (!fill_gap(index, dot, *start, fill)) return too_large();
    group.address = start;
    dot = end;
  }
  return {};
}

// GNU ld's load address: AT's, else AT>'s region's next byte at `alignment`, else the VMA of a
// section given an address or not allocated (COPY, INFO), else the LMA - VMA of the last section
// of its region.
std::expected<std::uint64_t, LinkError> Layouter::load_address(
    const PlacedOutput& output, const script::OutputSection* statement, std::uint64_t alignment) {
  const std::uint64_t start = output.facts.address;
  if (statement != nullptr && statement->load_address) {
    return evaluated_address(*statement->load_address);
  }
  if (output.load_region) {
    return loading::aligned(region_current_[*output.load_region], alignment)
        .value_or(region_current_[*output.load_region]);
  }
  if (statement != nullptr && statement->address) return start;
  // GNU ld carries no load offset into a section it does not allocate.
  if (unallocated(statement, options_)) return start;
  const std::size_t region = output.region.value_or(regions_.size());
  const std::optional<std::size_t>& last_output = region_last_[region];
  if (!last_output) return start;
  const script::SectionFacts& last = outputs_[*last_output].facts;
  if (start < last.address && output.facts.size != 0 && start + output.facts.size <= last.address) {
    return start;
  }
  const std::uint64_t lma = start + (last.load_address - last.address);
  return loading::aligned(lma, alignment).value_or(lma);
}

// The location counter, the regions and the last section of the region after a section.
void Layouter::after_output(std::size_t index) {
  const PlacedOutput& output = outputs_[index];
  const std::uint64_t end = output.facts.address + output.facts.size;
  dot_ = end;
  dot_output_ = index;
  // GNU ld allocates a section only for inputs or bytes: one of neither takes no region's memory.
  const bool allocated = holds_something(index) || output.facts.size != 0;
  if (!allocated && !options_.scripts.empty()) return;
  if (output.region) {
    region_current_[*output.region] = end;
  } else {
    default_current_ = end;
  }
  if (output.load_region && output.load_region != output.region && output.type != SHT_NOBITS) {
    region_current_[*output.load_region] = output.facts.load_address + output.facts.size;
  }
  // Sections that follow keep this one's load offset. One that holds nothing and stays empty is
  // not allocated in GNU ld, and leaves the last one as it was.
  const std::size_t region = output.region.value_or(regions_.size());
  const auto& last = region_last_[region];
  if (!output.load_region && allocated &&
      (output.facts.size != 0 || (!last && output.facts.address != output.facts.load_address) ||
       (last && output.facts.address >= outputs_[*last].facts.address))) {
    region_last_[region] = index;
  }
}

}  // namespace qorm_elf::linking::layouting
