#include "builtin_script.hpp"

#include <elf.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <initializer_list>
#include <limits>
#include <ranges>
#include <string>
#include <unordered_map>
#include <utility>

#include "commons.hpp"
#include "sections.hpp"

namespace qorm_elf::linking {
namespace {

using script::Expression;
using script::Function;
using script::Operator;

constexpr std::string_view builtin_name = "built-in";

Expression number(std::uint64_t value) {
  Expression node;
  node.number = value;
  node.location.file = builtin_name;
  return node;
}

Expression named_call(Function function, std::string_view name) {
  Expression node;
  node.kind = Expression::Kind::call;
  node.function = function;
  node.name = std::string(name);
  node.location.file = builtin_name;
  return node;
}

Expression absolute(Expression operand) {
  Expression node;
  node.kind = Expression::Kind::call;
  node.function = Function::absolute;
  node.operands.push_back(std::move(operand));
  node.location.file = builtin_name;
  return node;
}

Expression binary(Operator op, Expression left, Expression right) {
  Expression node;
  node.kind = Expression::Kind::binary;
  node.op = op;
  node.operands.push_back(std::move(left));
  node.operands.push_back(std::move(right));
  node.location.file = builtin_name;
  return node;
}

Expression end_of(std::string_view section) {
  return binary(Operator::add, named_call(Function::addr, section),
                named_call(Function::size_of, section));
}

script::Assignment assignment(std::string symbol, Expression value,
                              script::Visibility visibility = script::Visibility::plain) {
  return {.symbol = std::move(symbol),
          .op = script::AssignmentOperator::assign,
          .visibility = visibility,
          .value = std::move(value),
          .location = {.file = std::string(builtin_name), .line = 0, .column = 0}};
}

// A name as a pattern that matches it alone.
std::string literal_pattern(std::string_view name) {
  std::string pattern;
  for (const char c : name) {
    if (c == '*' || c == '?' || c == '[' || c == '\\') pattern.push_back('\\');
    pattern.push_back(c);
  }
  return pattern;
}

script::Wildcard wildcard(std::string pattern) {
  return {.pattern = std::move(pattern),
          .outer = script::Sort::unsorted,
          .inner = script::Sort::unsorted,
          .excluded_files = {}};
}

script::InputSections rule(std::vector<std::string> patterns) {
  script::InputSections taken{
      .file = wildcard("*"),
      .sections = {},
      .whole_file = false,
      .keep = false,
      .location = {.file = std::string(builtin_name), .line = 0, .column = 0}};
  for (std::string& pattern : patterns) taken.sections.push_back(wildcard(std::move(pattern)));
  return taken;
}

// Regions and section regions come from the options: what they cannot place is theirs.
std::unexpected<LinkError> options_refusal(std::initializer_list<std::string_view> words) {
  std::string text;
  for (const std::string_view word : words) text += word;
  LinkError error;
  error.error = LinkRefusal{.kind = LinkErrorKind::options, .message = std::move(text)};
  return std::unexpected(std::move(error));
}

std::string hex(std::uint64_t value) {
  std::array<char, 16> digits{};
  char* const end = std::to_chars(digits.begin(), digits.end(), value, 16).ptr;
  return "0x" + std::string(digits.data(), end);
}

// `NAME (0x8000000 to 0x80003ff)`: a region of at least one byte, by its first and last byte.
std::string region_span(const MemoryRegion& region) {
  return region.name + " (" + hex(region.origin) + " to " +
         hex(region.origin + (region.length - 1)) + ")";
}

// Regions that end past 2^64 - 1, share a name or overlap cannot be used. Regions that only
// touch, one ending where the next begins, do not overlap; nor does a region of no bytes.
std::expected<void, LinkError> check_regions(const std::vector<MemoryRegion>& regions) {
  for (const MemoryRegion& region : regions) {
    if (region.length > std::numeric_limits<std::uint64_t>::max() - region.origin) {
      return options_refusal({"region ", region.name, " ends past 2^64 - 1"});
    }
  }
  for (std::size_t first = 0; first < regions.size(); ++first) {
    const MemoryRegion& region = regions[first];
    for (std::size_t second = first + 1; second < regions.size(); ++second) {
      const MemoryRegion& other = regions[second];
      if (region.name == other.name)
        return options_refusal({"region ", other.name, " given twice"});
      if (other.length != 0 && region.length != 0 && other.origin < region.origin + region.length &&
          region.origin < other.origin + other.length) {
        return options_refusal(
            {"regions ", region_span(region), " and ", region_span(other), " overlap"});
      }
    }
  }
  return {};
}

// An output section of the built-in layout and what it holds.
struct Planned {
  std::string name;
  Kind kind = Kind::read_only;
  bool holds_bytes = false;     // some input has a size
  std::uint64_t alignment = 1;  // the largest of its inputs
  bool holds_commons = false;
  std::size_t listed = 0;          // where the link lists it
  std::vector<InputPiece> pieces;  // the unmerged layout's one section
  std::optional<std::size_t> region;
};

// Each allocated section that is kept, in input order: one output section each, or one a stem
// such as `.text` when sections merge. The position in `by_name` is each merged name's.
void gather_sections(const LinkInputs& inputs, const LinkOptions& options,
                     std::vector<Planned>& planned,
                     std::unordered_map<std::string_view, std::size_t>& by_name) {
  for (std::size_t object = 0; object < inputs.objects.size(); ++object) {
    const LinkObject& linked = inputs.objects[object];
    for (const elf::Section& section : linked.file.sections()) {
      if (linked.is_dropped(section.index) || !section.allocated()) continue;
      const std::string_view name =
          options.merge_sections ? output_name(section.name) : section.name;
      std::size_t at = planned.size();
      if (options.merge_sections) {
        const auto [found, added] = by_name.try_emplace(name, planned.size());
        at = found->second;
        if (added)
          planned.push_back(
              {.name = std::string(name), .kind = kind_of(section), .pieces = {}, .region = {}});
      } else {
        planned.push_back(
            {.name = std::string(name), .kind = kind_of(section), .pieces = {}, .region = {}});
      }
      planned[at].holds_bytes = planned[at].holds_bytes || section.size != 0;
      planned[at].alignment = std::max<std::uint64_t>(planned[at].alignment, section.alignment);
      if (!options.merge_sections) {
        planned[at].pieces.push_back(
            {.object = object, .section = &section, .common = {}, .global = nullptr});
      }
    }
  }
}

// Commons go into `.bss`, added after the rest when no input has one, at their largest alignment.
void plan_commons(const LinkInputs& inputs, std::vector<Planned>& planned,
                  const std::unordered_map<std::string_view, std::size_t>& by_name) {
  if (!has_commons(inputs)) return;
  const auto bss = by_name.find(".bss");
  Planned* holder = nullptr;
  if (bss != by_name.end()) {
    holder = &planned[bss->second];
  } else {
    holder = &planned.emplace_back(
        Planned{.name = ".bss", .kind = Kind::no_bits, .pieces = {}, .region = {}});
  }
  holder->holds_commons = true;
  holder->holds_bytes = true;
  for (const auto& [name, global] : inputs.globals.all()) {
    if (global.kind == Global::Kind::common) {
      holder->alignment = std::max(holder->alignment, global.common_alignment);
    }
  }
}

// The output sections in layout order, as the link gathers them.
std::vector<Planned> planned_sections(const LinkInputs& inputs, const LinkOptions& options) {
  std::vector<Planned> planned;
  std::unordered_map<std::string_view, std::size_t> by_name;
  gather_sections(inputs, options, planned, by_name);
  plan_commons(inputs, planned, by_name);
  for (std::size_t at = 0; at < planned.size(); ++at) planned[at].listed = at;
  // Merged, sections go by kind, in the order gathered within a kind: sorted by (kind, position)
  // rather than stably.
  if (options.merge_sections) {
    std::ranges::sort(planned, {},
                      [](const Planned& output) { return std::pair{output.kind, output.listed}; });
  }
  for (std::size_t at = 0; at < planned.size(); ++at) planned[at].listed = at;
  return planned;
}

// Which region each output section goes into, by its kind or by name.
std::expected<void, LinkError> assign_regions(std::vector<Planned>& planned,
                                              const LinkOptions& options) {
  const std::vector<MemoryRegion>& regions = options.regions;
  if (auto checked = check_regions(regions); !checked) return checked;
  const auto first_region = [&](auto wanted) -> std::optional<std::size_t> {
    const auto found = std::ranges::find_if(regions, wanted);
    if (found == regions.end()) return std::nullopt;
    return static_cast<std::size_t>(found - regions.begin());
  };
  const auto code = first_region([](const MemoryRegion& region) { return region.executable; });
  const auto read_only =
      first_region([](const MemoryRegion& region) { return region.readable && !region.writable; });
  const auto writable = first_region([](const MemoryRegion& region) { return region.writable; });
  for (const auto& [section, region] : options.section_regions) {
    if (!std::ranges::any_of(regions, [&](const MemoryRegion& r) { return r.name == region; })) {
      return options_refusal({"no region ", region, " for section ", section});
    }
  }
  for (Planned& output : planned) {
    const auto named_region = std::ranges::find(options.section_regions, output.name,
                                                &std::pair<std::string, std::string>::first);
    if (named_region != options.section_regions.end()) {
      output.region =
          first_region([&](const MemoryRegion& r) { return r.name == named_region->second; });
    } else {
      switch (output.kind) {
        case Kind::code: output.region = code; break;
        case Kind::read_only: output.region = read_only ? read_only : code; break;
        case Kind::writable:
        case Kind::no_bits: output.region = writable; break;
      }
    }
    if (!output.region) return options_refusal({"no region for section ", output.name});
  }
  return {};
}

script::Memory memory_of(const std::vector<MemoryRegion>& regions) {
  script::Memory memory;
  for (const MemoryRegion& region : regions) {
    std::string attributes;
    if (region.readable) attributes += 'r';
    if (region.writable) attributes += 'w';
    if (region.executable) attributes += 'x';
    memory.regions.push_back({.name = region.name,
                              .attributes = std::move(attributes),
                              .origin = number(region.origin),
                              .length = number(region.length),
                              .location = {.file = std::string(builtin_name)}});
  }
  return memory;
}

// Writable data outside the code's region is loaded after everything else there: the statements
// of the code's region go before the first such load image, the others in the order gathered.
void code_region_first(std::vector<Planned>& planned, const LinkOptions& options) {
  const auto code = std::ranges::find_if(options.regions, &MemoryRegion::executable);
  if (code == options.regions.end()) return;
  const auto region = static_cast<std::size_t>(code - options.regions.begin());
  const auto loaded = std::ranges::find_if(planned, [&](const Planned& output) {
    return output.kind == Kind::writable && output.holds_bytes && output.region != region;
  });
  // Partitioned by hand, keeping each side's order, with no temporary buffer.
  std::vector<Planned> others;
  auto kept = loaded;
  for (auto output = loaded; output != planned.end(); ++output) {
    if (output->region != region) {
      others.push_back(std::move(*output));
      continue;
    }
    if (kept != output) *kept = std::move(*output);
    ++kept;
  }
  std::ranges::move(others, kept);
}

class Writer {
 public:
  Writer(std::vector<Planned> planned, std::vector<InputPiece> commons,
         std::vector<InputPiece> debug, std::uint32_t image_base, const LinkOptions& options)
      : planned_(std::move(planned)),
        commons_(std::move(commons)),
        debug_(std::move(debug)),
        base_(image_base),
        options_(options) {}

