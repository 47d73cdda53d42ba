OUTPUT_FORMAT("elf32-i386", "elf32-i386", "elf32-i386")
OUTPUT_ARCH(i386) TARGET(elf32-i386)
ENTRY(_start)
INPUT(extra.o)
GROUP(-lc AS_NEEDED(-lm) libgcc.a)
EXTERN(first second , third)
FORCE_COMMON_ALLOCATION
NOCROSSREFS(.text .data)
OUTPUT(a.out)
PROVIDE(provided = 1);
PROVIDE_HIDDEN(provided_hidden = 2);
HIDDEN(hidden = 3);
"quoted name" = 4;
ASSERT(provided == 1, "provided")
ASSERT(1, bare_message);
;
