// The link's symbol rules held against ld.lld: random link sets written twice, once for Zelkon
// (doubleword code 5) and once as x86-64 objects whose only relocations are R_X86_64_64 at the
// same places, linked by qorm_elf::link and by ld.lld. The two must agree on which archive members
// are extracted and for which name, which input defines each global name, and which sets are
// refused for a duplicate or an undefined symbol, compared by name.
#include <elf.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "qorm_elf/link.hpp"
#include "support/archive_writer.hpp"
#include "support/debug_objects.hpp"
#include "support/elf_writer.hpp"
#include "support/external_tools.hpp"
#include "support/same_link.hpp"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint16_t zelkon_machine = 0x5A4B;
constexpr std::uint32_t doubleword = 5;
constexpr std::uint32_t link_sets = 256;

// A small pool, so that definitions and references of one name meet often.
constexpr std::array<std::string_view, 8> names{"alpha", "beta", "gamma", "delta",
                                                "eps",   "zeta", "eta",   "theta"};

enum class Kind : std::uint8_t { strong, weak, common, reference, weak_reference };

struct Entry {
  std::size_t name = 0;
  Kind kind = Kind::strong;
};

struct ObjectShape {
  std::string name;
  std::vector<Entry> entries;  // at most one per name
};

struct ArchiveShape {
  std::string name;
  std::vector<ObjectShape> members;
};

struct LinkSet {
  std::uint32_t seed = 0;
  std::vector<ObjectShape> objects;
  std::vector<ArchiveShape> archives;
  // The order given to qorm_elf::link, objects and archives interleaved: `o` index or `a` index.
  std::vector<std::pair<char, std::size_t>> order;
};

std::string_view kind_name(Kind kind) {
  switch (kind) {
    case Kind::strong: return "def";
    case Kind::weak: return "weak-def";
    case Kind::common: return "common";
    case Kind::reference: return "ref";
    case Kind::weak_reference: return "weak-ref";
  }
  return "?";
}

std::string described(const ObjectShape& object) {
  std::string text = object.name + " {";
  for (const Entry& entry : object.entries) {
    text.append(" ").append(kind_name(entry.kind)).append(" ").append(names[entry.name]);
  }
  return text + " }";
}

std::string described(const LinkSet& set) {
  std::string text = "seed " + std::to_string(set.seed) + ":\n";
  for (const ObjectShape& object : set.objects) text += "  " + described(object) + "\n";
  for (const ArchiveShape& archive : set.archives) {
    text += "  " + archive.name + ":\n";
    for (const ObjectShape& member : archive.members) text += "    " + described(member) + "\n";
  }
  text += "  our order:";
  for (const auto& [kind, index] : set.order) {
    text += " " + (kind == 'o' ? set.objects[index].name : set.archives[index].name);
  }
  return text + "\n";
}

// Common sizes are one per name: for commons of several sizes lld names the input of the largest
// and we name the first, a difference of reporting and not of resolution.
std::uint64_t common_size(std::size_t name) { return 8 * (1 + (name % 2)); }

bool is_definition(Kind kind) {
  return kind == Kind::strong || kind == Kind::weak || kind == Kind::common;
}

// A name defined by several archive members is defined by members that define nothing else; a
// member that defines several names is the only member defining each of them. Otherwise which
// member satisfies a name depends on the order the references are followed in: we follow them in
// the order they are added (each object's, then each extracted member's), so a member pulled in for
// one name can define another before its first member in the index is looked at; lld searches each
// archive member by member as it reads it, and extracts that first member, a duplicate when both
// define the other name strongly. Every shared definition in a member of several becomes a
// reference.
void share_names_only_between_single_definitions(LinkSet& set) {
  std::array<std::size_t, names.size()> definers{};
  for (const ArchiveShape& archive : set.archives) {
    for (const ObjectShape& member : archive.members) {
      for (const Entry& entry : member.entries) definers[entry.name] += is_definition(entry.kind);
    }
  }
  for (ArchiveShape& archive : set.archives) {
    for (ObjectShape& member : archive.members) {
      if (std::ranges::count_if(member.entries,
                                [](const Entry& entry) { return is_definition(entry.kind); }) < 2) {
        continue;
      }
      for (Entry& entry : member.entries) {
        if (is_definition(entry.kind) && definers[entry.name] > 1) {
          --definers[entry.name];
          entry.kind = Kind::reference;
        }
      }
    }
  }
}

