SECTIONS { .t : { *(SORT_NONE(SORT_BY_NAME(.a))) } }
