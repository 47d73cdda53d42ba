// GNU ld gives the symbols of the same scripts the same values: hand-written assignments over
// every operator and builtin, and seeded random ones, after a layout that ld and the evaluator
// share, linked by `ld -static -nostdlib -T` under elf_i386 (values compared in their low 32
// bits, as ld writes them there) and elf_x86_64 (all 64). Each symbol must be absolute or
// relative to the same section, hidden or not alike, and ld must define no symbol the evaluator
// leaves out (an unreferenced PROVIDE).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "qorm_elf/script_eval.hpp"
#include "support/external_tools.hpp"
#include "support/script_eval_cases.hpp"

namespace {

using external_tools::run;

struct Emulation {
  const char* name;
  const char* as_flag;
  std::uint64_t mask;
};
constexpr Emulation i386{.name = "elf_i386", .as_flag = "--32", .mask = 0xffffffff};
constexpr Emulation x86_64{.name = "elf_x86_64", .as_flag = "--64", .mask = ~std::uint64_t{0}};

// A symbol as readelf shows it: its address, ABS or its section's name, and whether it is local.
struct Shown {
  std::uint64_t address = 0;
  std::string section;
  bool local = false;
};

std::vector<std::vector<std::string>> fields_of(const std::string& text) {
  std::vector<std::vector<std::string>> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    // Section headers are `[ 1] .text ...`: the bracket would split in two.
    for (std::size_t at = line.find("[ "); at != std::string::npos; at = line.find("[ ")) {
      line.erase(at + 1, 1);
    }
    std::istringstream words(line);
    std::vector<std::string> fields;
    for (std::string word; words >> word;) fields.push_back(word);
    lines.push_back(std::move(fields));
  }
  return lines;
}

class EvaluatorVsLd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!external_tools::installed("ld") || !external_tools::installed("as") ||
        !external_tools::installed("readelf")) {
      GTEST_SKIP() << "GNU ld, as or readelf is not on PATH (Debian package binutils)";
    }
    ASSERT_FALSE(directory_.path().empty());
    const std::string source = script_eval_cases::object_source;
    external_tools::write_file(
        directory_.path() / "start.s",
        {reinterpret_cast<const unsigned char*>(source.data()),  // NOLINT(*-reinterpret-cast)
         source.size()});
  }

  // The symbols ld defines linking the object under `text`.
  std::map<std::string, Shown> link(const Emulation& emulation, const std::string& text) {
    external_tools::write_file(
        directory_.path() / "script.ld",
        {reinterpret_cast<const unsigned char*>(text.data()),  // NOLINT(*-reinterpret-cast)
         text.size()});
    const std::string in = "cd '" + directory_.path().string() + "' && ";
    const auto linked =
        run(in + "as " + emulation.as_flag + " start.s -o start.o && ld -m " + emulation.name +
            " --no-warn-rwx-segments -static -nostdlib -T script.ld start.o -o "
            "linked 2>&1 && readelf -SW linked && echo SYMBOLS && readelf -sW linked");
    EXPECT_EQ(linked.status, 0) << linked.output;
    std::map<std::string, std::string> section_names;
    std::map<std::string, Shown> symbols;
    bool in_symbols = false;
    for (const auto& fields : fields_of(linked.output)) {
      if (fields.size() == 1 && fields[0] == "SYMBOLS") in_symbols = true;
      if (!in_symbols && fields.size() > 2 && fields[0].starts_with('[') &&
          fields[0].ends_with(']')) {
        section_names[fields[0].substr(1, fields[0].size() - 2)] = fields[1];
      }
      if (in_symbols && fields.size() == 8 && fields[0] != "Num:" && fields[0].ends_with(':')) {
        Shown shown{.address = std::stoull(fields[1], nullptr, 16),
                    .section = fields[6] == "ABS" ? "" : section_names[fields[6]],
                    .local = fields[4] == "LOCAL"};
        symbols[fields[7]] = shown;
      }
    }
    return symbols;
  }

  // Evaluates `lines` after the shared layout and holds every symbol against ld's.
  void compare(const std::vector<std::string>& lines) {
    std::string text = script_eval_cases::layout_script();
    const auto layout_lines = static_cast<std::uint32_t>(std::ranges::count(text, '\n'));
    for (const auto& line : lines) text += line + "\n";
    const auto script = qorm_elf::script::parse_script(text, "script.ld");
    ASSERT_TRUE(script.has_value()) << script.error().to_string();
    const auto environment = script_eval_cases::environment();
    const auto evaluated = qorm_elf::script::evaluate_script(*script, environment);
    ASSERT_TRUE(evaluated.has_value()) << evaluated.error().to_string();
    for (const Emulation& emulation : {i386, x86_64}) {
      SCOPED_TRACE(emulation.name);
      auto shown = link(emulation, text);
      ASSERT_FALSE(shown.empty());
      std::set<std::string> ours;
      for (const auto& symbol : evaluated->symbols) {
        SCOPED_TRACE(lines.at(symbol.location.line - layout_lines - 1));
        ours.insert(symbol.name);
        const auto found = shown.find(symbol.name);
        ASSERT_NE(found, shown.end()) << "ld does not define it";
        std::uint64_t address = symbol.value.offset;
        if (!symbol.value.absolute()) address += environment.section(symbol.value.section)->address;
        EXPECT_EQ(found->second.address, address & emulation.mask);
        EXPECT_EQ(found->second.section, symbol.value.section);
        EXPECT_EQ(found->second.local, symbol.hidden);
      }
      for (const auto& [name, ignored] : shown) {
        if (name != "_start" && !name.empty()) {
          EXPECT_TRUE(ours.contains(name)) << name << ": ld defines it, the evaluator does not";
        }
      }
    }
  }

  external_tools::TemporaryDirectory directory_;
};

