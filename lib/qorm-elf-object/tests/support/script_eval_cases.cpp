/*
 * Produces assignments for a linker script, and one small layout in two forms: script text for GNU
 * ld and a table of callbacks for the evaluator. Addresses and names are written out separately in
 * layout_script(), environment() and the generator's list of builtins, so a change to one has to
 * be carried to the others. The random expressions are built recursively from a seeded engine and
 * may refer to earlier lines or to constants defined after them.
 */
#include "support/script_eval_cases.hpp"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <random>
#include <string_view>

#include "support/random_draw.hpp"

namespace script_eval_cases {
namespace {

using qorm_elf::script::SectionFacts;
using qorm_elf::script::Value;

// Both leaf() and the tail of random_assignments() go by this count, so an fN that is drawn also
// gets a definition. The builtin DEFINED(f0) needs it to be at least 1.
constexpr std::size_t forward_symbols = 4;

// Pieces put together in order: the operands are drawn left to right, as the text reads.
std::string join(std::initializer_list<std::string> pieces) {
  std::string out;
  for (const std::string& piece : pieces) out.append(piece);
  return out;
}

// Digits come out lowest first and are then reversed: 26 gives `a`, then `1`, and so `0x1a`.
// Testing after the first digit makes 0 come out as `0x0` and not as a bare prefix.
std::string hex(std::uint64_t value) {
  constexpr std::string_view digits = "0123456789abcdef";
  std::string out;
  do {
    out.push_back(digits[value & 0xfU]);
    value >>= 4U;
  } while (value != 0);
  std::ranges::reverse(out);
  return join({"0x", out});
}

class Generator {
 public:
  Generator(std::uint64_t seed, std::size_t index) : engine_(seed), draw_(engine_), index_(index) {}

  void set_index(std::size_t index) { index_ = index; }

  // Each operand is drawn with `depth` lowered by one, so at 0 only leaves remain and the
  // recursion ends. Operators put parentheses around themselves, so the grouping does not hang on
  // precedence. The elements of a braced list are evaluated left to right; for plain function
  // arguments the order would be left to the compiler.
  std::string expression(int depth) {
    if (depth == 0 || draw_.chance(0.25)) return leaf();
    const auto sub = [&] { return expression(depth - 1); };
    switch (draw_.below(8)) {
      case 0: return join({"(", draw_.pick(unary_operators), sub(), ")"});
      // The divisor is a literal from 1 upwards and not another sub(), because a drawn expression
      // could evaluate to 0.
      case 1:
        return join({"(", sub(), draw_.chance(0.5) ? " / " : " % ",
                     hex(draw_.between(1, 0xffffffff)), ")"});
      case 2: return join({"(", sub(), " ? ", sub(), " : ", sub(), ")"});
      case 3: return join({draw_.pick(unary_functions), "(", sub(), ")"});
      case 4: return join({draw_.pick(binary_functions), "(", sub(), ", ", sub(), ")"});
      default: return join({"(", sub(), " ", draw_.pick(binary_operators), " ", sub(), ")"});
    }
  }

 private:
  std::string leaf() {
    switch (draw_.below(4)) {
      case 0: return draw_.pick(builtins);
      case 1:
        // Line r3 may name r0, r1 or r2, but not itself or a later r. For r0 there is nothing
        // earlier to draw from, so an fN is taken instead.
        if (index_ > 0 && draw_.chance(0.5))
          return join({"r", std::to_string(draw_.below(index_))});
        return join({"f", std::to_string(draw_.below(forward_symbols))});
      case 2: return std::to_string(draw_.below(64));
      // Takes an edge or a direct neighbour: 0x100000000 yields 0xffffffff, itself or 0x100000001.
      // The smallest edge is 1, so the lowest result is 0 and nothing wraps.
      default: return hex(draw_.pick(edges) + draw_.below(3) - 1);
    }
  }

