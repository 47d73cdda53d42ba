MEMORY { INCLUDE memory.ld }
