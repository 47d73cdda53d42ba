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
   a null pointer where the sizes promise data. */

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
#define QORM_ELF_ARGUMENT 6 /* a null image or table with a nonzero size or count */

/* One entry of a relocation table; its layout is that of the C++ qorm_elf::Relocation. */
typedef struct qorm_elf_relocation { /* NOLINT(modernize-use-using): C has no using */
  size_t offset;
  uint32_t code;
  uint64_t value;
} qorm_elf_relocation;

/* The version of the library the program runs with, such as "0.3.0". C++ also has the version
   of the headers it was compiled against, qorm_elf::version (qorm_elf/version.hpp). */
QORM_ELF_API const char *qorm_elf_version(void);

/* Encodes `value` into the field at `offset` of the `image_size` bytes at `image` as code
   `relocation` prescribes, as qorm_elf::apply_relocation does. */
QORM_ELF_API int qorm_elf_apply_relocation(uint8_t *image, size_t image_size, size_t offset,
                                           uint32_t relocation, uint64_t value,
                                           uint32_t image_base, char *message,
                                           size_t message_size);

/* Patches the image with every entry of the `count` entries at `relocations`, in order, or
   with none: as qorm_elf::apply_relocations does. On a refused entry, stores its index in
   `*failed_index` when `failed_index` is not null. */
QORM_ELF_API int qorm_elf_apply_relocations(uint8_t *image, size_t image_size,
                                            const qorm_elf_relocation *relocations, size_t count,
                                            uint32_t image_base, size_t *failed_index,
                                            char *message, size_t message_size);

/* Reads the field at `offset` back as qorm_elf::read_relocation does, into `*value` when
   `value` is not null. */
QORM_ELF_API int qorm_elf_read_relocation(const uint8_t *image, size_t image_size, size_t offset,
                                          uint32_t relocation, uint32_t image_base,
                                          uint64_t *value, char *message, size_t message_size);

#ifdef __cplusplus
}
#endif

#endif /* QORM_ELF_H */
