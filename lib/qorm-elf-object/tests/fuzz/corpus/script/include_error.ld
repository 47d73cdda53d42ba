ENTRY(_start)
INCLUDE memory.ld
