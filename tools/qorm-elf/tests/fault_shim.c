/* Loaded with LD_PRELOAD into the tool by its tests, to make system calls fail or wait where a
   real failure cannot be arranged. Each variable counts calls from 1:
     QORM_ELF_TEST_FAIL_FSYNC=N   the Nth fsync fails with EIO
     QORM_ELF_TEST_FAIL_RENAME=N  the Nth rename fails with EIO
     QORM_ELF_TEST_PAUSE_FSYNC=N  the Nth fsync creates the file QORM_ELF_TEST_PAUSED names and
                                  waits for a signal */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

static long nth(const char* variable) {
  const char* value = getenv(variable);
  return value == NULL ? 0 : strtol(value, NULL, 10);
}

int fsync(int fd) {
  static long calls;
  ++calls;
  if (calls == nth("QORM_ELF_TEST_FAIL_FSYNC")) {
    errno = EIO;
    return -1;
  }
  if (calls == nth("QORM_ELF_TEST_PAUSE_FSYNC")) {
    const char* paused = getenv("QORM_ELF_TEST_PAUSED");
    if (paused != NULL) close(open(paused, O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    for (;;) pause();
  }
  int (*real)(int) = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
  return real(fd);
}

int rename(const char* from, const char* to) {
  static long calls;
  ++calls;
  if (calls == nth("QORM_ELF_TEST_FAIL_RENAME")) {
    errno = EIO;
    return -1;
  }
  int (*real)(const char*, const char*) =
      (int (*)(const char*, const char*))dlsym(RTLD_NEXT, "rename");
  return real(from, to);
}
