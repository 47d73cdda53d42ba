/*
 * Registers the check subcommand, binding its options to the caller's struct, and runs it by
 * handing the parsed values on.
 */
#include <CLI/CLI.hpp>
#include <cstddef>
#include <limits>
#include <string>

#include "command.hpp"
#include "load_inputs.hpp"
#include "numbers.hpp"

namespace qorm_elf::tool {

void setup_check(CLI::App& app, CheckCommand& command) {
  CLI::App* check =
      app.add_subcommand("check", "Load an object without writing anything; report every problem");
  add_load_inputs(*check, command.inputs);
  check->add_option("--max-errors", command.max_errors, "The most problems reported")
      ->type_name("N")
      ->transform(number_up_to(std::numeric_limits<std::size_t>::max()))
      ->check(CLI::Validator(
          [](const std::string& decimal) {
            // Validators added with transform run before those added with check, so this test sees
            // the text after number_up_to has handled it and need not deal with the user's own
            // spelling.
            return decimal == "0" ? std::string("0 shows no problem; give at least 1")
                                  : std::string();
          },
          ""))
      ->capture_default_str();
}

Outcome run_check(const CheckCommand& command) { return check(command.inputs, command.max_errors); }

}  // namespace qorm_elf::tool
