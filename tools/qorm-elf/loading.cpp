/*
 * Declares the options that name an object, its base, symbols and machine, and loads the object
 * they describe. load() reads the object and then the symbols file, and gives load_object a
 * resolver that looks undefined names up in those symbols. A failure at any step comes back as a
 * Failure naming the file concerned.
 */
#include "loading.hpp"

#include <CLI/CLI.hpp>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>
#include <utility>

#include "input_file.hpp"
#include "json_io.hpp"
#include "numbers.hpp"

namespace qorm_elf::tool {
namespace {

[[nodiscard]] std::expected<SymbolAddresses, Failure> read_symbols_file(const std::string& path) {
  // Without a symbols file the map is empty, so the resolver in load() finds no address for any
  // name.
  if (path.empty()) return SymbolAddresses{};
  const auto file = InputFile::read(path);
  if (!file) return std::unexpected(failure(path, file.error()));
  const std::span<const std::uint8_t> bytes = file->bytes();
  auto symbols = read_symbols({reinterpret_cast<const char*>(bytes.data()), bytes.size()});
  if (!symbols) return std::unexpected(failure(path, symbols.error()));
  return std::move(*symbols);
}

// An error about the object as a whole is reported alone; otherwise there is one line per problem.
[[nodiscard]] Failure load_failure(const std::string& object, const LoadError& error) {
  if (error.object) return failure(object, *error.object);
  Failure refused{.file = object, .lines = {}};
  for (const Problem& problem : error.problems) refused.lines.push_back(message(problem));
  return refused;
}

}  // namespace

void add_load_inputs(CLI::App& app, LoadInputs& inputs) {
  app.add_option("OBJECT", inputs.object, "The relocatable object to load")->required();
  // The transform rewrites the text in decimal before CLI11 converts it, so `0x1000` arrives as
  // `4096`. The limit keeps the base within 32 bits.
  app.add_option("--base", inputs.base, "The image's base address")
      ->required()
      ->type_name("ADDR")
      ->transform(number_up_to(std::numeric_limits<std::uint32_t>::max()));
  app.add_option("--symbols", inputs.symbols,
                 R"(JSON object giving undefined symbols their addresses: {"name": "0x1000"})")
      ->type_name("FILE");
  // The function runs only when the option is given, so `inputs.machine` otherwise keeps its
  // initial value.
  app.add_option_function<std::uint16_t>(
         "--machine", [&inputs](std::uint16_t machine) { inputs.machine = machine; },
         "Refuse an object whose ELF e_machine differs")
      ->type_name("N")
      ->transform(number_up_to(std::numeric_limits<std::uint16_t>::max()));
}

std::expected<LoadedImage, Failure> load(const LoadInputs& inputs, std::size_t problem_limit) {
  const auto object = InputFile::read(inputs.object);
  if (!object) return std::unexpected(failure(inputs.object, object.error()));
  auto symbols = read_symbols_file(inputs.symbols);
  if (!symbols) return std::unexpected(std::move(symbols.error()));

  // The resolver holds a reference to the local `symbols`, so it must not be called after load()
  // returns.
  const LoadOptions options{
      .machine = inputs.machine,
      .resolve = [&symbols](std::string_view name) -> std::optional<std::uint64_t> {
        const auto found = symbols->find(name);
        if (found == symbols->end()) return std::nullopt;
        return found->second;
      },
      .problem_limit = problem_limit,
  };
  auto image = load_object(object->bytes(), inputs.base, options);
  if (!image) return std::unexpected(load_failure(inputs.object, image.error()));
  return std::move(*image);
}

}  // namespace qorm_elf::tool
