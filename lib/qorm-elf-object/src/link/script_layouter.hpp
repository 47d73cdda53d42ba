#pragma once

#include <elf.h>

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "script/evaluator.hpp"
#include "script_image.hpp"
#include "script_layout.hpp"

// The script layout's passes, whose parts live in files of their own: reading the script and
// gathering its inputs (script_layout.cpp), placing orphans (script_orphans.cpp), evaluating
// expressions and symbols (script_passes.cpp) and placing one output section (script_output.cpp).
namespace qorm_elf::linking::layouting {

using script::Expression;
using script::SectionFacts;
using script::Value;
namespace evaluating = script::evaluating;

constexpr std::uint64_t kept_flags = SHF_WRITE | SHF_ALLOC | SHF_EXECINSTR;
constexpr std::uint64_t merge_flags = SHF_MERGE | SHF_STRINGS;
constexpr std::size_t most_passes = 16;

std::string hex(std::uint64_t value);

// GNU ld's section flags, which region attributes are matched against.
enum : std::uint8_t {
  sec_alloc = 1U << 0,
  sec_load = 1U << 1,
  sec_readonly = 1U << 2,
  sec_code = 1U << 3,
  sec_data = 1U << 4,
  sec_contents = 1U << 5,
};

// An input piece's flags as GNU ld's bfd gives them.
std::uint32_t piece_flags(const InputPiece& piece);

struct RegionFlags {
  std::uint32_t wanted = 0;
  std::uint32_t refused = 0;
};

RegionFlags region_flags(std::string_view attributes);

// An output section's flags as GNU ld's lang_memory_default sees them.
std::uint32_t section_flags(std::uint32_t type, std::uint64_t flags);

script::EvaluationError error_at(const script::Location& location, std::string message);

std::unexpected<LinkError> refused(script::EvaluationError error);

std::unexpected<LinkError> too_large();

std::uint64_t piece_alignment(const InputPiece& piece);
std::uint64_t piece_size(const InputPiece& piece);

// One top-level step of the script: an assignment, an ASSERT or an output section.
struct Item {
  const script::Assignment* assignment = nullptr;
  const script::Assert* assertion = nullptr;
  std::optional<std::size_t> output;
};

struct Merged {
  std::size_t group = 0;
  std::size_t member = 0;
};

// The script's symbol as the passes leave it.
struct Slot {
  Value value;
  std::uint64_t address = 0;
  bool hidden = false;
  bool overrides = false;
  bool assigned = false;  // in this pass
  bool known = false;     // in this pass or an earlier one
};

// An assignment as a pass made it: its value (none for a PROVIDE that defines nothing), the
// output it stands in with the inputs placed there before it, and the outputs placed before it.
struct MadeAssignment {
  const script::Assignment* assignment = nullptr;
  std::optional<std::uint64_t> value;
  std::optional<std::size_t> output;
  std::size_t inputs_before = 0;
  std::size_t outputs_before = 0;
};

class Layouter {
 public:
  Layouter(const LinkInputs& inputs, const script::Script& script, const Routes& routes,
           const LinkOptions& options, const std::vector<std::size_t>& listing);

  // The layout; under OrphanHandling::error, with orphans, the refusal that names them and
  // whatever else the layout refuses.
  std::expected<LinkLayout, LinkError> run() &&;

 private:
  std::expected<LinkLayout, LinkError> lay_out();

  // The regions, the aliases, the items in order with the orphans placed among them.
  std::expected<void, LinkError> read_script();

  [[nodiscard]] std::optional<std::size_t> region_index(std::string_view name) const;

  // Each output section's inputs, kind, flags and merge groups, the orphans given output
  // sections of their own, and the items in the order the passes take them.
  std::expected<void, LinkError> gather();

  void note_input(std::size_t index, const InputPiece& piece);

  [[nodiscard]] bool holds_something(std::size_t output) const;

  // GNU ld's orphan placement: into the output section of the same name, else into one of
  // their own after the last output section of their kind, in its region and load region.
  void place_orphans();

  // GNU ld's output section of an orphan's name: the first that holds inputs of its ELF type
  // and of its load and allocation flags, else the last that holds no input yet.
  [[nodiscard]] std::optional<std::size_t> same_named(const InputPiece& piece,
                                                      std::string_view name) const;

  // GNU ld's place for an orphan, by its class (code, read-only data, writable data, or
  // neither contents nor load): after the output section named for the class, else after the
  // last output section of its flags and ELF type, else of the flags its class falls back to;
  // after the orphans of its class placed already, in the region of the section it follows.
  void insert_orphan(std::size_t orphan);
  void insert_build_id(std::size_t note);

  // The ELF type GNU ld's bfd gives an output section: the one its name fixes, else its
  // first input's.
  [[nodiscard]] std::uint32_t bfd_type(std::size_t output) const;

  // The last output section in layout order holding inputs whose flags agree with `flags`
  // on `compared`, and of ELF type `type` when one is given.
  [[nodiscard]] std::optional<std::size_t> last_with_flags(std::uint32_t flags,
                                                           std::uint32_t compared,
                                                           std::optional<std::uint32_t> type) const;

