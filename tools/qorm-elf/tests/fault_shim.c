/* Loaded with LD_PRELOAD into the tool by its tests, to make system calls fail, wait or crash
   where a real failure cannot be arranged. Each variable counts calls from 1; rename and
   renameat2 count as one call:
     QORM_ELF_TEST_FAIL_FSYNC=N        the Nth fsync fails with EIO
     QORM_ELF_TEST_FAIL_RENAME=N       the Nth rename fails with EIO
     QORM_ELF_TEST_FAIL_RENAME_FROM=N  the Nth rename and every later one fail with EIO
     QORM_ELF_TEST_CRASH_RENAME=N      the process is killed (SIGKILL) at the Nth rename
     QORM_ELF_TEST_FAIL_UNLINK=N       the Nth unlink fails with EIO
     QORM_ELF_TEST_CRASH_UNLINK=N      the process is killed at the Nth unlink
     QORM_ELF_TEST_PAUSE_FSYNC=N       the Nth fsync creates the file QORM_ELF_TEST_PAUSED names
                                       and waits for a signal */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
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

/* Whether the call numbered `calls` is to fail (errno set) or crash here. */
static int refused(long calls, const char* fail, const char* fail_from, const char* crash) {
  if (calls == nth(crash)) raise(SIGKILL);
  const long from = nth(fail_from);
  if (calls == nth(fail) || (from > 0 && calls >= from)) {
    errno = EIO;
    return 1;
  }
  return 0;
}

static long renames;

static int rename_refused(void) {
  return refused(++renames, "QORM_ELF_TEST_FAIL_RENAME", "QORM_ELF_TEST_FAIL_RENAME_FROM",
                 "QORM_ELF_TEST_CRASH_RENAME");
}

int rename(const char* from, const char* to) {
  if (rename_refused()) return -1;
  int (*real)(const char*, const char*) =
      (int (*)(const char*, const char*))dlsym(RTLD_NEXT, "rename");
  return real(from, to);
}

int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned flags) {
  if (rename_refused()) return -1;
  int (*real)(int, const char*, int, const char*, unsigned) =
      (int (*)(int, const char*, int, const char*, unsigned))dlsym(RTLD_NEXT, "renameat2");
  return real(from_dir, from, to_dir, to, flags);
}

int unlink(const char* path) {
  static long calls;
  if (refused(++calls, "QORM_ELF_TEST_FAIL_UNLINK", "", "QORM_ELF_TEST_CRASH_UNLINK")) return -1;
  int (*real)(const char*) = (int (*)(const char*))dlsym(RTLD_NEXT, "unlink");
  return real(path);
}
