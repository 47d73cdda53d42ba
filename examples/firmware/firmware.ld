/* The board's memory and the program's layout, in the form a vendor SDK gives them: the vector
   table first in flash, then read-only data and code, .data in RAM loaded from flash, .bss after
   it, and the symbols the reset code reads. */
ENTRY(reset)

MEMORY
{
  FLASH (rx) : ORIGIN = 0x8000, LENGTH = 1K
  RAM (rw)   : ORIGIN = 0x10000, LENGTH = 256
}

/* The initial stack pointer: the top of RAM. */
__RAM_end = ORIGIN(RAM) + LENGTH(RAM);

SECTIONS
{
  .vectors : { KEEP(*(.vectors)) } > FLASH
  .rodata : { *(.rodata .rodata.*) } > FLASH
  .text : { *(.text .text.*) } > FLASH
  .data : { *(.data .data.*) } > RAM AT> FLASH
  .bss :
  {
    __bss_start = .;
    *(.bss .bss.*)
    *(COMMON)
    __bss_end = .;
  } > RAM
}