LinkSet generate(std::uint32_t seed) {
  std::mt19937 random(seed);
  const auto pick = [&random](std::size_t low, std::size_t high) {
    return std::uniform_int_distribution<std::size_t>(low, high)(random);
  };
  // A name that may be common never has a weak definition: lld lets a common symbol win over a
  // weak definition, we let any definition win over common symbols.
  std::array<bool, names.size()> may_be_common{};
  const bool commons = pick(0, 1) == 1;
  for (bool& common : may_be_common) common = commons && pick(0, 2) == 0;

  const auto object = [&](std::string name) {
    ObjectShape shape{.name = std::move(name), .entries = {}};
    std::vector<std::size_t> order(names.size());
    for (std::size_t at = 0; at < order.size(); ++at) order[at] = at;
    std::shuffle(order.begin(), order.end(), random);
    const std::size_t count = pick(1, 4);
    for (std::size_t at = 0; at < count; ++at) {
      const std::size_t name_index = order[at];
      // Weights: definitions, references and weak references, and the name's own third kind.
      const std::size_t roll = pick(0, 9);
      Kind kind = Kind::strong;
      if (roll < 2) {
        kind = Kind::strong;
      } else if (roll < 5) {
        kind = may_be_common[name_index] ? Kind::common : Kind::weak;
      } else if (roll < 8) {
        kind = Kind::reference;
      } else {
        kind = Kind::weak_reference;
      }
      shape.entries.push_back({.name = name_index, .kind = kind});
    }
    return shape;
  };

  LinkSet set;
  set.seed = seed;
  const std::size_t objects = pick(1, 8);
  for (std::size_t at = 0; at < objects; ++at) {
    set.objects.push_back(object(std::string("o").append(std::to_string(at)).append(".o")));
    set.order.emplace_back('o', at);
  }
  const std::size_t archives = pick(0, 3);
  for (std::size_t at = 0; at < archives; ++at) {
    ArchiveShape archive{.name = std::string("lib").append(std::to_string(at)).append(".a"),
                         .members = {}};
    const std::size_t members = pick(1, 4);
    for (std::size_t member = 0; member < members; ++member) {
      archive.members.push_back(object(std::string("m")
                                           .append(std::to_string(at))
                                           .append("_")
                                           .append(std::to_string(member))
                                           .append(".o")));
    }
    set.archives.push_back(std::move(archive));
    set.order.insert(set.order.begin() + static_cast<std::ptrdiff_t>(pick(0, set.order.size())),
                     {'a', at});
  }
  share_names_only_between_single_definitions(set);
  return set;
}

// A .text of one doubleword per entry: a definition at its doubleword, a reference patched there.
Bytes write_object(const ObjectShape& shape, std::uint16_t machine, std::uint32_t absolute64) {
  elf_writer::Object object{.machine = machine};
  object.sections.push_back({.name = ".text",
                             .flags = SHF_ALLOC | SHF_EXECINSTR,
                             .addralign = 8,
                             .bytes = Bytes(8 * shape.entries.size(), 0)});
  std::vector<elf_writer::Relocation> relocations;
  for (std::size_t at = 0; at < shape.entries.size(); ++at) {
    const Entry& entry = shape.entries[at];
    elf_writer::Symbol symbol{.name = std::string(names[entry.name])};
    symbol.binding =
        entry.kind == Kind::weak || entry.kind == Kind::weak_reference ? STB_WEAK : STB_GLOBAL;
    switch (entry.kind) {
      case Kind::strong:
      case Kind::weak:
        symbol.type = STT_FUNC;
        symbol.section = 1;
        symbol.value = 8 * at;
        symbol.size = 8;
        break;
      case Kind::common:
        symbol.type = STT_OBJECT;
        symbol.section = SHN_COMMON;
        symbol.value = 8;  // the alignment
        symbol.size = common_size(entry.name);
        break;
      case Kind::reference:
      case Kind::weak_reference:
        relocations.push_back({.offset = 8 * at,
                               .type = absolute64,
                               .symbol = static_cast<std::uint32_t>(at + 1),
                               .addend = 0});
        break;
    }
    object.symbols.push_back(std::move(symbol));
  }
  if (!relocations.empty()) {
    object.sections.push_back({.name = ".rela.text",
                               .type = SHT_RELA,
                               .addralign = 8,
                               .target = 1,
                               .relocations = std::move(relocations)});
  }
  return elf_writer::write(object).bytes;
}

