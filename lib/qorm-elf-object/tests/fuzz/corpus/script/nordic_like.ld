SEARCH_DIR(.)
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
