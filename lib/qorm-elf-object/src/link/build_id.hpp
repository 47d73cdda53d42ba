#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "qorm_elf/link.hpp"

// The build ID note as an input of the link: a relocatable object of one section, which the
// layout places as it places any other allocated note.
namespace qorm_elf::linking {

inline constexpr std::size_t note_header_size = 16;  // namesz, descsz, type and "GNU\0"

// The descriptor's size in bytes for a style other than none.
[[nodiscard]] std::size_t build_id_size(const BuildId& build_id);

// An ET_REL object of `machine` and class holding `.note.gnu.build-id` (SHT_NOTE and SHF_ALLOC,
// which gc_sections keeps as it keeps every note; aligned to 4), its descriptor the given bytes,
// 16 random ones, or zeros for a sum worked out when the file is written.
[[nodiscard]] std::vector<std::uint8_t> build_id_object(bool is64, std::uint16_t machine,
                                                        const BuildId& build_id);

}  // namespace qorm_elf::linking
