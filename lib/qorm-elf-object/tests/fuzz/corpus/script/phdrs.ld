PHDRS { text PT_LOAD; }
SECTIONS { .text : { *(.text) } :text }
