#include <iostream>
#include <string>
#include <vector>

#include "command.hpp"
#include "driver.hpp"
#include "ld_options.hpp"
#include "printable.hpp"
#include "qorm_elf/qorm_elf.h"
#include "response_files.hpp"
#include "standard_output.hpp"

namespace qorm_elf::tool {
namespace {

// GNU ld exits with 1 for every failure, whatever refused the link.
constexpr int failed = 1;

int report(const std::string& program, const Failure& failure) {
  const std::string prefix =
      program + ": " + (failure.file.empty() ? std::string() : printable(failure.file) + ": ");
  for (const std::string& line : failure.lines) std::cerr << prefix << printable(line) << '\n';
  return failed;
}

// The first line is the one build systems read to tell a GNU-like linker.
[[nodiscard]] std::string information_text(const std::string& program, LdInformation information) {
  std::string version =
      std::string("qorm-elf ") + qorm_elf_version() + " (compatible with GNU ld)\n";
  switch (information) {
    case LdInformation::help: return ld_help(program);
    case LdInformation::version:
      return version + "Links Zelkon objects and archives, as GNU ld reads its command line.\n";
    case LdInformation::emulations: {
      std::string text = version + "  Supported emulations:\n";
      for (const std::string_view emulation : ld_emulations) {
        text += "   " + std::string(emulation) + '\n';
      }
      return text;
    }
    case LdInformation::short_version:
    case LdInformation::none: break;
  }
  return version;
}

}  // namespace

int run_ld(const std::string& program, const std::vector<std::string>& arguments) {
  const auto expanded = expand_response_files(arguments);
  if (!expanded) return report(program, expanded.error());
  auto parsed = parse_ld_arguments(*expanded);
  if (!parsed) return report(program, parsed.error());
  LdCommand& command = *parsed;
  for (const std::string& warning : command.warnings) {
    std::cerr << program << ": warning: " << printable(warning) << '\n';
  }
  LinkRequest& request = command.request;
  const bool nothing_to_link = request.inputs.empty() && request.scripts.empty();
  if (command.information != LdInformation::none) {
    StandardOutput out;
    out.buffer() = information_text(program, command.information);
    if (auto written = out.finish(); !written) return report(program, written.error());
    const bool stops =
        command.information == LdInformation::help || command.information == LdInformation::version;
    if (stops || nothing_to_link) return 0;
  }
  if (nothing_to_link) return report(program, Failure{.file = {}, .lines = {"no input files"}});

  request.program = program;
  request.gnu_dialect = true;
  request.default_output = "a.out";
  if (!request.image.format) request.image.format = ImageFormat::elf;
  // GNU ld collects unused sections only for an ELF output: --oformat binary keeps them all;
  // and it allocates no NOLOAD section there.
  if (request.image.format != ImageFormat::elf) {
    request.options.gc_sections = false;
    request.options.noload_unallocated = true;
  }
  request.options.problem_limit = default_max_errors;
  request.options.members_in_place = true;
  request.options.missing_entry_defaults = true;
  // GNU ld's --init and --fini name _init and _fini unless told otherwise, and --gc-sections
  // keeps the sections that define them.
  for (const char* const function : {"_init", "_fini"}) {
    request.options.keep_symbols.emplace_back(function);
  }
  const Outcome outcome = naming_memory_failure({}, [&] { return run_link_request(request); });
  return outcome ? 0 : report(program, outcome.error());
}

}  // namespace qorm_elf::tool
