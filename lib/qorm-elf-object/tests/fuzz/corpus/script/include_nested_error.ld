INCLUDE outer.ld
