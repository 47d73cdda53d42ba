SECTIONS { .text : { *(.text) ASSERT(1, "m") } }
