#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "image_options.hpp"
#include "qorm_elf/error.hpp"
#include "qorm_elf/object.hpp"

namespace CLI {
class App;
}

// The subcommands of qorm-elf. Each binds its options to a struct when the command line is
// set up, and runs once parsing has succeeded; a run never prints a diagnostic itself but hands
// its failure back to main, which alone decides what reaches standard error and the exit status.
namespace qorm_elf::tool {

// Why a run stopped: one diagnostic line each, all about `file` (empty when none is concerned).
struct Failure {
  std::string file;
  std::vector<std::string> lines;
  bool usage = false;  // a Tool error, which exits with 2; every other refusal exits with 1
};

// One line, the error's plain text.
[[nodiscard]] Failure failure(std::string file, const ElfError& error);

// One line, the error's plain text after the entry it was found at, when there is one.
[[nodiscard]] Failure failure(std::string file, const std::optional<EntryPlace>& at,
                              const ElfError& error);

// `FILE: out of memory`, for an allocation that failed while `file` was read or used.
[[nodiscard]] Failure out_of_memory(std::string file);

// A usage error about `file` (a Tool error): exit status 2 and where help is.
[[nodiscard]] Failure usage_failure(std::string file, std::string text);

using Outcome = std::expected<void, Failure>;

// What `step` returns, or, when memory runs out on the way, `FILE: out of memory`.
template <typename Step>
[[nodiscard]] auto naming_memory_failure(const std::string& file, Step step) -> decltype(step()) {
  try {
    return step();
  } catch (const std::bad_alloc&) {
    return std::unexpected(out_of_memory(file));
  }
}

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
  // With -O, the object is linked alone in its own layout and written as `link` writes.
  ImageOptions image;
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
  std::vector<std::string> inputs;  // objects and archives, in link order
  std::uint32_t base = 0;
  std::string symbols;  // empty: no symbols file
  std::optional<std::uint16_t> machine;
  bool gc_sections = false;
  bool no_merge = false;  // SHF_MERGE sections copied whole
  std::string entry;
  std::vector<std::string> keep_symbols;
  std::vector<std::string> keep_sections;
  bool base_given = false;
  ImageOptions image;
  std::string map;         // empty: no map
  std::string time_trace;  // empty: nothing timed
  std::string output;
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

}  // namespace qorm_elf::tool
