numbers = 4K + 1M + 0x10 + 0X10 + $20 + 077 + 101b + 1fh + 17o + 10d + 0x1M + 18446744073709551615;
precedence = 1 + 2 * 3 - 4 / 2 % 3 << 1 < 2 == 1 & 3 | 4 && 5 || 0;
compare = 1 != 2 > 3 >= 4;
grouped = (1 + 2) * 3;
right = 10 - (4 - 3);
chosen = 1 ? 2 : 0 ? 3 : 4;
unary = - -1 + ~0 + !1 + +1;
a/b = 2;
slash = a/b + 8 /a/b;
counter = .;
functions = ABSOLUTE(counter) + ALIGN(4) + ALIGN(counter, 8) + BLOCK(4) + DEFINED(numbers)
  + LOG2CEIL(5) + MAX(1, 2) + MIN(1, 2) + NEXT(4) + SIZEOF_HEADERS
  + CONSTANT(MAXPAGESIZE) + CONSTANT(COMMONPAGESIZE) + SEGMENT_START("text-segment", 0x1000);
sections = ADDR(.text) + SIZEOF(.text) + ALIGNOF(.text) + LOADADDR(.text);
regions = ORIGIN(ram) + LENGTH(ram);
compound = 1; compound += 2; compound -= 1; compound *= 4; compound /= 2; compound %= 5;
compound <<= 2; compound >>= 1; compound &= 0xff; compound |= 0x100;
MEMORY { ram (rwx) : o = 0x100000, l = 1M }
SECTIONS { .text : { *(.text) } }
