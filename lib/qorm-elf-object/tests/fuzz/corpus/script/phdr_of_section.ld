SECTIONS { .text : { *(.text) } :text }
