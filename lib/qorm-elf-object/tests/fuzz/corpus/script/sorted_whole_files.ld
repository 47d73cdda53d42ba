SECTIONS { .text : { SORT(*) } .data : { SORT_BY_NAME(*.o) *(.data) } }
