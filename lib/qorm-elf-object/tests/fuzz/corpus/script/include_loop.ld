INCLUDE first.ld
