/*
 * Supplies linker scripts as test data, some to be read and some to be refused with a given
 * message, and runs one of them through the parser. A case carries its script text together with
 * the files its INCLUDE commands name, so parse() answers those commands from memory. The script's
 * name goes to the parser as well, because the refusal messages begin with the name of the file at
 * fault, a line and a column. Renaming a refused script or shifting characters in its text can
 * therefore mean changing its message too.
 */
#include "support/script_cases.hpp"

#include <string>

namespace script_cases {

// Builds the table on the first call and returns a reference to that same object from then on, so
// callers may keep the reference or a pointer to an entry. The initialisation of a function-local
// static is thread-safe. Names and texts are string views onto literals, which outlive the table;
// a view onto a temporary string would dangle.
const std::vector<Accepted>& accepted() {
  // In nordic_like.ld INCLUDE stands at four levels: at the top, within MEMORY by way of
  // nrf_memory.ld, within an output section and within SECTIONS. Its files form one flat list,
  // nested ones included, since the lookup goes by name alone. expressions.ld spells numbers in
  // several bases: `$20` is 32, `077` is 63, `101b` is 5, `1fh` is 31 and `17o` is 15. Its
  // 18446744073709551615 is 2^64 - 1, the largest value that fits; the refused too_large.ld is one
  // above it.
  static const std::vector<Accepted> cases{
      {"stm32_like.ld",
       R"(/* A flash and RAM part: 512K of flash, 128K of RAM. */
ENTRY(Reset_Handler)

_estack = ORIGIN(RAM) + LENGTH(RAM);
_Min_Heap_Size = 0x200;
_Min_Stack_Size = 0x400;

MEMORY
{
  RAM (xrw)   : ORIGIN = 0x20000000, LENGTH = 128K
  FLASH (rx)  : ORIGIN = 0x8000000, LENGTH = 512K
}

SECTIONS
{
  .isr_vector :
  {
    . = ALIGN(4);
    KEEP(*(.isr_vector))
    . = ALIGN(4);
  } >FLASH

  .text :
  {
    *(.text)
    *(.text*)
    KEEP (*(.init))
    _etext = .;
  } >FLASH

  .rodata : { *(.rodata) *(.rodata*) } >FLASH
  .ARM.extab : { *(.ARM.extab* .gnu.linkonce.armextab.*) } >FLASH
  .ARM : {
    __exidx_start = .;
    *(.ARM.exidx*)
    __exidx_end = .;
  } >FLASH

  .init_array :
  {
    PROVIDE_HIDDEN (__init_array_start = .);
    KEEP (*(SORT(.init_array.*)))
    PROVIDE_HIDDEN (__init_array_end = .);
  } >FLASH

  _sidata = LOADADDR(.data);

  .data :
  {
    _sdata = .;
    *(.data*)
    _edata = .;
  } >RAM AT> FLASH

  .bss :
  {
    __bss_start__ = .;
    *(.bss*)
    *(COMMON)
    __bss_end__ = .;
  } >RAM

  ._user_heap_stack :
  {
    . = ALIGN(8);
    PROVIDE ( end = . );
    . = . + _Min_Heap_Size;
    . = . + _Min_Stack_Size;
    . = ALIGN(8);
  } >RAM

  /DISCARD/ :
  {
    libc.a ( * )
    libgcc.a ( * )
  }
}
)",
       {}},
      {"nordic_like.ld",
       R"(SEARCH_DIR(.)
INCLUDE "nrf_memory.ld"
REGION_ALIAS("REGION_TEXT", FLASH);
REGION_ALIAS("REGION_DATA", RAM);

SECTIONS
{
  .text : { KEEP(*(.isr_vector)) INCLUDE nrf_text.ld } > REGION_TEXT
  .data : AT (ADDR(.text) + SIZEOF(.text)) { *(.data*) } > REGION_DATA
  INCLUDE nrf_sizes.ld
  ASSERT(__data_size <= LENGTH(RAM), "data does not fit in RAM")
}
)",
       {{"nrf_memory.ld", R"(MEMORY
{
  FLASH (rx) : ORIGIN = 0x0, LENGTH = 0x100000
  INCLUDE nrf_ram.ld
}
)"},
        {"nrf_ram.ld", "  RAM (rwx) : org = 0x20000000, len = 256K\n"},
        {"nrf_text.ld", "*(.text*)\n"},
        {"nrf_sizes.ld", "__data_size = SIZEOF(.data);\n"}}},
      {"commands.ld",
       R"(OUTPUT_FORMAT("elf32-i386", "elf32-i386", "elf32-i386")
OUTPUT_ARCH(i386) TARGET(elf32-i386)
ENTRY(_start)
INPUT(extra.o)
GROUP(-lc AS_NEEDED(-lm) libgcc.a)
EXTERN(first second , third)
FORCE_COMMON_ALLOCATION
NOCROSSREFS(.text .data)
OUTPUT(a.out)
PROVIDE(provided = 1);
PROVIDE_HIDDEN(provided_hidden = 2);
HIDDEN(hidden = 3);
"quoted name" = 4;
ASSERT(provided == 1, "provided")
ASSERT(1, bare_message);
;
)",
       {}},
      {"expressions.ld",
       R"(numbers = 4K + 1M + 0x10 + 0X10 + $20 + 077 + 101b + 1fh + 17o + 10d + 0x1M + 18446744073709551615;
precedence = 1 + 2 * 3 - 4 / 2 % 3 << 1 < 2 == 1 & 3 | 4 && 5 || 0;
compare = 1 != 2 > 3 >= 4;
grouped = (1 + 2) * 3;
right = 10 - (4 - 3);
chosen = 1 ? 2 : 0 ? 3 : 4;
unary = - -1 + ~0 + !1 + +1;
a/b = 2;
slash = a/b + 8 /a/b;
counter = .;
functions = ABSOLUTE(counter) + ALIGN(4) + ALIGN(counter, 8) + BLOCK(4) + DEFINED(numbers)
  + LOG2CEIL(5) + MAX(1, 2) + MIN(1, 2) + NEXT(4) + SIZEOF_HEADERS
  + CONSTANT(MAXPAGESIZE) + CONSTANT(COMMONPAGESIZE) + SEGMENT_START("text-segment", 0x1000);
sections = ADDR(.text) + SIZEOF(.text) + ALIGNOF(.text) + LOADADDR(.text);
regions = ORIGIN(ram) + LENGTH(ram);
compound = 1; compound += 2; compound -= 1; compound *= 4; compound /= 2; compound %= 5;
compound <<= 2; compound >>= 1; compound &= 0xff; compound |= 0x100;
MEMORY { ram (rwx) : o = 0x100000, l = 1M }
SECTIONS { .text : { *(.text) } }
)",
       {}},
      {"sections.ld",
       R"(MEMORY
{
  rom (rx!w) : ORIGIN = 0x10000, LENGTH = 0x10000
  ram (wa) : ORIGIN = 0x40000, LENGTH = 0x10000
}
SECTIONS
{
  . = 0x10000;
  . += 0x100;
  .text ALIGN(0x100) : AT(0x10100) ALIGN(16) SUBALIGN(4)
  {
    *(SORT_BY_NAME(SORT_BY_ALIGNMENT(.text.hot.*)))
    *(SORT_BY_ALIGNMENT(SORT_BY_NAME(.text.cold.*)) SORT_NONE(.text.none))
    *(SORT_BY_INIT_PRIORITY(.init_array.*))
    EXCLUDE_FILE(*crtend.o *crtbegin.o) *(.ctors)
    *(EXCLUDE_FILE(*crtend.o) .dtors EXCLUDE_FILE(*crtbegin.o) .jcr)
    SORT(EXCLUDE_FILE(*skip.o) *)(.text)
    lib*.a:start*.o(.text.start) *t[a-z].o(.text.*) ?.o(.text.?)
    *(.text .text.*)
    BYTE(1) SHORT(2); LONG(3) QUAD(4) SQUAD(-5)
    FILL(0x90909090);
    CONSTRUCTORS
    ASSERT(ABSOLUTE(.) >= 0x10000, "text lies in rom");
    etext = .;
  } > rom =0x90
  .rodata : ONLY_IF_RO { *(.rodata*) } > rom
  .data : ONLY_IF_RW { *(.data*) } > ram AT > rom
  .bss (NOLOAD) : { *(.bss*) *(COMMON) } > ram
  .copied (COPY) : { *(.copied) } > ram
  .note (INFO) : { *(.note*) }
  .locked (READONLY) : { KEEP(*(.locked)) } > rom
  "quoted" : { "*"(".quoted") }
  /DISCARD/ : { *(.comment) *(.eh_frame) }
  ASSERT(SIZEOF(.data) < 0x10000, "data fits")
}
)",
       {}},
  };
  return cases;
}

