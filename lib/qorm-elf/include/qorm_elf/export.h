#ifndef QORM_ELF_EXPORT_H
#define QORM_ELF_EXPORT_H

/* Marks the public functions: the library is built with hidden visibility, so the shared
   library exports these and nothing else. Valid C and C++. */
#if defined(__GNUC__)
#define QORM_ELF_API __attribute__((visibility("default")))
#else
#define QORM_ELF_API
#endif

#endif /* QORM_ELF_EXPORT_H */