Bytes write_archive(const ArchiveShape& shape, std::uint16_t machine, std::uint32_t absolute64) {
  std::vector<archive_writer::Member> members;
  for (const ObjectShape& member : shape.members) {
    archive_writer::Member written{
        .name = member.name, .bytes = write_object(member, machine, absolute64), .defines = {}};
    for (const Entry& entry : member.entries) {
      if (is_definition(entry.kind)) written.defines.emplace_back(names[entry.name]);
    }
    members.push_back(std::move(written));
  }
  return archive_writer::write(members).bytes;
}

// What a linker made of a set, by name.
struct Outcome {
  bool linked = false;
  std::set<std::string> duplicates;
  std::set<std::string> undefined;
  std::vector<std::string> other_errors;
  std::map<std::string, std::string> extracted;    // member: the name that pulled it in
  std::map<std::string, std::string> definitions;  // global name: its defining input
};

std::string described(const Outcome& outcome) {
  std::ostringstream text;
  text << (outcome.linked ? "linked" : "refused") << "; duplicates:";
  for (const std::string& name : outcome.duplicates) text << " " << name;
  text << "; undefined:";
  for (const std::string& name : outcome.undefined) text << " " << name;
  text << "; extracted:";
  for (const auto& [member, name] : outcome.extracted) text << " " << member << " for " << name;
  text << "; defined:";
  for (const auto& [name, input] : outcome.definitions) text << " " << name << " in " << input;
  for (const std::string& error : outcome.other_errors) text << "\n    other: " << error;
  return text.str();
}

Outcome link_zelkon(const LinkSet& set) {
  std::vector<Bytes> files;
  std::vector<qorm_elf::LinkInput> inputs;
  files.reserve(set.order.size());
  for (const auto& [kind, index] : set.order) {
    if (kind == 'o') {
      files.push_back(write_object(set.objects[index], zelkon_machine, doubleword));
      inputs.push_back({.name = set.objects[index].name, .bytes = files.back()});
    } else {
      files.push_back(write_archive(set.archives[index], zelkon_machine, doubleword));
      inputs.push_back({.name = set.archives[index].name, .bytes = files.back()});
    }
  }
  qorm_elf::LinkOptions options;
  options.problem_limit = 1000;
  const auto linked = qorm_elf::link(inputs, 0x10000, options);
  // On 2 and 8 threads the link gives the same, refusals too.
  constexpr std::array<std::size_t, 2> thread_counts{2, 8};
  EXPECT_EQ(same_link::across_threads(inputs, 0x10000, options, thread_counts), "");
  Outcome outcome;
  if (linked) {
    outcome.linked = true;
    for (const qorm_elf::Extraction& extraction : linked->extracted()) {
      outcome.extracted[extraction.member] = extraction.symbol;
    }
    for (const qorm_elf::LinkedSymbol& symbol : linked->symbols()) {
      if (!symbol.input.empty()) outcome.definitions[symbol.name] = symbol.input;
    }
    return outcome;
  }
  const qorm_elf::LinkError& error = linked.error();
  if (error.input) outcome.other_errors.push_back(message(*error.input));
  if (error.error) outcome.other_errors.push_back(error.error->message);
  for (const qorm_elf::DuplicateSymbol& duplicate : error.duplicates) {
    outcome.duplicates.insert(duplicate.name);
  }
  for (const qorm_elf::LinkProblem& problem : error.problems) {
    const auto* refusal = std::get_if<qorm_elf::Link>(&problem.problem.error);
    if (refusal != nullptr && refusal->message == "undefined symbol") {
      outcome.undefined.insert(problem.problem.symbol);
    } else {
      outcome.other_errors.push_back(message(problem));
    }
  }
  return outcome;
}

