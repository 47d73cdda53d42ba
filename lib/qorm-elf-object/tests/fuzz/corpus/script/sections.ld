MEMORY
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
