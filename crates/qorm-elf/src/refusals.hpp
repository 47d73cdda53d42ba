#pragma once

#include <cstdint>

#include "qorm_elf/error.hpp"

// Every refusal the image access and the applier can give. They are cold: the message is
// the only allocation the module makes, and only on the way out.
namespace qorm_elf::refusals {

[[nodiscard, gnu::cold]] ElfError outside_section();
[[nodiscard, gnu::cold]] ElfError unrepresentable(std::uint32_t relocation, std::uint64_t reported);
[[nodiscard, gnu::cold]] ElfError unknown_relocation(std::uint32_t relocation);

}  // namespace qorm_elf::refusals
