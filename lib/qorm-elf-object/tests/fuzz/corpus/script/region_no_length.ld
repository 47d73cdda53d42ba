MEMORY { ram (rwx) : ORIGIN = 0 }
