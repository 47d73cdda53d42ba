SECTIONS {
  .text : { *(.text) }