  static constexpr std::array<const char*, 4> unary_operators{"-", "~", "!", "+"};
  // `/` and `%` are absent because expression() draws them apart, with a nonzero divisor. `+`
  // fills two of the 16 places.
  static constexpr std::array<const char*, 16> binary_operators{
      "*", "+", "-", "<<", ">>", "<", "<=", ">", ">=", "==", "!=", "&", "|", "&&", "||", "+"};
  static constexpr std::array<const char*, 6> unary_functions{"ABSOLUTE", "LOG2CEIL", "ALIGN",
                                                              "NEXT",     "BLOCK",    "ABSOLUTE"};
  static constexpr std::array<const char*, 3> binary_functions{"MAX", "MIN", "ALIGN"};
  static constexpr std::array<std::uint64_t, 6> edges{
      1, 0x2000, 0x7fffffff, 0x100000000, 0x8000000000000000, 0xfffffffffffff000};
  static constexpr std::array<const char*, 14> builtins{"_start",
                                                        "ADDR(.text)",
                                                        "ADDR(.data)",
                                                        "SIZEOF(.data)",
                                                        "LOADADDR(.text)",
                                                        "ALIGNOF(.data)",
                                                        "ORIGIN(rom)",
                                                        "LENGTH(ram)",
                                                        ".",
                                                        "DEFINED(_start)",
                                                        "DEFINED(f0)",
                                                        "CONSTANT(MAXPAGESIZE)",
                                                        "SEGMENT_START(\"text\", 0x400)",
                                                        "ORIGIN(ram)"};