const std::vector<Refused>& refused() {
  // Several cases depend on names taking in punctuation that touches them: `start=0x100`, `ram:`
  // and `alias,` each read as one name, so the separator counts as missing. In deep_parentheses.ld
  // the run of `(` starts at column 5, so column 133 holds the 129th, the first beyond 128 levels.
  // A fault in an included file is placed in that file, and the including files follow from the
  // innermost outwards: inner.ld, then outer.ld, then include_nested_error.ld.
  static const std::vector<Refused> cases{
      {"missing_semicolon.ld",
       "SECTIONS\n{\n  .text : { *(.text) }\n  _end = .\n}\n",
       {},
       "missing_semicolon.ld:5:1: expected ';' after assignment, found '}'"},
      {"no_spaces.ld",
       "start=0x100;\n",
       {},
       "no_spaces.ld:1:1: expected a command, found 'start=0x100'"},
      {"unterminated_comment.ld",
       "x = 1;\n  /* never closed\n",
       {},
       "unterminated_comment.ld:2:3: unterminated comment"},
      {"unterminated_quote.ld",
       "ENTRY(\"start)\n",
       {},
       "unterminated_quote.ld:1:7: unterminated quoted name",
       true},
      {"caret.ld", "x = 1 ^ 2;\n", {}, "caret.ld:1:7: unexpected character '^'"},
      {"dangling_operator.ld",
       "x = 1 + ;\n",
       {},
       "dangling_operator.ld:1:9: expected an expression, found ';'"},
      {"too_large.ld",
       "x = 18446744073709551616;\n",
       {},
       "too_large.ld:1:5: number '18446744073709551616' exceeds 2^64 - 1",
       true},
      {"too_large_scaled.ld",
       "x = 0x40000000000000M;\n",
       {},
       "too_large_scaled.ld:1:5: number '0x40000000000000M' exceeds 2^64 - 1",
       true},
      {"octal_eight.ld",
       "x = 08;\n",
       {},
       "octal_eight.ld:1:5: digit '8' in base 8 number '08'",
       true},
      {"bare_hex_prefix.ld",
       "x = 0x;\n",
       {},
       "bare_hex_prefix.ld:1:5: number '0x' has no digits",
       true},
      {"binary_digit.ld",
       "x = 102b;\n",
       {},
       "binary_digit.ld:1:5: digit '2' in base 2 number '102b'",
       true},
      {"align_three.ld",
       "x = ALIGN(1, 2, 3);\n",
       {},
       "align_three.ld:1:15: ALIGN takes 1 or 2 arguments"},
      {"max_one.ld", "x = MAX(1);\n", {}, "max_one.ld:1:10: MAX takes 2 arguments"},
      {"addr_number.ld",
       "x = ADDR(1);\n",
       {},
       "addr_number.ld:1:10: expected a name within ADDR(), found '1'"},
      {"sizeof_headers_call.ld",
       "x = SIZEOF_HEADERS();\n",
       {},
       "sizeof_headers_call.ld:1:19: expected ';' after assignment, found '('"},
      {"unknown_constant.ld",
       "x = CONSTANT(PAGESIZE);\n",
       {},
       "unknown_constant.ld:1:5: unknown constant 'PAGESIZE'"},
      {"sort_three_deep.ld",
       "SECTIONS { .t : { *(SORT(SORT(SORT(.a)))) } }\n",
       {},
       "sort_three_deep.ld:1:31: sorts nest two deep at most"},
      {"sort_none_nested.ld",
       "SECTIONS { .t : { *(SORT_NONE(SORT_BY_NAME(.a))) } }\n",
       {},
       "sort_none_nested.ld:1:21: SORT_NONE cannot hold SORT_BY_NAME"},
      {"init_priority_inner.ld",
       "SECTIONS { .t : { *(SORT_BY_ALIGNMENT(SORT_BY_INIT_PRIORITY(.a))) } }\n",
       {},
       "init_priority_inner.ld:1:21: SORT_BY_ALIGNMENT cannot hold SORT_BY_INIT_PRIORITY"},
      {"overlay.ld",
       "SECTIONS\n{\n  OVERLAY : { .a { *(.a) } .b { *(.b) } }\n}\n",
       {},
       "overlay.ld:3:3: OVERLAY is not supported",
       true},
      {"phdrs.ld",
       "PHDRS { text PT_LOAD; }\nSECTIONS { .text : { *(.text) } :text }\n",
       {},
       "phdrs.ld:1:1: PHDRS is not supported",
       true},
      {"insert.ld",
       "SECTIONS { .extra : { *(.extra) } } INSERT AFTER .text;\n",
       {},
       "insert.ld:1:37: INSERT is not supported",
       true},
      {"version.ld",
       "VERSION { V1 { global: *; }; }\n",
       {},
       "version.ld:1:1: VERSION is not supported",
       true},
      {"phdr_of_section.ld",
       "SECTIONS { .text : { *(.text) } :text }\n",
       {},
       "phdr_of_section.ld:1:33: PHDRS is not supported (':' after an output section)"},
      {"region_attribute.ld",
       "MEMORY { ram (rwq) : ORIGIN = 0, LENGTH = 1K }\n",
       {},
       "region_attribute.ld:1:17: invalid region attribute 'q'"},
      {"region_no_attributes.ld",
       "MEMORY { ram () : ORIGIN = 0, LENGTH = 1K }\n",
       {},
       "region_no_attributes.ld:1:15: no region attributes within '()'"},
      {"region_no_length.ld",
       "MEMORY { ram (rwx) : ORIGIN = 0 }\n",
       {},
       "region_no_length.ld:1:33: expected LENGTH of the memory region, found '}'"},
      {"region_colon.ld",
       "MEMORY { ram: ORIGIN = 0, LENGTH = 1K }\n",
       {},
       "region_colon.ld:1:15: expected ':' after memory region ram:, found 'ORIGIN'"},
      {"region_alias_comma.ld",
       "MEMORY { ram (rwx) : o = 0, l = 1M }\nREGION_ALIAS(alias, ram);\n",
       {},
       "region_alias_comma.ld:2:21: expected ',' after the alias of REGION_ALIAS, found 'ram'"},
      {"stray_semicolon.ld",
       "SECTIONS { ; }\n",
       {},
       "stray_semicolon.ld:1:12: expected an output section or an assignment, found ';'"},
      {"semicolon_after_section.ld",
       "SECTIONS { .text : { *(.text) }; .data : { *(.data) } }\n",
       {},
       "semicolon_after_section.ld:1:32: expected an output section or an assignment, found ';'"},
      {"colon_against_name.ld",
       "SECTIONS { .text: { *(.text) } }\n",
       {},
       "colon_against_name.ld:1:19: expected an expression, found '{'"},
      {"assert_in_section.ld",
       "SECTIONS { .text : { *(.text) ASSERT(1, \"m\") } }\n",
       {},
       "assert_in_section.ld:1:46: expected ';' after ASSERT within an output section, found '}'"},
      {"provide_unterminated.ld",
       "PROVIDE(a = 1)\n",
       {},
       "provide_unterminated.ld:2:1: expected ';' after assignment, found end of file"},
      {"entry_two.ld", "ENTRY(a b)\n", {}, "entry_two.ld:1:1: ENTRY takes one name"},
      {"entry_number.ld",
       "ENTRY(1)\n",
       {},
       "entry_number.ld:1:7: expected a name within ENTRY(), found '1'"},
      {"sections_unclosed.ld",
       "SECTIONS {\n  .text : { *(.text) }\n",
       {},
       "sections_unclosed.ld:3:1: expected '}' closing SECTIONS, found end of file"},
      {"control_byte.ld", "x = 1;\x01\n", {}, "control_byte.ld:1:7: unexpected byte 0x1", true},
      {"deep_parentheses.ld",
       "x = "
       "((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((("
       "(("
       "((((((((((((((((((((((((((((((((((((((1))))))))))))))))))))))))))))))))))))))))))))))))))))"
       "))))))"
       ")))))))))))))))))))))))))))))))))))))))))))))))))))))))))))))))))))))));\n",
       {},
       "deep_parentheses.ld:1:133: nesting deeper than 128 levels"},
      {"include_error.ld",
       "ENTRY(_start)\nINCLUDE memory.ld\n",
       {{"memory.ld", "MEMORY\n{\n  ram (rwx) : ORIGIN 0, LENGTH = 1K\n}\n"}},
       "memory.ld:3:22: expected '=' after ORIGIN, found '0' (included from include_error.ld:2:1)"},
      {"include_nested_error.ld",
       "INCLUDE outer.ld\n",
       {{"outer.ld", "x = 1;\nINCLUDE inner.ld\n"}, {"inner.ld", "y = ;\n"}},
       "inner.ld:1:5: expected an expression, found ';' (included from outer.ld:2:1) (included "
       "from "
       "include_nested_error.ld:1:1)"},
      {"include_loop.ld",
       "INCLUDE first.ld\n",
       {{"first.ld", "INCLUDE second.ld\n"}, {"second.ld", "INCLUDE first.ld\n"}},
       "second.ld:1:1: INCLUDE loop: include_loop.ld -> first.ld -> second.ld -> first.ld "
       "(included from "
       "first.ld:1:1) (included from include_loop.ld:1:1)"},
      {"include_missing.ld",
       "INCLUDE absent.ld\n",
       {},
       "include_missing.ld:1:1: cannot open absent.ld: no such file"},
  };
  return cases;
}

