/* A C11 program using the installed C interface: its version, one relocation of each group, a
   refusal, a batch refused at one entry, and a field read back. Exits non-zero on the first
   surprise. QORM_ELF_EXPECTED_VERSION is the version of the package it was built against. */
#include <qorm_elf/qorm_elf.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

/* Counts failed checks over the whole run. main turns the count into the exit status at its end,
   so one failure does not hide the checks after it. */
static int failures = 0;

/* Reports and counts a failure but returns either way, so statements after a call still run when
   the condition was false. */
static void expect(int condition, const char* what) {
  if (!condition) {
    fprintf(stderr, "failed: %s\n", what);
    ++failures;
  }
}

/* Builds the little-endian word whatever the host's byte order. Each byte is widened before its
   shift, because a uint8_t promotes to int and 0xDE << 24 does not fit a 32-bit int. */
static uint32_t word_at(const uint8_t* bytes) {
  return (uint32_t)bytes[0] | (uint32_t)bytes[1] << 8 | (uint32_t)bytes[2] << 16 |
         (uint32_t)bytes[3] << 24;
}

struct group {
  uint32_t code;
  uint64_t value;
  /* Bytes a row leaves out are zero, and all eight are compared, so a write beyond the field shows
     up. Set bits around a field must survive: code 9 turns 0xFFF0F000 into 0xFFF1F000, keeping
     bits 12 to 15. */
  uint8_t before[8];
  uint8_t after[8];
};

