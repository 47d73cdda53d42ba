SECTIONS { .extra : { *(.extra) } } INSERT AFTER .text;
