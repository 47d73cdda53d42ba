#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "driver.hpp"
#include "failure.hpp"
#include "image_options.hpp"
#include "qorm_elf/link.hpp"
#include "qorm_elf/object.hpp"

namespace CLI {
class App;
}

// The subcommands of qorm-elf. Each binds its options to a struct when the command line is
// set up, and runs once parsing has succeeded; a run never prints a diagnostic itself but hands
// its failure back to main, which alone decides what reaches standard error and the exit status.
namespace qorm_elf::tool {

// What `load` and `check` share: the object, where it goes and what resolves its symbols.
struct LoadInputs {
  std::string object;
  std::uint32_t base = 0;
  std::string symbols;  // empty: no symbols file
  std::optional<std::uint16_t> machine;
};

struct LoadCommand {
  LoadInputs inputs;
  bool base_given = false;
  // With -O, the object is linked alone in its own layout (in these regions) and written as
  // `link` writes.
  ImageOptions image;
  LinkOptions layout;
  std::string map;         // empty: no map
  std::string time_trace;  // empty: nothing timed
  std::string output;
};

// How many problems of a refused load are shown, unless `check --max-errors` says otherwise.
constexpr std::size_t default_max_errors = 20;

struct CheckCommand {
  LoadInputs inputs;
  std::size_t max_errors = default_max_errors;
};

// What `link` reads and writes. --keep and --keep-section are roots of --gc-sections and need it;
// --entry is one too, and without it only needs a definition. --base or --region, never both.
struct LinkCommand {
  std::vector<std::string> inputs;              // INPUT, in order
  std::vector<std::string> symbol_definitions;  // --defsym SYMBOL=EXPRESSION, in order
  std::vector<std::string> whole_archives;      // --whole-archive: INPUTs included whole
  std::vector<std::string> section_starts;      // --section-start NAME=ADDRESS, in order
  std::optional<std::string> build_id;          // --build-id's STYLE, sha1 when not given
  LinkRequest request;
  bool base_given = false;
};

struct RelocationsCommand {
  std::string object;
  bool json = false;
};

void setup_load(CLI::App& app, LoadCommand& command);
void setup_link(CLI::App& app, LinkCommand& command);
void setup_check(CLI::App& app, CheckCommand& command);
void setup_relocations(CLI::App& app, RelocationsCommand& command);

[[nodiscard]] Outcome run_load(const LoadCommand& command);
[[nodiscard]] Outcome run_link(const LinkCommand& command);
[[nodiscard]] Outcome run_check(const CheckCommand& command);
[[nodiscard]] Outcome run_relocations(const RelocationsCommand& command);

// The `ld` dialect (`qorm-elf ld ARG...`, or the program run as ld.qorm): GNU ld's command line
// after the program's name, its diagnostics each `PROGRAM: TEXT` on standard error, and GNU ld's
// exit status: 0, or 1 for every failure.
[[nodiscard]] int run_ld(const std::string& program, const std::vector<std::string>& arguments);

}  // namespace qorm_elf::tool
