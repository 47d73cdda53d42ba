#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <iostream>
#include <new>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "command.hpp"
#include "printable.hpp"
#include "qorm_elf/qorm_elf.h"
#include "response_files.hpp"

namespace qorm_elf::tool {

Failure failure(std::string file, const ElfError& error) {
  return {.file = std::move(file),
          .lines = {message(error)},
          .usage = std::holds_alternative<Tool>(error)};
}

Failure failure(std::string file, const std::optional<EntryPlace>& at, const ElfError& error) {
  Failure refused = failure(std::move(file), error);
  refused.lines = {message(at, error)};
  return refused;
}

Failure out_of_memory(std::string file) {
  return {.file = std::move(file), .lines = {"out of memory"}};
}

Failure usage_failure(std::string file, std::string text) {
  return failure(std::move(file), Tool{std::move(text)});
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
  // Options of a link that cannot go together are usage errors too, as they have always been.
  if (!failure.usage && failure.link_kind != LinkErrorKind::options) return refused;
  std::cerr << "qorm-elf: run '" << help_command << " --help' for usage\n";
  return usage_error;
}

// Help and the version are output like any other: one that cannot be written is an error,
// told by the errno of the failed write.
int flush_standard_output() {
  std::cout.flush();
  if (std::fflush(stdout) == 0 && std::cout.good()) return 0;
  const int code = errno != 0 ? errno : EIO;
  return report(failure("standard output", Io{std::error_code(code, std::system_category())}),
                "qorm-elf");
}

// The command line with the response files of `link` read: `qorm-elf link @FILE...`. No other
// command reads them, so that `load @name.o` keeps naming a file.
[[nodiscard]] std::expected<std::vector<std::string>, Failure> arguments_of(int argc, char** argv) {
  std::vector<std::string> given(argv, argv + argc);
  if (given.size() < 2 || given[1] != "link") return given;
  const std::vector<std::string> link_arguments(given.begin() + 2, given.end());
  auto expanded = expand_response_files(link_arguments);
  if (!expanded) return std::unexpected(std::move(expanded.error()));
  given.resize(2);
  given.insert(given.end(), expanded->begin(), expanded->end());
  return given;
}

// The `ld` dialect is chosen by the program's name (ld.qorm, or TARGET-ld.qorm as a cross
// toolchain names it) or by `qorm-elf ld`.
[[nodiscard]] bool named_as_ld(std::string_view path) {
  const std::string_view name = path.substr(path.rfind('/') + 1);
  return name == "ld.qorm" || name.ends_with("-ld.qorm");
}

int run(int argc, char** argv) {
  // Diagnostics start with the program as it was run, as GNU ld's do.
  if (argc > 0 && named_as_ld(argv[0])) {
    return run_ld(argv[0], std::vector<std::string>(argv + 1, argv + argc));
  }
  if (argc > 1 && std::string_view(argv[1]) == "ld") {
    return run_ld(argv[0], std::vector<std::string>(argv + 2, argv + argc));
  }
  CLI::App app(
      "Links Zelkon relocatable objects and archives, or loads one object, into a flat image, "
      "checks an object, or lists the relocations of any ELF object. 'qorm-elf ld ARG...' (or "
      "the program run as ld.qorm) links with GNU ld's command line.",
      "qorm-elf");
  app.set_version_flag("--version", std::string("qorm-elf ") + qorm_elf_version());
  app.require_subcommand(1);
  LoadCommand load;
  LinkCommand link;
  CheckCommand check;
  RelocationsCommand relocations;
  setup_load(app, load);
  setup_link(app, link);
  setup_check(app, check);
  setup_relocations(app, relocations);

  const auto help_command = [&app] {
    const auto chosen = app.get_subcommands();
    return chosen.empty() ? std::string("qorm-elf") : "qorm-elf " + chosen.front()->get_name();
  };
  const auto arguments = arguments_of(argc, argv);
  if (!arguments) return report(arguments.error(), "qorm-elf link");
  std::vector<const char*> pointers;
  for (const std::string& argument : *arguments) pointers.push_back(argument.c_str());
  try {
    app.parse(static_cast<int>(pointers.size()), pointers.data());
  } catch (const CLI::ParseError& error) {
    if (error.get_exit_code() == 0) {  // --help or --version
      errno = 0;                       // what a failed write sets, from here on
      app.exit(error);
      return flush_standard_output();
    }
    if (app.get_subcommands().empty() && argc > 1 && argv[1][0] != '-') {
      return report(
          usage_failure({}, std::string("'") + argv[1] +
                                "' is not a subcommand: load, link, ld, check or relocations"),
          help_command());
    }
    return report(failure({}, Tool{error.what()}), help_command());
  }

  Outcome outcome;
  if (app.got_subcommand("load")) {
    outcome = naming_memory_failure(load.inputs.object, [&] { return run_load(load); });
  }
  if (app.got_subcommand("link")) {
    outcome = naming_memory_failure({}, [&] { return run_link(link); });
  }
  if (app.got_subcommand("check")) {
    outcome = naming_memory_failure(check.inputs.object, [&] { return run_check(check); });
  }
  if (app.got_subcommand("relocations")) {
    outcome =
        naming_memory_failure(relocations.object, [&] { return run_relocations(relocations); });
  }
  return outcome ? 0 : report(outcome.error(), help_command());
}

}  // namespace
}  // namespace qorm_elf::tool

int main(int argc, char** argv) {
  // No expected failure gets here, each is a value; running out of memory would.
  try {
    return qorm_elf::tool::run(argc, argv);
  } catch (const std::bad_alloc&) {
    std::cerr << "qorm-elf: out of memory\n";
    return 1;
  } catch (const std::exception& error) {
    std::cerr << "qorm-elf: " << error.what() << '\n';
    return 1;
  }
}