  // Must stay ahead of draw_: members are initialised in declaration order, and draw_ is built
  // from the engine.
  std::mt19937_64 engine_;
  random_draw::Draw draw_;
  std::size_t index_;
};

}  // namespace

std::string layout_script() {
  return "MEMORY {\n"
         "  rom (rx) : ORIGIN = 0x1000, LENGTH = 0x10000\n"
         "  ram (rw!x) : ORIGIN = ORIGIN(rom) + LENGTH(rom), LENGTH = 4K\n"
         "}\n"
         "SECTIONS {\n"
         "  .text 0x2000 : AT(0x8000) { *(.text) } > rom\n"
         "  .data 0x3000 : AT(0x3000) ALIGN(16) { *(.data) } > rom\n"
         "}\n";
}

qorm_elf::script::Environment environment() {
  qorm_elf::script::Environment environment;
  environment.section = [](std::string_view name) -> std::optional<SectionFacts> {
    // The object's .text holds a one-byte `nop` and a four-byte word, hence size 5; .data is a
    // single word.
    if (name == ".text")
      return SectionFacts{.address = 0x2000, .load_address = 0x8000, .size = 5, .alignment = 1};
    if (name == ".data")
      return SectionFacts{.address = 0x3000, .load_address = 0x3000, .size = 4, .alignment = 16};
    return std::nullopt;
  };
  environment.symbol = [](std::string_view name) -> std::optional<qorm_elf::script::InputSymbol> {
    if (name == "_start")
      return qorm_elf::script::InputSymbol{.value = Value{.offset = 0, .section = ".text"}};
    // An InputSymbol without a value marks a name that is referenced but not defined, whereas
    // nullopt means the object does not mention it. `PROVIDE(needed = 0x99)` exercises the first
    // case.
    if (name == "needed") return qorm_elf::script::InputSymbol{};
    return std::nullopt;
  };
  // Address 0x3004: .data starts at 0x3000 and is 4 bytes long.
  environment.dot = Value{.offset = 4, .section = ".data"};
  return environment;
}

std::vector<std::string> hand_written() {
  // The order of the lines matters. h_x runs through 5, 8, 7, 42, 10, 40, 20, 20 and 0x114, the
  // value the closing ASSERT expects. DEFINED(h_late) is asked once before and once after h_late
  // is assigned. h_used is provided before its use, h_used2 after it, and h_unused is read by no
  // line.
  return {
      // Arithmetic wraps at 64 bits; `/` and `%` are signed; shifts count modulo 64.
      "h_mul = 0x100000001 * 0xffffffff;",
      "h_add = 0xffffffffffffffff + 2;",
      "h_sub = 1 - 2;",
      "h_div = 0xffffffffffffffff / 2;",
      "h_div2 = 0x8000000000000000 / 3;",
      "h_mod = -7 % 3;",
      "h_mod2 = 7 % -3;",
      "h_shl = 1 << 63;",
      "h_shl64 = 1 << 64;",
      "h_shl65 = 3 << 65;",
      "h_shr = 0x8000000000000000 >> 63;",
      "h_shr65 = 0x8000000000000000 >> 65;",
      // Comparisons are unsigned.
      "h_lt = 0x8000000000000000 < 1;",
      "h_le = 5 <= 5;",
      "h_gt = -1 > 1;",
      "h_ge = 4 >= 5;",
      "h_eq = -1 == 0xffffffffffffffff;",
      "h_ne = 1 != 1;",
      "h_and = 0xff00 & 0x0ff0;",
      "h_or = 0xff00 | 0x0ff0;",
      "h_land = 2 && 3;",
      "h_lor = 0 || 0;",
      "h_neg = -5;",
      "h_not = ~0;",
      "h_lnot = !7;",
      "h_plus = +3;",
      "h_cond = 0 ? 1 : 2;",
      // Relative and absolute values.
      "h_start = _start;",
      "h_start1 = _start + 1;",
      "h_diff = _start - _start;",
      "h_sum = _start + _start;",
      "h_twice = _start * 2;",
      "h_negrel = -_start;",
      "h_notrel = ~_start;",
      "h_lnotrel = !_start;",
      "h_condrel = 1 ? _start : 0;",
      "h_dot = .;",
      "h_dot1 = . + 1;",
      "h_abs = ABSOLUTE(_start);",
      "h_absdot = ABSOLUTE(.);",
      // Builtins.
      "h_addr = ADDR(.text);",
      "h_addrdata = ADDR(.data) + 3;",
      "h_load = LOADADDR(.text);",
      "h_size = SIZEOF(.text);",
      "h_alignof = ALIGNOF(.data);",
      "h_origin = ORIGIN(rom);",
      "h_originram = ORIGIN(ram);",
      "h_length = LENGTH(ram);",
      "h_align = ALIGN(0x100);",
      "h_align2 = ALIGN(0x11, 6);",
      "h_align0 = ALIGN(0x11, 0);",
      "h_alignrel = ALIGN(_start, 8);",
      "h_block = BLOCK(0x40);",
      "h_next = NEXT(0x40);",
      "h_max = MAX(_start, 3);",
      "h_min = MIN(5, 3);",
      "h_maxrel = MAX(_start, ADDR(.text));",
      "h_log0 = LOG2CEIL(0);",
      "h_log1 = LOG2CEIL(1);",
      "h_log5 = LOG2CEIL(5);",
      "h_logtop = LOG2CEIL(0x8000000000000001);",
      "h_segment = SEGMENT_START(\"text\", 0x400);",
      "h_maxpage = CONSTANT(MAXPAGESIZE);",
      "h_commonpage = CONSTANT(COMMONPAGESIZE);",
      "h_defined = DEFINED(_start);",
      "h_undefined = DEFINED(nothing);",
      "h_defined_later = DEFINED(h_late);",
      "h_late = 1;",
      "h_defined_after = DEFINED(h_late);",
      // Compound assignments, forward references and PROVIDE.
      "h_x = 5;",
      "h_x += 3;",
      "h_x -= 1;",
      "h_x *= 6;",
      "h_x /= 4;",
      "h_x <<= 2;",
      "h_x >>= 1;",
      "h_x &= 0xfe;",
      "h_x |= 0x100;",
      "h_forward = h_later + 1;",
      "h_later = 4;",
      "h_chain = h_chain1;",
      "h_chain1 = h_chain2 * 2;",
      "h_chain2 = h_chain3 + 1;",
      "h_chain3 = ADDR(.data);",
      "PROVIDE(h_unused = 5);",
      "PROVIDE(h_used = 6);",
      "h_use = h_used;",
      "h_use2 = h_used2;",
      "PROVIDE(h_used2 = 7);",
      "PROVIDE(needed = 0x99);",
      "PROVIDE_HIDDEN(h_phidden = 8);",
      "h_usehidden = h_phidden;",
      "HIDDEN(h_hidden = 9);",
      "PROVIDE(h_plain = 1);",
      "h_plain = 2;",
      "ASSERT(h_x == 0x114, \"compound assignments\");",
  };
}

// One generator serves all the lines, so a line depends on the draws before it but not on `count`:
// raising `count` adds r lines without altering the earlier ones.
std::vector<std::string> random_assignments(std::uint64_t seed, std::size_t count) {
  Generator generator(seed, 0);
  std::vector<std::string> out;
  for (std::size_t index = 0; index < count; ++index) {
    generator.set_index(index);
    out.push_back(join({"r", std::to_string(index), " = ", generator.expression(4), ";"}));
  }
  // These follow the r lines so that any fN used there is a forward reference: f0 to f3 become
  // 0x1111, 0x2222, 0x3333 and 0x4444.
  for (std::size_t index = 0; index < forward_symbols; ++index) {
    out.push_back(join({"f", std::to_string(index), " = ", hex((index + 1) * 0x1111), ";"}));
  }
  return out;
}

}  // namespace script_eval_cases