// GNU ld refuses these too, with the same message (without a column) at the same line.
TEST_F(EvaluatorVsLd, RefusesWhatLdRefuses) {
  struct Row {
    const char* lines;
    const char* message;
    bool ld_names_the_line;  // ld's ASSERT message stands alone
  };
  const std::vector<Row> rows = {
      {"x = 1;\ny = x / (x - 1);", "/ by zero", true},
      {"x = 5 % 0;", "% by zero", true},
      {"x = 1 ? 2 : 1 / 0;", "/ by zero", true},
      {"x = 1 ? 2 : _start + 1 / 0;", "/ by zero", true},
      {"x = 0 && _start / (_start - _start);", "/ by zero", true},
      {"x = 1;\ny = x + nothing;", "undefined symbol `nothing' referenced in expression", true},
      {"x = 2;\nASSERT(x == 3, \"x must be three\");", "x must be three", false},
  };
  for (const auto& [lines, message, ld_names_the_line] : rows) {
    SCOPED_TRACE(lines);
    const std::string text =
        script_eval_cases::layout_script() + lines + "\nPROVIDE(needed = 1);\n";
    const auto script = qorm_elf::script::parse_script(text, "script.ld");
    ASSERT_TRUE(script.has_value()) << script.error().to_string();
    const auto evaluated =
        qorm_elf::script::evaluate_script(*script, script_eval_cases::environment());
    ASSERT_FALSE(evaluated.has_value());
    EXPECT_EQ(evaluated.error().message, message);
    external_tools::write_file(
        directory_.path() / "script.ld",
        {reinterpret_cast<const unsigned char*>(text.data()),  // NOLINT(*-reinterpret-cast)
         text.size()});
    const auto linked = run("cd '" + directory_.path().string() +
                            "' && as --32 start.s -o start.o && ld -m elf_i386 -static -nostdlib "
                            "-T script.ld start.o -o linked 2>&1");
    EXPECT_NE(linked.status, 0) << linked.output;
    EXPECT_NE(linked.output.find(message), std::string::npos) << linked.output;
    if (ld_names_the_line) {
      const std::string place = "script.ld:" + std::to_string(evaluated.error().location.line);
      EXPECT_NE(linked.output.find(place), std::string::npos) << linked.output;
    }
  }
}

TEST_F(EvaluatorVsLd, HandWrittenAssignmentsOverEveryOperatorAndBuiltin) {
  compare(script_eval_cases::hand_written());
}

TEST_F(EvaluatorVsLd, RandomAssignments) {
  for (std::uint64_t seed = 1; seed <= 20; ++seed) {
    SCOPED_TRACE(seed);
    auto lines = script_eval_cases::random_assignments(seed, 60);
    lines.emplace_back("PROVIDE(needed = 0x99);");
    compare(lines);
  }
}

}  // namespace
