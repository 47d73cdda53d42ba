SECTIONS { .text : { *(.text) }; .data : { *(.data) } }
