MEMORY { ram (rwq) : ORIGIN = 0, LENGTH = 1K }
