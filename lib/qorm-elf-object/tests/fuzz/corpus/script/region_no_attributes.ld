MEMORY { ram () : ORIGIN = 0, LENGTH = 1K }
