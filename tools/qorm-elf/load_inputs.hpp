#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>

#include "command.hpp"
#include "qorm_elf/image_memory.hpp"
#include "qorm_elf/object.hpp"
#include "time_trace.hpp"

// What `load` and `check` share: their inputs' options, and reading those inputs.
namespace qorm_elf::tool {

// OBJECT, --base, --symbols and --machine; --base is optional when `base_given` is asked for.
void add_load_inputs(CLI::App& app, LoadInputs& inputs, bool* base_given = nullptr);

// A loaded image in memory of the tool's own; `image` refers to `memory`.
struct Loaded {
  ImageMemory memory;
  LoadedImage image;
};

// Reads the object and the symbols file and loads the object, timing "read inputs" and "load
// object" in `trace`. A refusal names the file it concerns, with a line for each of at most
// `problem_limit` problems of a refused load.
[[nodiscard]] std::expected<Loaded, Failure> load(const LoadInputs& inputs,
                                                  std::size_t problem_limit, TimeTrace& trace);

// Reads the object and the symbols file and checks the object as load() would, without memory
// for the image.
[[nodiscard]] std::expected<void, Failure> check(const LoadInputs& inputs,
                                                 std::size_t problem_limit);

}  // namespace qorm_elf::tool
