  RAM (rwx) : org = 0x20000000, len = 256K
