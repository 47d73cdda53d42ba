SECTIONS { .text: { *(.text) } }