  // The items in script order, each output section statement followed by the orphans after it.
  void build_items();

  // The output sections in the order the items place them, or as `listing` lists them.
  [[nodiscard]] std::vector<std::size_t> layout_order() const;

  // Names the script assigns and refers to, for PROVIDE and forward references.
  void collect_references();

  void note_assignment(const script::Assignment& assignment);
  void note_assertion(const script::Assert& assertion);

  // The names an output section statement's expressions and commands refer to or assign.
  void note_statement(const script::OutputSection& statement);

  // Whether a PROVIDE of `name` defines it: something refers to it and nothing else defines it.
  [[nodiscard]] bool provides(const std::string& name) const;

  std::expected<void, LinkError> merge_groups(PlacedOutput& output);

  // Everything a pass decides, to tell whether another pass would change it.
  [[nodiscard]] std::vector<std::uint64_t> snapshot() const;

  // --- One pass over the items ---

  std::expected<void, LinkError> lay_out_once();

  [[nodiscard]] script::Environment top_environment() const;

  [[nodiscard]] script::Environment base_environment() const;

  // The value of an expression, pending ones as 0 for this pass.
  std::expected<evaluating::Result, LinkError> evaluate(const Expression& expression,
                                                        const script::Environment& environment);

  [[nodiscard]] bool defined(std::string_view name) const;

  evaluating::SymbolState symbol_state(std::string_view name);

  // An input's definition, relative to the output section it went into.
  [[nodiscard]] std::optional<Value> input_value(const Global& global) const;

  [[nodiscard]] Value relative_to(std::size_t output, std::uint64_t address) const;

  [[nodiscard]] std::uint64_t address_of(const Value& value) const;

  // A failing ASSERT refuses the layout once it has settled: an earlier pass may not know yet.
  std::expected<void, LinkError> check(const script::Assert& assertion,
                                       const script::Environment& environment);

  void defer(script::EvaluationError error);

  std::expected<void, LinkError> assign_at_top(const script::Assignment& assignment);

  // A symbol's assignment, made in output `inside` when one is given.
  void record(const script::Assignment& assignment, Value value, bool pending,
              std::optional<std::size_t> inside);

  // Notes what an assignment of a given script gave, for the map.
  void note_made(const script::Assignment& assignment, std::optional<std::uint64_t> value,
                 std::optional<std::size_t> inside);

  // The last pass's assignments, placed among the image's output sections.
  [[nodiscard]] std::vector<ScriptAssignment> made_assignments() const;

  std::vector<PlacedSymbol> symbol_list() const;

  // --- An output section ---

  [[nodiscard]] std::uint64_t output_alignment(const PlacedOutput& output,
                                               std::optional<std::uint64_t> subalign,
                                               std::uint64_t given) const;

  std::expected<std::optional<std::uint64_t>, LinkError> evaluated_number(
      const std::optional<Expression>& expression);

  std::expected<std::uint64_t, LinkError> evaluated_address(const Expression& expression);

  // A region for an output section that names none, by its attributes, as GNU ld's
  // lang_memory_default; none when no region takes it.
  [[nodiscard]] std::optional<std::size_t> region_by_attributes(const PlacedOutput& output) const;

  [[nodiscard]] static bool moves_dot(const script::OutputSection& statement);
  [[nodiscard]] bool defines_symbol(const script::OutputSection& statement) const;

  std::expected<void, LinkError> place_output(std::size_t index);

  // A section of no inputs takes its type from what it holds; NOLOAD and READONLY then apply.
  void settle_kind(PlacedOutput& output, std::size_t index,
                   const script::OutputSection* statement) const;

  // A statement's SUBALIGN, ALIGN and address, each absent when not given.
  struct StatementNumbers {
    std::optional<std::uint64_t> subalign;
    std::optional<std::uint64_t> align;
    std::optional<std::uint64_t> address;
  };

  std::expected<StatementNumbers, LinkError> statement_numbers(const PlacedOutput& output);
  [[nodiscard]] bool ignored_as_empty(std::size_t index, const StatementNumbers& numbers) const;

  // Places what an output section holds from `start`: its commands, then its orphans. Gives
  // where the location counter ends.
  std::expected<std::uint64_t, LinkError> place_contents(PlacedOutput& output, std::size_t index,
                                                         std::uint64_t start,
                                                         std::optional<std::uint64_t> subalign);

  // An output section holding nothing is left out, as in GNU ld, but its assignments are made
  // where the location counter stands.
  std::expected<void, LinkError> assign_in_empty(PlacedOutput& output);

  // GNU ld's fill: a number written alone gives as many bytes as it needs, big-endian (0xa5 one,
  // 0x90909090 four); any other expression its four low bytes.
  static std::vector<std::uint8_t> fill_pattern(std::uint64_t value, const Expression& written);

  // Fills [from, to) of an output section with `fill`; false when the fills would take more
  // than the image limit.
  [[nodiscard]] bool fill_gap(std::size_t output, std::uint64_t from, std::uint64_t to,
                              const std::vector<std::uint8_t>& fill);

