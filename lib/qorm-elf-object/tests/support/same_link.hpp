#pragma once

// A link held against itself at other thread counts: what one link gives that another does not.
#include <expected>
#include <span>
#include <string>

#include "qorm_elf/link.hpp"

namespace same_link {

// Empty when the two results are the same in every part a caller can read: success or refusal,
// every byte of the image and of the debug sections, the entry, the inputs, the sections, the
// symbols, the locals, the members extracted, the sections dropped and skipped, the regions, the
// warnings and the refusal's message; else the first part that differs.
[[nodiscard]] std::string difference(
    const std::expected<qorm_elf::LinkedImage, qorm_elf::LinkError>& one,
    const std::expected<qorm_elf::LinkedImage, qorm_elf::LinkError>& other);

// The inputs linked on 1 thread and then on each count of `threads`: empty when every link gives
// what the first gives, else `threads N: ` and the first difference.
[[nodiscard]] std::string across_threads(std::span<const qorm_elf::LinkInput> inputs,
                                         std::uint32_t image_base, qorm_elf::LinkOptions options,
                                         std::span<const std::size_t> threads);

}  // namespace same_link