int main(void) {
  /* The rows share the base 0x4C000, yet not all of them subtract it: code 6 stores (0x4C040 -
     0x4C000) / 4 = 0x10, while code 8 stores 0x50120 / 4 = 0x14048 and code 14 stores 0x91A0 / 8 =
     0x1234. */
  static const struct group groups[] = {
      {0, 0x1234, {0xEF, 0xBE, 0xAD, 0xDE}, {0xEF, 0xBE, 0xAD, 0xDE}},  /* none */
      {1, 0x7F, {0xEF, 0xBE, 0xAD, 0xDE}, {0x7F, 0xBE, 0xAD, 0xDE}},    /* byte */
      {2, 0x1234, {0xEF, 0xBE, 0xAD, 0xDE}, {0x34, 0x12, 0xAD, 0xDE}},  /* halfword */
      {6, 0x4C040, {0xEF, 0xBE, 0xAD, 0xDE}, {0x10, 0x00, 0xAD, 0xDE}}, /* relative */
      {14, 0x91A0, {0xEF, 0xBE, 0xAD, 0xDE}, {0x34, 0x12, 0xAD, 0xDE}}, /* scaled */
      {3, 0xABCDE, {0x00, 0x00, 0xF0, 0xFF}, {0xDE, 0xBC, 0xFA, 0xFF}}, /* field */
      {8, 0x50120, {0x00, 0x00, 0xF8, 0xFF}, {0x48, 0x40, 0xF9, 0xFF}}, /* scaled field */
      {4, 0xDEADBEEF, {0}, {0xEF, 0xBE, 0xAD, 0xDE}},                   /* word */
      {5, 0x1122334455667788, {0}, {0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11}},
      {9, 0x50000, {0x00, 0xF0, 0xF0, 0xFF}, {0x00, 0xF0, 0xF1, 0xFF}}, /* run */
  };
  char message[QORM_ELF_MESSAGE_SIZE];
  size_t i;

  expect(strcmp(qorm_elf_version(), QORM_ELF_EXPECTED_VERSION) == 0,
         "the library's version is the package's");

  for (i = 0; i < sizeof groups / sizeof groups[0]; ++i) {
    uint8_t image[8];
    uint64_t value = 0;
    /* The call patches the image in place, so each row starts from its own copy. */
    memcpy(image, groups[i].before, sizeof image);
    expect(qorm_elf_apply_relocation(image, sizeof image, 0, groups[i].code, groups[i].value,
                                     0x4C000, message, sizeof message) == QORM_ELF_OK,
           "each group applies");
    expect(memcmp(image, groups[i].after, sizeof image) == 0, "each group writes its field");
    expect(qorm_elf_read_relocation(image, sizeof image, 0, groups[i].code, 0x4C000, &value, NULL,
                                    0) == QORM_ELF_OK,
           "each group reads back");
    /* Code 0 has no field to recover a value from, so it reads as 0 whatever value was applied. */
    expect(value == (groups[i].code == 0 ? 0 : groups[i].value), "each reads its value back");
  }

  {
    uint8_t image[4] = {0xEF, 0xBE, 0xAD, 0xDE};
    char cut[12];
    expect(qorm_elf_apply_relocation(image, sizeof image, 0, 7, 0x100000, 0x4C000, message,
                                     sizeof message) == QORM_ELF_LINK,
           "a value too wide is refused as a Link");
    /* The message gives the scaled value, 0x100000 / 4 = 0x40000, not the value passed in. */
    expect(strcmp(message, "unrepresentable relocation type 7 value 0x40000") == 0,
           "the refusal's message");
    expect(word_at(image) == 0xDEADBEEF, "a refusal leaves the image untouched");
    /* A four-byte word at offset 1 ends at 5, past the 4-byte image. The 12-byte buffer holds 11
       characters and the NUL, which is exactly "relocation " with its space. */
    expect(qorm_elf_apply_relocation(image, sizeof image, 1, 4, 0, 0, cut, sizeof cut) ==
               QORM_ELF_LINK,
           "a field past the end is refused");
    expect(strcmp(cut, "relocation ") == 0, "the message is cut to the buffer");
    expect(qorm_elf_apply_relocation(NULL, 4, 0, 4, 0, 0, NULL, 0) == QORM_ELF_ARGUMENT,
           "a null image with a size is refused");
  }

  {
    uint8_t image[8] = {0};
    /* The first two entries are valid and come before the refused code 12, so applying entry by
       entry would leave their bytes behind. The later call with count 2 takes just those two. */
    const qorm_elf_relocation table[] = {
        {0, 4, 0xDEADBEEF}, {4, 9, 0x50000}, {6, 12, 0}, {4, 2, 0x1234}};
    size_t failed = 99;
    uint64_t value = 0;
    expect(qorm_elf_apply_relocations(image, sizeof image, table, 4, 0x4C000, &failed, message,
                                      sizeof message) == QORM_ELF_LINK,
           "a batch with a rejected code is refused");
    expect(failed == 2, "the batch names its refused entry");
    expect(strcmp(message, "unknown Zelkon relocation 12") == 0, "the batch's message");
    expect(word_at(image) == 0 && word_at(image + 4) == 0, "a refused batch writes nothing");
    expect(qorm_elf_apply_relocations(image, sizeof image, table, 2, 0x4C000, NULL, NULL, 0) ==
               QORM_ELF_OK,
           "an accepted batch applies");
    expect(qorm_elf_read_relocation(image, sizeof image, 4, 9, 0x4C000, &value, message,
                                    sizeof message) == QORM_ELF_OK &&
               value == 0x50000,
           "the run relocation reads back");
  }

  {
    const qorm_elf_relocation table[] = {
        {0, QORM_ELF_RELOC_WORD, 1}, {0, 12, 0}, {2, QORM_ELF_RELOC_WORD, 0}};
    char first[8];
    /* The second record keeps a null message of size 0. Its message_length is still filled in, so
       a caller can learn the size it needs. */
    qorm_elf_refusal records[2] = {{0, 0, NULL, 0, 0}, {0, 0, NULL, 0, 0}};
    size_t listed = 0;
    const qorm_elf_code_facts run = qorm_elf_describe_code(QORM_ELF_RELOC_RUN);
    records[0].message = first;
    records[0].message_size = sizeof first;
    /* QORM_ELF_OK here means that the check ran, not that the table is good: the refusals are in
       the records and their count in listed. */
    expect(
        qorm_elf_check_relocations(4, table, 3, 0, records, 2, &listed, NULL, 0) == QORM_ELF_OK &&
            listed == 2,
        "the check lists both refused entries");
    expect(records[0].index == 1 && records[0].code == QORM_ELF_LINK &&
               records[0].message_length == strlen("unknown Zelkon relocation 12") &&
               strcmp(first, "unknown") == 0,
           "the first record, its message cut and its whole length");
    expect(
        records[1].index == 2 && records[1].message_length == strlen("relocation outside section"),
        "the second record");
    expect(run.accepted && strcmp(run.name, "run") == 0 && run.mask == 0xF0FFF && run.scale == 4,
           "the run relocation described");
  }

  if (failures == 0) puts("the C interface behaves");
  return failures == 0 ? 0 : 1;
}
