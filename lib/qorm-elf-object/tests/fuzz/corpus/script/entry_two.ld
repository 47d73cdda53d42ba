ENTRY(a b)
