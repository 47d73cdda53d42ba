#include "image_options.hpp"

#include <CLI/CLI.hpp>
#include <limits>

#include "numbers.hpp"
#include "paths.hpp"

namespace qorm_elf::tool {

void add_placement_options(CLI::App& app, std::uint32_t& base, std::string& symbols,
                           std::optional<std::uint16_t>& machine) {
  app.add_option("--base", base, "The image's base address")
      ->required()
      ->type_name("ADDR")
      ->transform(number_up_to(std::numeric_limits<std::uint32_t>::max()));
  app.add_option("--symbols", symbols,
                 R"(JSON object giving undefined symbols their addresses: {"name": "0x1000"})")
      ->type_name("FILE")
      ->check(file_name());
  app.add_option_function<std::uint16_t>(
         "--machine", [&machine](std::uint16_t number) { machine = number; },
         "Refuse an object whose ELF e_machine differs")
      ->type_name("N")
      ->transform(number_up_to(std::numeric_limits<std::uint16_t>::max()));
}

void add_output_options(CLI::App& app, std::string& map, std::string& output) {
  app.add_option("--map", map, "Also write a JSON map of sections and symbols")
      ->type_name("FILE")
      ->check(file_name());
  app.add_option("-o,--output", output, "The image file")
      ->required()
      ->type_name("IMAGE")
      ->check(file_name());
}

}  // namespace qorm_elf::tool