  [[nodiscard]] script::Environment inside_environment(const PlacedOutput& output,
                                                       std::uint64_t dot) const;

  std::expected<void, LinkError> run_command(PlacedOutput& output, std::size_t index,
                                             const script::OutputSectionCommand& command,
                                             const std::vector<InputPiece>& pieces,
                                             std::optional<std::uint64_t> subalign,
                                             std::uint64_t& dot, std::vector<std::uint8_t>& fill);

  // BYTE, SHORT, LONG, QUAD or SQUAD: the value's bytes, little-endian, where the counter stands.
  std::expected<void, LinkError> write_data(const script::Data& data, std::size_t index,
                                            const script::Environment& environment,
                                            std::uint64_t& dot);

  // An assignment inside an output section: a symbol relative to it, or the location counter
  // moved forward with the fill; moving it backwards is refused once the layout settles.
  std::expected<void, LinkError> assign_inside(const script::Assignment& assignment,
                                               const PlacedOutput& output, std::size_t index,
                                               const script::Environment& environment,
                                               std::uint64_t& dot,
                                               const std::vector<std::uint8_t>& fill);

  std::expected<void, LinkError> place_piece(PlacedOutput& output, std::size_t index,
                                             const InputPiece& piece,
                                             std::optional<std::uint64_t> subalign,
                                             std::uint64_t& dot,
                                             const std::vector<std::uint8_t>& fill);

  // Every merge group of an output section where its first merged member goes, largest
  // alignment first (then in order of first appearance), so that none pads another.
  std::expected<void, LinkError> place_groups(PlacedOutput& output, std::size_t index,
                                              std::uint64_t& dot,
                                              const std::vector<std::uint8_t>& fill);

  // GNU ld's load address: AT's, else AT>'s region's next byte at `alignment`, else
  // the VMA of a section given an address, else the LMA - VMA of the last section of its region.
  std::expected<std::uint64_t, LinkError> load_address(const PlacedOutput& output,
                                                       const script::OutputSection* statement,
                                                       std::uint64_t alignment);

  // The location counter, the regions and the last section of the region after a section.
  void after_output(std::size_t index);

  const LinkInputs& inputs_;
  const script::Script& script_;
  const Routes& routes_;
  const LinkOptions& options_;
  const std::vector<std::size_t>& listing_;
  std::uint64_t limit_ = 0;
  std::vector<const script::OutputSection*> statements_;
  std::vector<script::Region> regions_;
  std::unordered_map<std::string, std::size_t> aliases_;
  std::string entry_;
  std::vector<PlacedOutput> outputs_;
  std::unordered_map<std::size_t, std::size_t> by_statement_;
  // The output sections in layout order, and by output what each orphan was placed after.
  std::vector<std::size_t> layout_;
  static constexpr std::size_t orphan_classes = 5;
  std::array<std::optional<std::size_t>, orphan_classes> orphan_tail_;   // the last orphan placed
  std::array<std::optional<std::size_t>, orphan_classes> orphan_class_;  // its exact place
  std::unordered_map<std::size_t, std::uint32_t> bfd_flags_;             // by output, as GNU ld's
  std::set<std::size_t> has_inputs_;
  std::set<std::size_t> has_data_;
  std::vector<Item> items_;
  std::set<std::string, std::less<>> referenced_;
  std::set<std::string, std::less<>> assigned_;
  std::set<std::string, std::less<>> addressed_;  // output sections of ADDR and LOADADDR
  // The script's output sections in the order GNU ld makes them: where first named by a
  // statement or a LOADADDR.
  std::vector<std::string> made_order_;
  std::set<std::string, std::less<>> plain_;
  std::unordered_map<const elf::Section*, Merged> merged_;
  RelocatedSections relocated_{inputs_};
  std::vector<std::string> warnings_;
  std::string unplaced_;  // under OrphanHandling::error, every orphan, one a line
  // The pass.
  bool first_pass_ = true;
  bool unsettled_ = false;
  script::Location unsettled_at_;
  std::uint64_t dot_ = 0;
  std::optional<std::size_t> dot_output_;
  std::uint64_t default_current_ = 0;
  std::vector<std::uint64_t> region_current_;
  std::vector<std::optional<std::size_t>> region_last_;  // by region, the default one last
  std::vector<ScriptBytes> written_;
  std::uint64_t written_bytes_ = 0;  // of the fills in this pass
  std::optional<script::EvaluationError> deferred_;
  std::vector<MadeAssignment> made_;
  std::vector<std::size_t> placed_outputs_;  // in the order this pass placed them
  std::unordered_map<std::string, Slot> slots_;
  std::vector<std::string> order_;
  std::unordered_map<const elf::Section*, std::pair<std::size_t, std::uint64_t>> section_at_;
  std::unordered_map<const Global*, std::pair<std::size_t, std::uint64_t>> common_at_;
};

}  // namespace qorm_elf::linking::layouting
