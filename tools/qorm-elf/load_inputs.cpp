/*
 * Reads the object and the symbols file for `load` and `check` and runs the library on them.
 * with_inputs holds both inputs while it calls one callback with the object's bytes and the
 * options: load() passes one that lays the object out, allocates memory and loads into it, check()
 * one that only checks. The object's bytes last no longer than that call, so a callback must not
 * return anything that refers to them.
 */
#include "load_inputs.hpp"

#include <CLI/CLI.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "image_options.hpp"
#include "input_file.hpp"
#include "json_io.hpp"
#include "paths.hpp"
#include "symbols_file.hpp"

namespace qorm_elf::tool {
namespace {

// A line for each problem kept, then how many more there were, followed by `how_to_see_more`.
[[nodiscard]] Failure load_failure(const std::string& object, const LoadError& error,
                                   std::string_view how_to_see_more) {
  // An error of the object as a whole is told alone, with its place; the list of problems is used
  // only when there is none.
  if (error.object) return failure(object, error.at, *error.object);
  Failure refused{.file = object, .lines = {}};
  for (const Problem& problem : error.problems) refused.lines.push_back(message(problem));
  // With three problems kept and two omitted, the failure has four lines, the last of them the
  // count and the caller's hint.
  if (error.omitted != 0) {
    refused.lines.push_back(omitted_problems(error.omitted) + std::string(how_to_see_more));
  }
  return refused;
}

}  // namespace

void add_load_inputs(CLI::App& app, LoadInputs& inputs, bool* base_given) {
  app.add_option("OBJECT", inputs.object, "The relocatable object to load")
      ->required()
      ->check(file_name());
  add_placement_options(app, inputs.base, inputs.symbols, inputs.machine, base_given);
}

namespace {

// Reads the object and the symbols file, and hands the object's bytes and the options of a load
// to `use`, which gives what the caller gets.
template <typename Use>
[[nodiscard]] auto with_inputs(const LoadInputs& inputs, std::size_t problem_limit, Use use)
    -> decltype(use(std::span<const std::uint8_t>{}, LoadOptions{})) {
  // The return type is that of `use`, so the early returns must suit each callback: a Failure
  // wrapped in std::unexpected converts to the result of both load() and check().
  const auto object = InputFile::read(inputs.object, object_read_limit);
  if (!object) return std::unexpected(object.error());
  auto symbols = read_symbols_file(inputs.symbols);
  if (!symbols) return std::unexpected(std::move(symbols.error()));

  const LoadOptions options{
      .machine = inputs.machine,
      .resolve = resolver_of(*symbols),
      .problem_limit = problem_limit,
  };
  // Called while `object` and `symbols` are still in scope, since the bytes are a view of the
  // former.
  return use(object->bytes(), options);
}

// The object loaded into memory of the tool's own.
[[nodiscard]] std::expected<Loaded, Failure> load_into(std::span<const std::uint8_t> object,
                                                       const LoadInputs& inputs,
                                                       const LoadOptions& options) {
  // The layout comes first because it gives the size to allocate. The load must then get the same
  // base and options, or the image might not fit that size.
  const auto layout = layout_object(object, inputs.base, options);
  if (!layout) return std::unexpected(failure(inputs.object, layout.error()));
  ImageMemory memory(layout->size);
  auto image = load_object(object, inputs.base, memory.bytes(), options);
  if (!image) {
    return std::unexpected(load_failure(inputs.object, image.error(), " (check --max-errors)"));
  }
  // The image refers to the memory, so this relies on moving an ImageMemory leaving its bytes at
  // the same address.
  return Loaded{.memory = std::move(memory), .image = std::move(*image)};
}

}  // namespace

std::expected<Loaded, Failure> load(const LoadInputs& inputs, std::size_t problem_limit,
                                    TimeTrace& trace) {
  // Taken before with_inputs reads anything; the callback runs once both files are read and so
  // closes the "read inputs" span. If a read fails, the callback is not called and no span is
  // recorded.
  const auto start = TimeTrace::Clock::now();
  const auto load_into_memory = [&](std::span<const std::uint8_t> object,
                                    const LoadOptions& options) -> std::expected<Loaded, Failure> {
    if (trace.enabled()) trace.record("read inputs", start, TimeTrace::Clock::now());
    return trace.time("load object", [&] { return load_into(object, inputs, options); });
  };
  return with_inputs(inputs, problem_limit, load_into_memory);
}

std::expected<void, Failure> check(const LoadInputs& inputs, std::size_t problem_limit) {
  const auto check_without_image = [&inputs](
                                       std::span<const std::uint8_t> object,
                                       const LoadOptions& options) -> std::expected<void, Failure> {
    // Takes the same base and options as a load but no memory, so there is no layout step for a
    // size. Its errors have the same form as those of a load, and load_failure words both.
    const auto checked = check_object(object, inputs.base, options);
    if (!checked)
      return std::unexpected(load_failure(inputs.object, checked.error(), " (--max-errors)"));
    return {};
  };
  return with_inputs(inputs, problem_limit, check_without_image);
}

}  // namespace qorm_elf::tool
