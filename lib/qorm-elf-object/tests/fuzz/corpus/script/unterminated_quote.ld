ENTRY("start)