  BuiltinScript write() && {
    const std::uint32_t image_base = base_;
    BuiltinScript result;
    if (!options_.regions.empty()) result.script.commands.emplace_back(memory_of(options_.regions));
    script::Sections sections;
    if (options_.regions.empty())
      sections.commands.emplace_back(assignment(".", number(image_base)));
    // The startup symbols' expressions follow the order gathered; the statements put the code's
    // region first.
    std::vector<script::Assignment> symbols = startup_symbols();
    code_region_first(planned_, options_);
    Routes routes;
    for (std::size_t at = 0; at < planned_.size(); ++at) {
      result.listing.push_back(planned_[at].listed);
      sections.commands.emplace_back(statement(at));
      if (!options_.merge_sections) {
        routes.taken.push_back({planned_[at].pieces});
        if (planned_[at].holds_commons) routes.taken.back().push_back(commons_);
        routes.kept.emplace_back(routes.taken.back().size(), false);
        routes.left_out.push_back(false);
      }
    }
    for (script::Assignment& symbol : symbols) sections.commands.emplace_back(std::move(symbol));
    result.script.commands.emplace_back(std::move(sections));
    if (!options_.merge_sections) {
      routes.debug = std::move(debug_);
      result.routes = std::move(routes);
    }
    return result;
  }

