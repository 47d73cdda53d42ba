#pragma once

// What the evaluator's tests share: one layout given to GNU ld as a script and to the evaluator
// as a table, the object linked under it, and expressions over it, hand-written and random.
#include <cstdint>
#include <string>
#include <vector>

#include "qorm_elf/script_eval.hpp"

namespace script_eval_cases {

// The object: _start at the start of .text, which also refers to `needed` (for PROVIDE); a word
// in .data.
inline constexpr const char* object_source =
    ".text\n.globl _start\n_start: nop\n.long needed\n.data\n.long 1\n";

// MEMORY and SECTIONS placing .text at 0x2000 (loaded at 0x8000) and .data at 0x3000, which
// the top-level assignments after it see: `.` is at the end of .data.
[[nodiscard]] std::string layout_script();

// The same layout for the evaluator, with _start defined and `needed` referenced.
[[nodiscard]] qorm_elf::script::Environment environment();

// Expressions over every operator and builtin, one a line of the form `name = EXPR;`.
[[nodiscard]] std::vector<std::string> hand_written();

// `count` random assignments `rN = EXPR;`, the same for the same seed: constants of every size,
// the layout's builtins, earlier rN and the fN that a tail of constant assignments defines after
// them (forward references). Divisors are nonzero constants below 2^32, which GNU ld accepts.
[[nodiscard]] std::vector<std::string> random_assignments(std::uint64_t seed, std::size_t count);

}  // namespace script_eval_cases
