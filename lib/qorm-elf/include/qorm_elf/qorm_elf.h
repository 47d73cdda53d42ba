#ifndef QORM_ELF_H
#define QORM_ELF_H

/* The C interface of qorm_elf: relocation patching for ELF images of the Zelkon architecture.
   Valid C11 and C++. No function allocates memory (so none can fail for want of it), lets a
   C++ exception out, or keeps state.

   Every function returns QORM_ELF_OK (0) on success. On refusal it returns one of the codes
   below, leaves the image untouched and, when `message` is not null and `message_size` is not
   0, writes the refusal's message (the text of the C++ interface's Link, e.g.
   "relocation outside section") as a NUL-terminated string cut to `message_size` bytes.
   QORM_ELF_MESSAGE_SIZE bytes hold every message in full. Every refusal of a relocation
   returns QORM_ELF_LINK, as the C++ interface refuses with a Link; QORM_ELF_ARGUMENT answers
   a null pointer where the sizes promise data, and a relocation table that overlaps the image.

   The pointers are checked in the order of the parameters, and the first that fails gives
   the message: a null image with a nonzero size ("null image with a nonzero size"), then a
   null table with a nonzero count ("null relocation table with a nonzero count"), then null
   refusal records with a nonzero capacity ("null refusal records with a nonzero capacity").
   A null pointer with a size or count of 0 is an empty image or table. Every output pointer
   (`message`, `failed_index`, `value`, `listed`) may be null: that output is then not
   stored. */

#include <stddef.h>
#include <stdint.h>

#include "qorm_elf/export.h"

