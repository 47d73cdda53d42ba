SECTIONS { .t : { *(SORT(SORT(SORT(.a)))) } }
