/*
 * Turns a parsed linker script and the input pieces routed to its statements into a finished
 * layout, by repeating a placement pass until the numbers stop changing. Setup runs once: the
 * script becomes regions, aliases and output sections, then the inputs settle each section's type
 * and flags, orphans are placed and mergeable sections are grouped. Each pass then walks the
 * resulting items with a location counter and per-region positions that start afresh, while symbol
 * values carry over so that forward references can resolve. When a pass changes nothing, the image
 * is built from the state it left.
 */
#include "script_layout.hpp"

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

namespace qorm_elf::linking {
namespace layouting {

std::string hex(std::uint64_t value) { return image::hex_address(value); }

// A piece without a section is a common symbol and gets sec_alloc alone: nothing to load, and not
// read-only. Code wins over data, so a writable PROGBITS section ends as alloc, contents, load and
// data, while an executable one gets sec_code and never sec_data.
std::uint32_t piece_flags(const InputPiece& piece) {
  if (piece.section == nullptr) return sec_alloc;
  const elf::Section& section = *piece.section;
  std::uint32_t flags = sec_alloc;
  if (section.type != SHT_NOBITS) flags |= sec_contents | sec_load;
  if ((section.flags & SHF_WRITE) == 0) flags |= sec_readonly;
  if ((section.flags & SHF_EXECINSTR) != 0) {
    flags |= sec_code;
  } else if ((flags & sec_load) != 0) {
    flags |= sec_data;
  }
  return flags;
}

RegionFlags region_flags(std::string_view attributes) {
  RegionFlags flags;
  // Points at the set being filled. A '!' turns it to the refused set for the rest of the string
  // and nothing turns it back, so "rx!w" wants read-only and code and refuses data.
  std::uint32_t* into = &flags.wanted;
  for (const char attribute : attributes) {
    switch (attribute) {
      case '!': into = &flags.refused; break;
      case 'a':
      case 'A': *into |= sec_alloc; break;
      case 'r':
      case 'R': *into |= sec_readonly; break;
      case 'w':
      case 'W': *into |= sec_data; break;
      case 'x':
      case 'X': *into |= sec_code; break;
      case 'i':
      case 'I':
      case 'l':
      case 'L': *into |= sec_load; break;
      default: break;
    }
  }
  return flags;
}

std::uint32_t section_flags(std::uint32_t type, std::uint64_t flags) {
  std::uint32_t result = sec_alloc;
  if (type != SHT_NOBITS) result |= sec_load;
  if ((flags & SHF_WRITE) == 0) result |= sec_readonly;
  if ((flags & SHF_EXECINSTR) != 0) {
    result |= sec_code;
  } else if ((result & sec_load) != 0) {
    result |= sec_data;
  }
  // Gives writable NOBITS sections sec_data although they are not loaded, so that a 'w' attribute
  // has a bit to match. Such a section arrives here with sec_alloc alone and leaves with sec_alloc
  // and sec_data.
  if ((result & (sec_readonly | sec_code)) == 0) result |= sec_data;
  return result;
}

script::EvaluationError error_at(const script::Location& location, std::string message) {
  return {.message = std::move(message), .location = location};
}

// Fills only the script half of the error and leaves its LinkRefusal unset, which run() relies on
// when it joins messages.
std::unexpected<LinkError> refused(script::EvaluationError error) {
  LinkError link_error;
  link_error.script = std::move(error);
  return std::unexpected(std::move(link_error));
}

std::unexpected<LinkError> too_large() {
  LinkError error;
  error.error = LinkRefusal{.kind = LinkErrorKind::image_too_large, .message = "image too large"};
  return std::unexpected(std::move(error));
}

std::uint64_t piece_alignment(const InputPiece& piece) {
  const std::uint64_t alignment =
      piece.section != nullptr ? piece.section->alignment : piece.common_alignment;
  // ELF allows an alignment of 0 to mean no constraint; raising it to 1 lets callers round up to
  // it without a special case.
  return std::max<std::uint64_t>(alignment, 1);
}

std::uint64_t piece_size(const InputPiece& piece) {
  // A piece with no section must carry a global, since its common size is the only size there is.
  return piece.section != nullptr ? piece.section->size : piece.global->common_size;
}

Layouter::Layouter(const LinkInputs& inputs, const script::Script& script, const Routes& routes,
                   const LinkOptions& options, const std::vector<std::size_t>& listing)
    : inputs_(inputs), script_(script), routes_(routes), options_(options), listing_(listing) {
  // The limit is also capped at what size_t can count, so a size within it can be held in memory
  // containers on a 32-bit host too.
  limit_ = std::min<std::uint64_t>(options.image_limit, std::numeric_limits<std::size_t>::max());
  // Positions in this list are the statement indexes that routes_.taken, routes_.left_out and
  // listing_ are read by.
  statements_ = output_statements(script);
}

std::expected<LinkLayout, LinkError> Layouter::run() && {
  auto laid = lay_out();
  // Must be read after lay_out(), which is what fills unplaced_. A non-empty list refuses even a
  // layout that succeeded.
  if (unplaced_.empty()) return laid;
  LinkError error = laid ? LinkError{} : std::move(laid.error());
  // The orphans come first and the layout's own refusal follows on a new line. A script or input
  // error has no message here, but stays in its own field of the same error.
  if (error.error) unplaced_.append("\n").append(error.error->message);
  error.error = LinkRefusal{.kind = LinkErrorKind::layout, .message = std::move(unplaced_)};
  return std::unexpected(std::move(error));
}

std::expected<LinkLayout, LinkError> Layouter::lay_out() {
  if (auto read = read_script(); !read) return std::unexpected(std::move(read.error()));
  if (auto gathered = gather(); !gathered) return std::unexpected(std::move(gathered.error()));
  bool settled = false;
  // At least two passes run, because the first can never count as settled: it has no earlier
  // values to confirm. From the second on, a pass settles the layout if it raised no unsettled_
  // flag and left the snapshot it started from. After most_passes the script is taken to be
  // circular.
  for (std::size_t pass = 0; pass < most_passes && !settled; ++pass) {
    first_pass_ = pass == 0;
    auto before = snapshot();
    unsettled_ = false;
    if (auto laid = lay_out_once(); !laid) return std::unexpected(std::move(laid.error()));
    settled = !unsettled_ && !first_pass_ && snapshot() == before;
  }
  // lay_out_once() clears deferred_, so what remains here comes from the settled pass. Errors
  // deferred by earlier passes may have rested on values not yet final and are dropped.
  if (settled && deferred_) return refused(std::move(*deferred_));
  if (!settled) {
    return refused(error_at(unsettled_at_,
                            "the layout does not settle: a symbol or section "
                            "is defined through itself"));
  }
  return build_image({.inputs = inputs_,
                      .options = options_,
                      .regions = regions_,
                      .region_current = region_current_,
                      .outputs = outputs_,
                      .order = layout_order(),
                      .symbols = symbol_list(),
                      .written = written_,
                      .debug = routes_.debug,
                      .entry = entry_,
                      .warnings = warnings_,
                      .assignments = made_assignments(),
                      .made = made_order_});
}

// The regions, the aliases, the items in order with the orphans placed among them.
std::expected<void, LinkError> Layouter::read_script() {
  script::Environment environment;
  auto regions = script::evaluate_memory(script_, environment);
  if (!regions) return refused(std::move(regions.error()));
  regions_ = std::move(*regions);
  for (const script::Command& command : script_.commands) {
    if (const auto* alias = std::get_if<script::RegionAlias>(&command)) {
      // Aliases are resolved in script order through region_index(), which also searches the
      // aliases read so far. An alias may therefore name an earlier alias, but not a later one.
      const auto target = region_index(alias->region);
      if (!target) {
        LinkError error;
        error.error = LinkRefusal{.kind = LinkErrorKind::layout,
                                  .message = "memory region `" + alias->region + "' for alias `" +
                                             alias->alias + "' does not exist"};
        return std::unexpected(std::move(error));
      }
      // emplace keeps the first target when an alias is declared twice.
      aliases_.emplace(alias->alias, *target);
    } else if (const auto* entry = std::get_if<script::Entry>(&command)) {
      // With several ENTRY commands the last one stands.
      entry_ = entry->symbol;
    }
  }
  const script::OutputSection* previous = nullptr;
  std::optional<std::size_t> previous_load_region;
  for (std::size_t at = 0; at < statements_.size(); ++at) {
    const script::OutputSection& statement = *statements_[at];
    // Skipped statements get no output and do not become `previous`, so the load region passes
    // over them. From here on an index into outputs_ can differ from the statement index, and
    // by_statement_ maps between them.
    if (routes_.left_out[at] || statement.name == "/DISCARD/") continue;
    PlacedOutput output;
    output.statement = &statement;
    output.statement_index = at;
    output.name = statement.name;
    for (const auto& [region, name] : {std::pair{&output.region, &statement.region},
                                       std::pair{&output.load_region, &statement.load_region}}) {
      if (name->empty()) continue;
      *region = region_index(*name);
      if (!*region) {
        return refused(error_at(statement.location, "memory region `" + *name + "' not declared"));
      }
    }
    // GNU ld gives a section with no address, AT or AT> the load region of the statement
    // before it when both go into one region.
    if (previous && !statement.address && !statement.load_address &&
        statement.load_region.empty() && statement.region == previous->region) {
      output.load_region = previous_load_region;
    }
    previous = &statement;
    // Keeps the resolved region, inherited or not, so it carries down a chain: after `.text >RAM
    // AT>FLASH`, both `.data >RAM` and a following `.bss >RAM` load from FLASH.
    previous_load_region = output.load_region;
    by_statement_.emplace(at, outputs_.size());
    layout_.push_back(outputs_.size());
    outputs_.push_back(std::move(output));
  }
  return {};
}

std::optional<std::size_t> Layouter::region_index(std::string_view name) const {
  for (std::size_t at = 0; at < regions_.size(); ++at) {
    if (regions_[at].name == name) return at;
  }
  // Real region names are tried first, so an alias spelled like a region never hides it.
  if (const auto alias = aliases_.find(std::string(name)); alias != aliases_.end()) {
    return alias->second;
  }
  return std::nullopt;
}

// Each output section's inputs, kind, flags and merge groups, the orphans given output
// sections of their own, and the items in the order the passes take them.
std::expected<void, LinkError> Layouter::gather() {
  // Runs before place_orphans() for two reasons: the orphans are placed by the inputs and flags
  // noted here, and the loop dereferences output.statement, which an output made for an orphan
  // need not have.
  for (PlacedOutput& output : outputs_) {
    const auto& taken = routes_.taken[output.statement_index];
    for (const auto& pieces : taken) {
      // The outputs sit in one vector, so the pointer difference is the output's index, the key of
      // has_inputs_, has_data_ and bfd_flags_.
      for (const InputPiece& piece : pieces) note_input(&output - outputs_.data(), piece);
    }
    for (const script::OutputSectionCommand& command : output.statement->commands) {
      if (std::holds_alternative<script::Data>(command))
        has_data_.insert(&output - outputs_.data());
    }
  }
  place_orphans();
  // Waits for place_orphans() so that orphans that joined an output are merged along with its own
  // pieces.
  for (PlacedOutput& output : outputs_) {
    if (auto merged = merge_groups(output); !merged) return merged;
  }
  build_items();
  collect_references();
  return {};
}

void Layouter::note_input(std::size_t index, const InputPiece& piece) {
  // A dropped section leaves no trace, so an output whose inputs are all dropped does not count as
  // having inputs.
  if (piece.section != nullptr && inputs_.objects[piece.object].is_dropped(piece.section->index)) {
    return;
  }
  PlacedOutput& output = outputs_[index];
  const bool first = !has_inputs_.contains(index);
  has_inputs_.insert(index);
  // Read-only while every input is, as GNU ld's output section flags.
  const std::uint32_t added = piece_flags(piece);
  // operator[] starts a new entry at 0, which has no read-only bit; `first` keeps that from being
  // taken for a writable input. Once a writable input clears the bit, later read-only ones cannot
  // bring it back, while the other bits only accumulate.
  std::uint32_t& kept = bfd_flags_[index];
  const bool read_only = (first || (kept & sec_readonly) != 0) && (added & sec_readonly) != 0;
  kept = ((kept | added) & ~std::uint32_t{sec_readonly}) |
         (read_only ? std::uint32_t{sec_readonly} : 0U);
  const std::uint32_t type = piece.section != nullptr ? piece.section->type : SHT_NOBITS;
  const std::uint64_t flags =
      piece.section != nullptr ? piece.section->flags : (SHF_ALLOC | SHF_WRITE);
  const std::uint64_t merging = flags & merge_flags;
  const std::uint64_t entry_size =
      (merging & SHF_MERGE) != 0 && piece.section != nullptr ? piece.section->entry_size : 0;
  // The first kept input fixes the type and kind; later ones can only add write, alloc or exec
  // flags.
  if (first) {
    output.type = type;
    output.kind = piece.section != nullptr ? kind_of(*piece.section) : Kind::no_bits;
    output.flags = flags & (kept_flags | merge_flags);
    output.entry_size = entry_size;
  } else {
    output.flags |= flags & kept_flags;
    // The merge flags and entry size last only while all inputs agree. Strings of entry size 1
    // followed by strings of entry size 4 clear both, and a later mergeable input then differs
    // from the cleared flags, so they stay cleared.
    if ((output.flags & merge_flags) != merging || output.entry_size != entry_size) {
      output.flags &= ~merge_flags;
      output.entry_size = 0;
    }
  }
}

bool Layouter::holds_something(std::size_t output) const {
  return has_inputs_.contains(output) || has_data_.contains(output);
}

// The output sections in the order the items place them, or as `listing` lists them.
std::vector<std::size_t> Layouter::layout_order() const {
  std::vector<std::size_t> order;
  for (const Item& item : items_) {
    if (item.output) order.push_back(*item.output);
  }
  if (listing_.empty()) return order;
  // Sorted by (listing, position) rather than stably.
  std::vector<std::pair<std::size_t, std::size_t>> keys;
  keys.reserve(order.size());
  for (std::size_t at = 0; at < order.size(); ++at) {
    const std::size_t statement = outputs_[order[at]].statement_index;
    // An output whose statement index lies beyond the listing gets the key listing_.size(). The
    // position breaks ties in layout order. With listing {2, 0, 1} and statements 0, 1, 2 laid out
    // in turn, the keys (2,0), (0,1), (1,2) sort to statements 1, 2, 0.
    keys.emplace_back(statement < listing_.size() ? listing_[statement] : listing_.size(), at);
  }
  std::ranges::sort(keys);
  std::vector<std::size_t> listed;
  listed.reserve(order.size());
  for (const auto& [listing, at] : keys) listed.push_back(order[at]);
  return listed;
}

std::expected<void, LinkError> Layouter::merge_groups(PlacedOutput& output) {
  const bool merging = options_.merge_duplicates;
  if (!merging) return {};
  const auto add = [&](const InputPiece& piece) {
    if (piece.section == nullptr) return;
    const LinkObject& object = inputs_.objects[piece.object];
    if (object.is_dropped(piece.section->index)) return;
    if (!mergeable(*piece.section, relocated_(piece.object, piece.section->index))) return;
    auto group = std::ranges::find_if(
        output.groups, [&](const MergeGroup& kind) { return kind.holds(*piece.section); });
    // A section that no existing group holds opens a new one with its own flags, entry size and
    // alignment. insert() returns the new element, so `group` stays valid even if the vector
    // moved.
    if (group == output.groups.end()) {
      group = output.groups.insert(
          output.groups.end(),
          MergeGroup{.flags = piece.section->flags & merge_flags,
                     .entry_size = piece.section->entry_size,
                     .alignment = std::max<std::uint64_t>(piece.section->alignment, 1),
                     .members = {},
                     .bytes = {},
                     .pieces = {},
                     .address = std::nullopt,
                     .offset = 0});
    }
    // Recorded before the section is appended, so members.size() is the index it is about to take:
    // the third member of the second group gets group 1, member 2.
    merged_.emplace(piece.section,
                    Merged{.group = static_cast<std::size_t>(group - output.groups.begin()),
                           .member = group->members.size()});
    group->members.emplace_back(piece.object, piece.section);
  };
  // An output without a statement has no routed pieces, only orphans.
  if (output.statement != nullptr) {
    for (const auto& pieces : routes_.taken[output.statement_index]) {
      for (const InputPiece& piece : pieces) add(piece);
    }
  }
  for (const InputPiece& piece : output.orphans) add(piece);
  // Merging waits until all members are collected, because the groups grow while pieces are added.
  for (MergeGroup& group : output.groups) {
    if (auto merged = merge(group, inputs_, limit_); !merged) {
      LinkError error;
      error.input = std::move(merged.error());
      return std::unexpected(std::move(error));
    }
  }
  return {};
}

// Everything a pass decides, to tell whether another pass would change it.
std::vector<std::uint64_t> Layouter::snapshot() const {
  std::vector<std::uint64_t> values;
  for (const PlacedOutput& output : outputs_) {
    values.insert(values.end(), {output.facts.address, output.facts.load_address, output.facts.size,
                                 output.facts.alignment});
  }
  // The map's order is stable as long as nothing is inserted. A symbol first seen during a pass
  // makes the list longer, so the comparison fails and another pass runs.
  for (const auto& [name, slot] : slots_) values.push_back(slot.address);
  return values;
}

// --- One pass over the items ---
std::expected<void, LinkError> Layouter::lay_out_once() {
  dot_ = 0;
  dot_output_.reset();
  default_current_ = 0;
  region_current_.assign(regions_.size(), 0);
  for (std::size_t at = 0; at < regions_.size(); ++at) region_current_[at] = regions_[at].origin;
  // One slot more than there are regions; the last stands for sections in no region.
  region_last_.assign(regions_.size() + 1, std::nullopt);
  // The fills, deferred error and made assignments start empty in each pass, so those of the last
  // pass alone reach the result.
  written_.clear();
  written_bytes_ = 0;
  deferred_.reset();
  made_.clear();
  placed_outputs_.clear();
  // Only the mark is cleared. Values and addresses from the previous pass stay, which is how an
  // expression can use a symbol assigned further down the script.
  for (auto& [name, slot] : slots_) slot.assigned = false;
  for (const Item& item : items_) {
    if (item.assignment != nullptr) {
      if (auto done = assign_at_top(*item.assignment); !done) return done;
    } else if (item.assertion != nullptr) {
      if (auto done = check(*item.assertion, top_environment()); !done) return done;
    } else if (item.output) {
      if (auto done = place_output(*item.output); !done) return done;
      // Added after place_output() returns, so while a section is being placed the list holds just
      // the outputs before it.
      placed_outputs_.push_back(*item.output);
    }
  }
  return {};
}

}  // namespace layouting

std::expected<LinkLayout, LinkError> lay_out_script(const LinkInputs& inputs,
                                                    const script::Script& script,
                                                    const Routes& routes,
                                                    const LinkOptions& options,
                                                    const std::vector<std::size_t>& listing) {
  // The Layouter keeps references to its arguments and is consumed by run(), so a call shares no
  // state with another and the arguments need to live only as long as the call.
  return layouting::Layouter(inputs, script, routes, options, listing).run();
}

}  // namespace qorm_elf::linking
