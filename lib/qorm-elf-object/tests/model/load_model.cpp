#include "model/load_model.hpp"

#include <elf.h>

#include <span>
#include <sstream>

#include "model/reference_model.hpp"

// Readings of details the loader's header leaves open, each held here and named in the tests:
// - an alignment that is not a power of two still asks for the lowest multiple of itself;
// - the image is refused as "image too large" as soon as a section would end more than the
//   limit past the base or beyond 2^64, whichever section that is;
// - a section symbol's value is its section's address; its own st_value plays no part;
// - a section symbol of a section outside the image is refused as "symbol in a section
//   outside the image", like any other symbol defined there;
// - a symbol defined in an allocated section is at the section's address plus st_value,
//   modulo 2^64;
// - a REL entry whose field read_relocation refuses (an unknown code, a field outside the
//   section) is refused with that error, after its symbol's refusal if it has one;
// - a REL field in a SHT_NOBITS section reads as the zeros the section holds;
// - the listing reads a field only where read_relocation accepts it over the section's bytes
//   in the object, so a SHT_NOBITS section (no bytes) reads only for code 0;
// - offsets in a problem's line are lowercase hexadecimal, as the applier's messages are.
namespace load_model {
namespace {

__extension__ using Wide = unsigned __int128;

constexpr Wide address_space = Wide{1} << 64;

const elf_writer::Section* section_at(const elf_writer::Object& object, std::uint32_t index) {
  if (index == 0 || index > object.sections.size()) return nullptr;
  return &object.sections[index - 1];
}

std::uint64_t section_size(const elf_writer::Section& section) {
  return section.type == SHT_NOBITS ? section.nobits_size : section.bytes.size();
}

bool allocated(const elf_writer::Section& section) { return (section.flags & SHF_ALLOC) != 0; }

bool is_relocation(const elf_writer::Section& section) {
  return section.type == SHT_REL || section.type == SHT_RELA;
}

std::string link(const std::string& message) { return "Link(\"" + message + "\")"; }

// The plain message inside a rendered Link("...").
std::string plain(const std::string& rendered) { return rendered.substr(6, rendered.size() - 8); }

std::string problem_line(const Problem& problem, const std::string& error) {
  std::ostringstream out;
  out << problem.relocation_section << " entry " << problem.entry << ": " << problem.target_section
      << "+0x" << std::hex << problem.offset;
  if (!problem.symbol.empty()) out << " against " << problem.symbol;
  out << ": " << error;
  return out.str();
}

// The name an entry's symbol goes by: a section symbol takes its section's name.
std::string symbol_name(const elf_writer::Object& object, std::uint32_t index) {
  if (index == 0 || index > object.symbols.size()) return {};
  const elf_writer::Symbol& symbol = object.symbols[index - 1];
  if (symbol.type == STT_SECTION) {
    const elf_writer::Section* section = section_at(object, symbol.section);
    return section ? section->name : std::string{};
  }
  return symbol.name;
}

std::optional<std::uint64_t> resolved(const qorm_elf::SymbolResolver& resolve,
                                      const elf_writer::Symbol& symbol) {
  if (!resolve || symbol.name.empty()) return std::nullopt;
  return resolve(symbol.name);
}

qorm_elf::Binding binding(const elf_writer::Symbol& symbol) {
  switch (symbol.binding) {
    case STB_GLOBAL: return qorm_elf::Binding::global;
    case STB_WEAK: return qorm_elf::Binding::weak;
    default: return qorm_elf::Binding::local;
  }
}

Placement place_stored(const elf_writer::Object& object, std::uint32_t image_base,
                       std::uint64_t image_limit) {
  Placement placement;
  placement.address.assign(object.sections.size() + 1, std::nullopt);
  Wide end = image_base;
  for (std::size_t i = 0; i < object.sections.size(); ++i) {
    const elf_writer::Section& section = object.sections[i];
    if (!allocated(section)) continue;
    const Wide alignment = section.addralign > 1 ? section.addralign : 1;
    const Wide start = (end + alignment - 1) / alignment * alignment;
    end = start + section_size(section);
    if (end - image_base > image_limit || end > address_space) {
      return {{}, 0, "image too large"};
    }
    placement.address[i + 1] = static_cast<std::uint64_t>(start);
  }
  placement.size = static_cast<std::uint64_t>(end - image_base);
  return placement;
}

SymbolValue value_of_stored(const elf_writer::Object& object, const Placement& placement,
                            std::uint32_t index, const qorm_elf::SymbolResolver& resolve) {
  if (index == 0) return {};
  const elf_writer::Symbol& symbol = object.symbols.at(index - 1);
  switch (symbol.section) {
    case SHN_UNDEF: {
      if (const auto address = resolved(resolve, symbol)) return {*address, {}};
      if (symbol.binding == STB_WEAK) return {};
      return {0, "undefined symbol"};
    }
    case SHN_ABS: return {symbol.value, {}};
    case SHN_COMMON: return {0, "common symbol"};
    default: break;
  }
  const std::optional<std::uint64_t> section =
      symbol.section < placement.address.size() ? placement.address[symbol.section] : std::nullopt;
  if (!section) return {0, "symbol in a section outside the image"};
  if (symbol.type == STT_SECTION) return {*section, {}};
  return {*section + symbol.value, {}};
}

// The addend A of an entry: r_addend for RELA, what the field holds for REL, or the error
// that reading the field gives.
reference::Reading addend(const elf_writer::Section& target, const elf_writer::Section& relocations,
                          const elf_writer::Relocation& entry) {
  if (relocations.type == SHT_RELA) return {static_cast<std::uint64_t>(entry.addend), {}};
  if (target.type == SHT_NOBITS) {
    const std::vector<std::uint8_t> zeros(section_size(target), 0);
    return reference::read(zeros, entry.offset, entry.type, 0);
  }
  return reference::read(target.bytes, entry.offset, entry.type, 0);
}

}  // namespace

Problem described(Problem problem) {
  problem.line = problem_line(problem, problem.error);
  problem.text = problem_line(problem, plain(problem.error));
  return problem;
}

elf_writer::Object stored(elf_writer::Object object) {
  if (object.elf_class != elf_writer::Class::elf32) return object;
  const auto low = [](std::uint64_t& field) { field &= 0xFFFFFFFFU; };
  for (elf_writer::Section& section : object.sections) {
    low(section.flags);
    low(section.addralign);
    low(section.nobits_size);
    for (elf_writer::Relocation& entry : section.relocations) {
      low(entry.offset);
      entry.type &= 0xFFU;
      entry.addend = static_cast<std::int32_t>(static_cast<std::uint32_t>(entry.addend));
    }
  }
  for (elf_writer::Symbol& symbol : object.symbols) {
    low(symbol.value);
    low(symbol.size);
  }
  return object;
}

Placement place(const elf_writer::Object& object, std::uint32_t image_base,
                std::uint64_t image_limit) {
  return place_stored(stored(object), image_base, image_limit);
}

SymbolValue symbol_value(const elf_writer::Object& object, const Placement& placement,
                         std::uint32_t symbol, const qorm_elf::SymbolResolver& resolve) {
  return value_of_stored(stored(object), placement, symbol, resolve);
}

std::string described_machine(std::uint16_t machine) {
  const std::string_view name = qorm_elf::machine_name(machine);
  return "machine " + std::to_string(machine) +
         (name.empty() ? std::string() : " (" + std::string(name) + ")");
}

std::string machine_refusal(std::uint16_t machine, std::optional<std::uint16_t> wanted) {
  if (wanted == machine) return {};
  if (!qorm_elf::machine_name(machine).empty()) return "object for " + described_machine(machine);
  return wanted ? "object for another machine" : "";
}

Outcome load(const elf_writer::Object& written, std::uint32_t image_base,
             const qorm_elf::LoadOptions& options) {
  const elf_writer::Object object = stored(written);
  Outcome outcome;
  const auto refused = [&outcome](std::string message) {
    outcome.object_error = std::move(message);
    return outcome;
  };
  if (object.type != ET_REL) return refused("not a relocatable object");
  if (std::string machine = machine_refusal(object.machine, options.machine); !machine.empty()) {
    return refused(std::move(machine));
  }
  const Placement placement = place_stored(object, image_base, options.image_limit);
  if (!placement.error.empty()) return refused(placement.error);

  outcome.size = placement.size;
  std::vector<std::uint8_t> image(placement.size, 0);
  for (std::uint32_t index = 1; index <= object.sections.size(); ++index) {
    const elf_writer::Section& section = object.sections[index - 1];
    const std::optional<std::uint64_t> address = placement.address[index];
    if (!address) continue;
    outcome.sections.push_back({section.name, *address, section_size(section)});
    if (section.type != SHT_NOBITS) {
      std::ranges::copy(section.bytes,
                        image.begin() + static_cast<std::ptrdiff_t>(*address - image_base));
    }
  }

  std::vector<SymbolValue> values{SymbolValue{}};
  for (std::uint32_t index = 1; index <= object.symbols.size(); ++index) {
    const elf_writer::Symbol& symbol = object.symbols[index - 1];
    values.push_back(value_of_stored(object, placement, index, options.resolve));
    const bool listed = !symbol.name.empty() && symbol.type != STT_SECTION &&
                        symbol.type != STT_FILE && values.back().refusal.empty();
    if (listed) outcome.symbols.push_back({symbol.name, binding(symbol), values.back().value});
  }

  std::vector<Problem> problems;
  for (const elf_writer::Section& relocations : object.sections) {
    if (!is_relocation(relocations)) continue;
    const elf_writer::Section* target = section_at(object, relocations.target);
    if (!target || !placement.address[relocations.target]) {
      outcome.skipped.push_back(relocations.name);
      continue;
    }
    const std::span<std::uint8_t> bytes = std::span(image).subspan(
        *placement.address[relocations.target] - image_base, section_size(*target));
    std::vector<reference::Entry> batch;
    for (std::size_t i = 0; i < relocations.relocations.size(); ++i) {
      const elf_writer::Relocation& entry = relocations.relocations[i];
      const SymbolValue& symbol = values.at(entry.symbol);
      const reference::Reading held = addend(*target, relocations, entry);
      const std::uint64_t value = symbol.value + held.value;
      std::string error = link(symbol.refusal);
      if (symbol.refusal.empty()) {
        error = held.error.empty()
                    ? reference::apply(bytes, entry.offset, entry.type, value, image_base).error
                    : held.error;
        batch.push_back({entry.offset, entry.type, value});
      }
      if (error.empty()) continue;
      problems.push_back(described({relocations.name,
                                    i,
                                    target->name,
                                    entry.offset,
                                    symbol_name(object, entry.symbol),
                                    error,
                                    {},
                                    {}}));
    }
    if (problems.empty()) {
      const reference::BatchOutcome applied = reference::apply_all(bytes, batch, image_base);
      std::ranges::copy(applied.image, bytes.begin());
    }
  }

  if (!problems.empty()) {
    if (problems.size() > options.problem_limit) {
      outcome.omitted = problems.size() - options.problem_limit;
      problems.resize(options.problem_limit);
    }
    outcome.problems = std::move(problems);
    outcome.symbols.clear();
    outcome.skipped.clear();
    return outcome;
  }
  outcome.image = std::move(image);
  return outcome;
}

std::optional<std::vector<qorm_elf::RelocationEntry>> list(const elf_writer::Object& written) {
  const elf_writer::Object object = stored(written);
  // ELF64 MIPS reads r_info, written as symbol << 32 | type, as a 32-bit symbol index and then
  // the bytes r_ssym, r_type3, r_type2, r_type.
  const bool mips64 = object.elf_class == elf_writer::Class::elf64 && object.machine == EM_MIPS;
  std::vector<qorm_elf::RelocationEntry> listing;
  for (const elf_writer::Section& relocations : object.sections) {
    if (!is_relocation(relocations)) continue;
    const elf_writer::Section* target = section_at(object, relocations.target);
    for (std::size_t i = 0; i < relocations.relocations.size(); ++i) {
      elf_writer::Relocation entry = relocations.relocations[i];
      std::optional<qorm_elf::RelocationEntry::MipsTypes> mips;
      if (mips64) {
        const std::uint32_t bytes = entry.symbol;
        mips = {.type2 = static_cast<std::uint8_t>(bytes >> 16),
                .type3 = static_cast<std::uint8_t>(bytes >> 8),
                .special_symbol = static_cast<std::uint8_t>(bytes)};
        entry.symbol = entry.type;
        entry.type = bytes >> 24;
        if (entry.symbol > object.symbols.size()) return std::nullopt;
      }
      qorm_elf::RelocationEntry listed{
          .section = relocations.name,
          .target = target ? target->name : std::string{},
          .index = i,
          .offset = entry.offset,
          .type = entry.type,
          .symbol_index = entry.symbol,
          .symbol = symbol_name(object, entry.symbol),
          .addend = std::nullopt,
          .reads = std::nullopt,
          .mips = mips,
      };
      if (relocations.type == SHT_RELA) listed.addend = entry.addend;
      if (target) {
        const std::span<const std::uint8_t> bytes =
            target->type == SHT_NOBITS ? std::span<const std::uint8_t>{} : target->bytes;
        const reference::Reading held = reference::read(bytes, entry.offset, entry.type, 0);
        if (held.error.empty()) listed.reads = held.value;
      }
      listing.push_back(std::move(listed));
    }
  }
  return listing;
}

}  // namespace load_model