#ifdef __cplusplus
extern "C" {
#endif

#define QORM_ELF_MESSAGE_SIZE 96 /* holds every message the module gives, with its NUL */

/* The return codes: success, then the alternatives of the C++ ElfError in their order. */
#define QORM_ELF_OK 0
#define QORM_ELF_IO 1
#define QORM_ELF_OBJECT 2
#define QORM_ELF_JSON 3
#define QORM_ELF_TOOL 4
#define QORM_ELF_LINK 5
#define QORM_ELF_ARGUMENT 6 /* a null pointer with a nonzero size, or a table in the image */

/* What qorm_elf_apply_relocations stores in `*failed_index` when no entry was refused. */
#define QORM_ELF_NO_INDEX SIZE_MAX

/* The accepted relocation codes, as qorm_elf/codes.def lists them (C_NAME after the prefix)
   and the C++ qorm_elf::Code names them. qorm_elf_describe_code tells what each one is. */
#define QORM_ELF_RELOC_NONE 0
#define QORM_ELF_RELOC_BYTE 1
#define QORM_ELF_RELOC_HALFWORD 2
#define QORM_ELF_RELOC_FIELD20 3
#define QORM_ELF_RELOC_WORD 4
#define QORM_ELF_RELOC_DOUBLEWORD 5
#define QORM_ELF_RELOC_RELATIVE_HALFWORD 6
#define QORM_ELF_RELOC_FIELD18_BY_4 7
#define QORM_ELF_RELOC_FIELD19_BY_4 8
#define QORM_ELF_RELOC_RUN 9
#define QORM_ELF_RELOC_HALFWORD_BY_8 14
#define QORM_ELF_RELOC_HALFWORD_BY_16 15
#define QORM_ELF_RELOC_HALFWORD_BY_32 16
#define QORM_ELF_RELOC_FIELD21 17

/* One entry of a relocation table; its layout is that of the C++ qorm_elf::Relocation. */
typedef struct qorm_elf_relocation { /* NOLINT(modernize-use-using): C has no using */
  size_t offset;
  uint32_t code;
  uint64_t value;
} qorm_elf_relocation;

/* What the code table says about one relocation code, as qorm_elf::CodeFacts does. */
typedef struct qorm_elf_code_facts { /* NOLINT(modernize-use-using): C has no using */
  int accepted;       /* 0 for a code not listed; every other member is then 0 or "" */
  const char* name;   /* the name of its QORM_ELF_RELOC_ constant in lower case, e.g. "run" */
  size_t bytes;       /* bytes from the offset that must lie inside the image */
  uint64_t mask;      /* the bits of those bytes, read little-endian, that the field takes */
  uint64_t scale;     /* the value (less the image base if image-relative) is divided by it */
  int image_relative; /* 1 for codes measured from the image base */
  unsigned split_at;  /* the quantity's bits from here up move split_gap bits higher; */
  unsigned split_gap; /* both 0 for a code that is not split */
} qorm_elf_code_facts;

/* One entry that qorm_elf_check_relocations lists. The caller gives `message` (or NULL) and
   `message_size`; the call sets the rest. */
typedef struct qorm_elf_refusal { /* NOLINT(modernize-use-using): C has no using */
  size_t index;                   /* the refused entry's position in the table */
  int code;              /* the code qorm_elf_apply_relocations returns for it: QORM_ELF_LINK */
  char* message;         /* receives its message, cut to message_size bytes with a NUL */
  size_t message_size;   /* the size of `message` */
  size_t message_length; /* the whole message's length without its NUL, as snprintf counts */
} qorm_elf_refusal;

/* The version of the library the program runs with, such as "0.3.0". C++ also has the version
   of the headers it was compiled against, qorm_elf::version (qorm_elf/version.hpp). */
QORM_ELF_API const char* qorm_elf_version(void);

/* Tells what code `relocation` is, for any code, from the table every call uses. */
QORM_ELF_API qorm_elf_code_facts qorm_elf_describe_code(uint32_t relocation);

/* Encodes `value` into the field at `offset` of the `image_size` bytes at `image` as code
   `relocation` prescribes, as qorm_elf::apply_relocation does. */
QORM_ELF_API int qorm_elf_apply_relocation(uint8_t* image, size_t image_size, size_t offset,
                                           uint32_t relocation, uint64_t value, uint32_t image_base,
                                           char* message, size_t message_size);

/* Patches the image with every entry of the `count` entries at `relocations`, in order, or
   with none: as qorm_elf::apply_relocations does. A table whose bytes overlap the image's is
   refused with QORM_ELF_ARGUMENT ("relocation table overlaps the image") before anything is
   written. Stores in `*failed_index`, whatever the outcome, the refused entry's index when
   it returns QORM_ELF_LINK and QORM_ELF_NO_INDEX otherwise. */
QORM_ELF_API int qorm_elf_apply_relocations(uint8_t* image, size_t image_size,
                                            const qorm_elf_relocation* relocations, size_t count,
                                            uint32_t image_base, size_t* failed_index,
                                            char* message, size_t message_size);

/* Reads the field at `offset` back as qorm_elf::read_relocation does, into `*value` when
   `value` is not null. */
QORM_ELF_API int qorm_elf_read_relocation(const uint8_t* image, size_t image_size, size_t offset,
                                          uint32_t relocation, uint32_t image_base, uint64_t* value,
                                          char* message, size_t message_size);

/* Lists the entries of the table that qorm_elf_apply_relocations would refuse for an image
   of `image_size` bytes, in table order, as qorm_elf::check_relocations does: fills the first
   `*listed` of the `capacity` records at `refusals`, and leaves the others as they were.
   Writes nothing else and allocates nothing; a capacity of 0 reads no entry. Returns
   QORM_ELF_OK whatever it lists, and QORM_ELF_ARGUMENT for a null table or null records
   (then `*listed` is 0). */
QORM_ELF_API int qorm_elf_check_relocations(size_t image_size,
                                            const qorm_elf_relocation* relocations, size_t count,
                                            uint32_t image_base, qorm_elf_refusal* refusals,
                                            size_t capacity, size_t* listed, char* message,
                                            size_t message_size);

#ifdef __cplusplus
}
#endif

#endif /* QORM_ELF_H */