 private:
  [[nodiscard]] std::optional<std::size_t> code_region() const {
    const auto found = std::ranges::find_if(options_.regions, &MemoryRegion::executable);
    if (found == options_.regions.end()) return std::nullopt;
    return static_cast<std::size_t>(found - options_.regions.begin());
  }

  [[nodiscard]] script::OutputSection statement(std::size_t at) const {
    const Planned& output = planned_[at];
    script::OutputSection section;
    section.name = output.name;
    section.location.file = builtin_name;
    // A stem such as `.text` takes `.text.*` too, as output_name maps them.
    std::vector<std::string> patterns{literal_pattern(output.name)};
    if (options_.merge_sections && output_name(output.name + ".x") == output.name) {
      patterns.push_back(literal_pattern(output.name) + ".*");
    }
    section.commands.emplace_back(rule(std::move(patterns)));
    if (output.holds_commons) section.commands.emplace_back(rule({"COMMON"}));
    if (!output.region) return section;
    const std::size_t region = *output.region;
    section.region = options_.regions[region].name;
    const auto code = code_region();
    if (output.kind == Kind::writable && output.holds_bytes && code && *code != region) {
      // Loaded at the section's alignment, which AT> into another region asks by ALIGN.
      section.load_region = options_.regions[*code].name;
      section.align = number(output.alignment);
    } else if (output.kind == Kind::no_bits || !output.holds_bytes) {
      section.load_address = following_load(at);
    } else {
      section.load_address = named_call(Function::addr, output.name);
    }
    return section;
  }

