INCLUDE absent.ld
