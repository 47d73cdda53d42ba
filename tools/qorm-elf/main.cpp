#include <CLI/CLI.hpp>
#include <exception>
#include <iostream>
#include <string>
#include <utility>

#include "command.hpp"
#include "printable.hpp"
#include "qorm_elf/qorm_elf.h"

namespace qorm_elf::tool {

Failure failure(std::string file, const ElfError& error) {
  return {.file = std::move(file),
          .lines = {message(error)},
          .usage = std::holds_alternative<Tool>(error)};
}

namespace {

constexpr int refused = 1;
constexpr int usage_error = 2;

// Each line on standard error as `qorm-elf: FILE: TEXT`, whatever bytes a name holds made
// printable so that each stays one line; a usage error adds where help is.
int report(const Failure& failure, const std::string& help_command) {
  const std::string prefix =
      "qorm-elf: " + (failure.file.empty() ? std::string() : printable(failure.file) + ": ");
  for (const std::string& line : failure.lines) std::cerr << prefix << printable(line) << '\n';
  if (!failure.usage) return refused;
  std::cerr << "qorm-elf: run '" << help_command << " --help' for usage\n";
  return usage_error;
}

int run(int argc, char** argv) {
  CLI::App app(
      "Loads a Zelkon relocatable object into a flat image, checks it, or lists the "
      "relocations of any ELF object.",
      "qorm-elf");
  app.set_version_flag("--version", std::string("qorm-elf ") + qorm_elf_version());
  app.require_subcommand(1);
  LoadCommand load;
  CheckCommand check;
  RelocationsCommand relocations;
  setup_load(app, load);
  setup_check(app, check);
  setup_relocations(app, relocations);

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    if (error.get_exit_code() == 0) return app.exit(error);  // --help or --version
    const auto chosen = app.get_subcommands();
    const std::string help_command =
        chosen.empty() ? "qorm-elf" : "qorm-elf " + chosen.front()->get_name();
    return report(failure({}, Tool{error.what()}), help_command);
  }

  Outcome outcome;
  if (app.got_subcommand("load")) outcome = run_load(load);
  if (app.got_subcommand("check")) outcome = run_check(check);
  if (app.got_subcommand("relocations")) outcome = run_relocations(relocations);
  return outcome ? 0 : report(outcome.error(), "qorm-elf");
}

}  // namespace
}  // namespace qorm_elf::tool

int main(int argc, char** argv) {
  // No expected failure gets here, each is a value; running out of memory would.
  try {
    return qorm_elf::tool::run(argc, argv);
  } catch (const std::exception& error) {
    std::cerr << "qorm-elf: " << error.what() << '\n';
    return 1;
  }
}