  // SHT_NOBITS and empty sections keep the load offset of the section before them in their
  // region, as GNU ld's do, so that they share that section's segment.
  [[nodiscard]] Expression following_load(std::size_t at) const {
    const Planned& output = planned_[at];
    for (std::size_t before = at; before-- > 0;) {
      const Planned& other = planned_[before];
      if (other.region != output.region || other.kind == Kind::no_bits || !other.holds_bytes) {
        continue;
      }
      return binary(Operator::add, named_call(Function::addr, output.name),
                    binary(Operator::subtract, named_call(Function::loadaddr, other.name),
                           named_call(Function::addr, other.name)));
    }
    return named_call(Function::addr, output.name);
  }

  // What startup code asks of the layout. Each symbol but the load address and the regions'
  // bounds is relative to the output section it starts or ends, as GNU ld's are; one that stands
  // for a kind the link lacks takes the place, and the section, of the one it follows.
  [[nodiscard]] std::vector<script::Assignment> startup_symbols() const {
    const Planned* first_data = nullptr;
    const Planned* last_data = nullptr;
    const Planned* first_bss = nullptr;
    const Planned* last_bss = nullptr;
    for (const Planned& output : planned_) {
      if (output.kind == Kind::no_bits) {
        if (first_bss == nullptr) first_bss = &output;
        last_bss = &output;
      } else if (output.kind == Kind::writable) {
        if (first_data == nullptr) first_data = &output;
        last_data = &output;
      }
    }
    const Expression bss_start =
        first_bss != nullptr ? named_call(Function::addr, first_bss->name) : writable_end();
    const Expression data_start =
        first_data != nullptr ? named_call(Function::addr, first_data->name) : bss_start;
    const Expression data_end = last_data != nullptr ? end_of(last_data->name) : data_start;
    const Expression bss_end = last_bss != nullptr ? end_of(last_bss->name) : bss_start;
    const Expression data_load = first_data != nullptr
                                     ? named_call(Function::loadaddr, first_data->name)
                                     : absolute(data_start);
    const auto provide = script::Visibility::provide;
    std::vector<script::Assignment> symbols{assignment("__data_load_start", data_load, provide),
                                            assignment("__data_start", data_start, provide),
                                            assignment("__data_end", data_end, provide),
                                            assignment("__bss_start", bss_start, provide),
                                            assignment("__bss_end", bss_end, provide)};
    for (const MemoryRegion& region : options_.regions) {
      symbols.push_back(assignment("__" + region.name + "_start",
                                   absolute(named_call(Function::origin, region.name)), provide));
      symbols.push_back(
          assignment("__" + region.name + "_end",
                     absolute(binary(Operator::add, named_call(Function::origin, region.name),
                                     named_call(Function::length, region.name))),
                     provide));
    }
    return symbols;
  }

  // Where SHT_NOBITS sections that a link lacks would have gone: after everything in the first
  // writable region, else after the last section, relative to the section that ends there.
  [[nodiscard]] Expression writable_end() const {
    const auto writable = std::ranges::find_if(options_.regions, &MemoryRegion::writable);
    if (options_.regions.empty() || writable == options_.regions.end()) {
      if (planned_.empty()) return absolute(number(options_.regions.empty() ? base_ : 0));
      return end_of(planned_.back().name);
    }
    const auto region = static_cast<std::size_t>(writable - options_.regions.begin());
    for (const Planned& output : std::views::reverse(planned_)) {
      if (output.region == region) return end_of(output.name);
    }
    return absolute(named_call(Function::origin, writable->name));
  }

  std::vector<Planned> planned_;
  std::vector<InputPiece> commons_;  // in the order the link allocates them
  std::vector<InputPiece> debug_;
  std::uint32_t base_ = 0;
  const LinkOptions& options_;
};

}  // namespace

std::expected<BuiltinScript, LinkError> builtin_script(const LinkInputs& inputs,
                                                       std::uint32_t image_base,
                                                       const LinkOptions& options) {
  std::vector<Planned> planned = planned_sections(inputs, options);
  if (!options.regions.empty()) {
    if (auto assigned = assign_regions(planned, options); !assigned) {
      return std::unexpected(std::move(assigned.error()));
    }
  }
  if (options.merge_sections)
    return Writer(std::move(planned), {}, {}, image_base, options).write();
  // Unrouted, every section is an orphan or a debug section.
  Routes unrouted = route_sections({}, inputs, {});
  return Writer(std::move(planned), commons_in_link_order(inputs, options.sort_commons).pieces,
                std::move(unrouted.debug), image_base, options)
      .write();
}

}  // namespace qorm_elf::linking
