#pragma once

#include <cstddef>
#include <expected>

#include "command.hpp"
#include "qorm_elf/object.hpp"

// What `load` and `check` share: their inputs' options, and the load itself.
namespace qorm_elf::tool {

// OBJECT, --base, --symbols and --machine.
void add_load_inputs(CLI::App& app, LoadInputs& inputs);

// Reads the object and the symbols file and loads the object. A refusal names the file it
// concerns, with a line for each of at most `problem_limit` problems of a refused load.
[[nodiscard]] std::expected<LoadedImage, Failure> load(const LoadInputs& inputs,
                                                       std::size_t problem_limit);

}  // namespace qorm_elf::tool