std::optional<fs::path> find_lld() {
  if (const char* path = std::getenv("PATH"); path != nullptr) {
    std::string_view rest = path;
    while (!rest.empty()) {
      const std::size_t colon = rest.find(':');
      fs::path candidate = fs::path(rest.substr(0, colon)) / "ld.lld-19";
      if (!candidate.parent_path().empty() && fs::exists(candidate)) return candidate;
      rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
    }
  }
  if (fs::exists("/usr/bin/ld.lld-19")) return fs::path("/usr/bin/ld.lld-19");
  return std::nullopt;
}

std::vector<std::string> lines_of(const fs::path& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

bool in_pool(std::string_view name) { return std::ranges::find(names, name) != names.end(); }

// Writes the x86-64 files of a set into `directory` and returns a shell command that links them
// there. Objects come first, then the archives in our relative order: lld extracts a member as
// soon as an archive meets a pending reference, so an archive before an object would be searched
// before that object's definitions are known, where our link reads every object first.
std::string lld_command(const LinkSet& set, const fs::path& lld, const fs::path& directory) {
  std::string command = "cd '" + directory.string() + "' && '" + lld.string() +
                        "' -static --entry=0 --error-limit=0 --why-extract=why.txt -Map=map.txt"
                        " -o image";
  for (const ObjectShape& object : set.objects) {
    external_tools::write_file(directory / object.name,
                               write_object(object, EM_X86_64, R_X86_64_64));
    command.append(" ").append(object.name);
  }
  for (const auto& [kind, index] : set.order) {
    if (kind != 'a') continue;
    const ArchiveShape& archive = set.archives[index];
    external_tools::write_file(directory / archive.name,
                               write_archive(archive, EM_X86_64, R_X86_64_64));
    command.append(" ").append(archive.name);
  }
  return command + " >stdout.txt 2>stderr.txt; echo $? >status.txt";
}

// What lld said and wrote in `directory`.
Outcome lld_outcome(const fs::path& directory) {
  Outcome outcome;
  const std::vector<std::string> status = lines_of(directory / "status.txt");
  outcome.linked = status.size() == 1 && status[0] == "0";
  constexpr std::string_view duplicate = "error: duplicate symbol: ";
  constexpr std::string_view undefined = "error: undefined symbol: ";
  for (const std::string& line : lines_of(directory / "stderr.txt")) {
    if (const std::size_t at = line.find(duplicate); at != std::string::npos) {
      outcome.duplicates.insert(line.substr(at + duplicate.size()));
    } else if (const std::size_t found = line.find(undefined); found != std::string::npos) {
      outcome.undefined.insert(line.substr(found + undefined.size()));
    } else if (!line.starts_with(">>>") && !line.empty()) {
      outcome.other_errors.push_back(line);  // warnings too: an archive lld did not accept
    }
  }
  if (!outcome.linked) return outcome;

  // reference, extracted, symbol; a heading line first.
  const std::vector<std::string> why = lines_of(directory / "why.txt");
  for (std::size_t at = 1; at < why.size(); ++at) {
    const std::size_t first = why[at].find('\t');
    const std::size_t second = why[at].find('\t', first + 1);
    outcome.extracted[why[at].substr(first + 1, second - first - 1)] = why[at].substr(second + 1);
  }
  // The map lists each input section as `input:(section)` with the symbols it defines below.
  std::string input;
  for (const std::string& line : lines_of(directory / "map.txt")) {
    std::istringstream fields(line);
    std::vector<std::string> words;
    for (std::string word; fields >> word;) words.push_back(word);
    if (words.size() != 5) continue;
    if (const std::size_t at = words[4].find(":("); at != std::string::npos) {
      input = words[4].substr(0, at);
    } else if (in_pool(words[4])) {
      outcome.definitions[words[4]] = input;
    }
  }
  return outcome;
}

// The names a member defines that an input of the link references non-weakly: those that can
// have pulled it in. Which of them a linker names depends on the order it meets them in.
std::set<std::string> possible_reasons(const LinkSet& set, const Outcome& outcome,
                                       const std::string& member) {
  std::set<std::string> referenced;
  std::set<std::string> defined;
  const auto note_references = [&referenced](const ObjectShape& object) {
    for (const Entry& entry : object.entries) {
      if (entry.kind == Kind::reference) referenced.emplace(names[entry.name]);
    }
  };
  for (const ObjectShape& object : set.objects) note_references(object);
  for (const ArchiveShape& archive : set.archives) {
    for (const ObjectShape& object : archive.members) {
      const std::string name = archive.name + "(" + object.name + ")";
      if (outcome.extracted.contains(name)) note_references(object);
      if (name != member) continue;
      for (const Entry& entry : object.entries) {
        if (is_definition(entry.kind)) defined.emplace(names[entry.name]);
      }
    }
  }
  std::set<std::string> reasons;
  std::ranges::set_intersection(referenced, defined, std::inserter(reasons, reasons.end()));
  return reasons;
}

// Each outcome's counts over the run, printed at the end.
struct Counts {
  std::size_t sets = 0;
  std::size_t linked = 0;
  std::size_t extracted = 0;
  std::size_t duplicate = 0;
  std::size_t undefined = 0;
};

std::set<std::string> members(const Outcome& outcome) {
  std::set<std::string> extracted;
  for (const auto& [member, reason] : outcome.extracted) extracted.insert(member);
  return extracted;
}

// Sets are linked by lld a batch at a time, each in its own directory, the batch in parallel:
// lld's start-up is most of its time on sets this small.
constexpr std::uint32_t batch = 8;

TEST(LinkAgreesWithLld, OnExtractionResolutionAndRefusals) {
  const std::optional<fs::path> lld = find_lld();
  if (!lld) GTEST_SKIP() << "ld.lld-19 is not on PATH nor in /usr/bin (Debian package lld-19)";
  const external_tools::TemporaryDirectory temporary;
  ASSERT_FALSE(temporary.path().empty())
      << "no directory made under " << fs::temp_directory_path().string();
  const fs::path& directory = temporary.path();

  Counts counts;
  std::size_t same_reasons = 0;
  for (std::uint32_t first = 1; first <= link_sets && !HasFailure(); first += batch) {
    std::vector<LinkSet> sets;
    std::string script;
    for (std::uint32_t seed = first; seed < first + batch && seed <= link_sets; ++seed) {
      const fs::path place = directory / std::to_string(seed);
      fs::create_directory(place);
      sets.push_back(generate(seed));
      script.append("(").append(lld_command(sets.back(), *lld, place)).append(") & ");
    }
    script += "wait";
    const auto ran = external_tools::run(script);
    ASSERT_EQ(ran.status, 0) << ran.output;

    for (const LinkSet& set : sets) {
      const Outcome ours = link_zelkon(set);
      const Outcome theirs = lld_outcome(directory / std::to_string(set.seed));
      const std::string context = described(set) + "  ours:  " + described(ours) +
                                  "\n  ld.lld: " + described(theirs) + "\n";
      ++counts.sets;
      EXPECT_TRUE(ours.other_errors.empty()) << context;
      EXPECT_TRUE(theirs.other_errors.empty()) << context;
      EXPECT_EQ(ours.linked, theirs.linked) << context;
      EXPECT_EQ(ours.duplicates, theirs.duplicates) << context;
      // lld stops after duplicate definitions, before it looks for undefined references.
      if (theirs.duplicates.empty()) {
        EXPECT_EQ(ours.undefined, theirs.undefined) << context;
      }
      EXPECT_EQ(members(ours), members(theirs)) << context;
      EXPECT_EQ(ours.definitions, theirs.definitions) << context;
      for (const auto& [member, reason] : ours.extracted) {
        const std::set<std::string> reasons = possible_reasons(set, ours, member);
        EXPECT_TRUE(reasons.contains(reason)) << member << " for " << reason << "\n" << context;
        const auto found = theirs.extracted.find(member);
        if (found == theirs.extracted.end()) continue;
        EXPECT_TRUE(reasons.contains(found->second)) << member << "\n" << context;
        same_reasons += found->second == reason ? 1 : 0;
      }
      counts.linked += ours.linked ? 1 : 0;
      counts.extracted += ours.extracted.size();
      counts.duplicate += ours.duplicates.empty() ? 0 : 1;
      counts.undefined += ours.undefined.empty() ? 0 : 1;
    }
  }
  std::cout << "sets " << counts.sets << ", linked " << counts.linked << ", members extracted "
            << counts.extracted << " (the same reason named for " << same_reasons
            << "), refused as duplicate " << counts.duplicate << ", refused as undefined "
            << counts.undefined << "\n";
}

// A function-sections pair with debug information, collected from start1, linked by us and by
// ld.lld: the debug sections must hold the same bytes, tombstones where a reference lands in a
// section dropped as unused or as a second COMDAT copy, and the addresses of the code kept,
// which both lay out alike from 0x10000.
TEST(LinkAgreesWithLld, OnTheTombstonesOfDebugReferencesIntoDroppedSections) {
  const std::optional<fs::path> lld = find_lld();
  if (!lld) GTEST_SKIP() << "ld.lld-19 is not on PATH nor in /usr/bin (Debian package lld-19)";
  const external_tools::TemporaryDirectory temporary;
  ASSERT_FALSE(temporary.path().empty());
  const fs::path& directory = temporary.path();
  constexpr debug_objects::Target x86_64{
      .machine = EM_X86_64, .doubleword = R_X86_64_64, .word = R_X86_64_32};
  std::string command = "cd '" + directory.string() + "' && '" + lld->string() +
                        "' -static --gc-sections -e start1 -Ttext=0x10000 -o image a.o b.o";
  for (const std::string& name : debug_objects::debug_section_names()) {
    command += " && objcopy --dump-section " + name + "=" + name.substr(1) + " image";
  }
  external_tools::write_file(directory / "a.o", debug_objects::write(x86_64, 1));
  external_tools::write_file(directory / "b.o", debug_objects::write(x86_64, 2));
  const auto ran = external_tools::run(command);
  ASSERT_EQ(ran.status, 0) << command << "\n" << ran.output;

  const Bytes a = debug_objects::write(debug_objects::zelkon, 1);
  const Bytes b = debug_objects::write(debug_objects::zelkon, 2);
  const std::vector<qorm_elf::LinkInput> inputs{{.name = "a.o", .bytes = a},
                                                {.name = "b.o", .bytes = b}};
  qorm_elf::LinkOptions options;
  options.gc_sections = true;
  options.entry = "start1";
  const auto linked = qorm_elf::link(inputs, 0x10000, options);
  ASSERT_TRUE(linked) << linked.error();
  for (const std::string& name : debug_objects::debug_section_names()) {
    const auto& sections = linked->debug_sections();
    const auto found = std::ranges::find(sections, name, &qorm_elf::OutputSection::name);
    ASSERT_NE(found, sections.end()) << name;
    const std::span<const std::uint8_t> ours =
        linked->debug_bytes(static_cast<std::size_t>(found - sections.begin()));
    EXPECT_EQ(Bytes(ours.begin(), ours.end()),
              external_tools::read_file(directory / name.substr(1)))
        << name;
  }
}

}  // namespace
