#pragma once

// Plain-text renderings of an object description and of the loader's results, for showing
// what a failing case was made of.
#include <string>

#include "qorm_elf/object.hpp"
#include "support/elf_writer.hpp"

namespace describe {

[[nodiscard]] std::string object(const elf_writer::Object& object);
[[nodiscard]] std::string load_error(const qorm_elf::LoadError& error);

}  // namespace describe