// Ties a case to the parser: the includes become a lookup function for parse_script to call. The
// result, script or error, is passed back unchanged, so a caller can compare the refusal's message
// with the table. An empty `includes` is valid and makes the lookup fail for any name, which
// include_missing.ld relies on.
std::expected<qorm_elf::script::Script, qorm_elf::script::ScriptError> parse(
    std::string_view name, std::string_view text, const std::vector<File>& includes) {
  // Captures `includes` by reference, so the function is usable only while the caller's vector
  // lives. The lambda's return type is written out because its two return statements yield
  // different types, from which none could be deduced.
  const qorm_elf::script::OpenInclude open =
      [&includes](std::string_view file) -> std::expected<std::string, std::string> {
    // The search keeps no state, so asking twice for a file gives the same text twice. Files that
    // include each other, as in include_loop.ld, are not stopped here; the parser has to notice
    // the loop.
    for (const auto& include : includes) {
      // Names must match exactly, with no directory or search path applied, and the first of two
      // equal names wins. The text is copied into a string because the result owns its text and a
      // view does not convert to one implicitly.
      if (include.name == file) return std::string(include.text);
    }
    // This wording ends up in the refused table: include_missing.ld expects `cannot open
    // absent.ld: no such file`, so the two must change together.
    return std::unexpected("no such file");
  };
  // The order is text, then name, the reverse of this function's own parameters. Both are string
  // views, so their types would not reveal a swap.
  return qorm_elf::script::parse_script(text, name, open);
}

}  // namespace script_cases
