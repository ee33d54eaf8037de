// A crash at a chosen write, for tests of what a killed SQLite program leaves: preloaded into a program
// (LD_PRELOAD), it counts the program's writes to the files whose path ends in a given suffix, and at the
// Nth one kills the program (SIGKILL, as `kill -9` does) or stops it (SIGSTOP, until a SIGCONT).
//
//   VORLANE_KILL_WRITE_SUFFIX   the end of the paths whose writes count (".db": the database file, not
//                               its "-wal"); unset: nothing is counted, the program runs as it would
//   VORLANE_KILL_AT_WRITE=N     SIGKILL just before the Nth counted write (it never reaches the file)
//   VORLANE_KILL_WRITE_AFTER=1  ... just after it instead (the Nth write is in the file, the next is not)
//   VORLANE_STOP_AT_WRITE=N     SIGSTOP just before the Nth counted write; once continued, the write and
//                               the program go on
//
// The writes counted are the calls of write, pwrite and pwrite64 (SQLite's file layer uses pwrite64 for
// its files), by any thread, in the order they are made. A descriptor's path is read from
// /proc/self/fd at each write, so that a descriptor closed and reused for another file counts by the
// file it names now; a removed file's path ends in " (deleted)" and no longer counts.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

typedef ssize_t (*write_fn)(int, const void*, size_t);
typedef ssize_t (*pwrite_fn)(int, const void*, size_t, off_t);
typedef ssize_t (*pwrite64_fn)(int, const void*, size_t, off64_t);

static atomic_long counted_writes;
static write_fn next_write;
static pwrite_fn next_pwrite;
static pwrite64_fn next_pwrite64;

__attribute__((constructor)) static void find_next(void) {
  // As POSIX has it for a function that dlsym finds: ISO C converts no object pointer to a function's.
  *(void**)&next_write = dlsym(RTLD_NEXT, "write");
  *(void**)&next_pwrite = dlsym(RTLD_NEXT, "pwrite");
  *(void**)&next_pwrite64 = dlsym(RTLD_NEXT, "pwrite64");
}

static long env_number(const char* name) {
  const char* text = getenv(name);
  return text != NULL ? strtol(text, NULL, 10) : 0;
}

static int counts(int fd) {
  const char* suffix = getenv("VORLANE_KILL_WRITE_SUFFIX");
  if (suffix == NULL || *suffix == '\0') return 0;
  char link[64];
  char path[4096];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t length = readlink(link, path, sizeof path - 1);
  if (length <= 0) return 0;
  path[length] = '\0';
  const size_t suffix_length = strlen(suffix);
  return (size_t)length >= suffix_length && strcmp(path + length - suffix_length, suffix) == 0;
}

// Called before a write to `fd`; the number of the write when it counts, else 0.
static long before_write(int fd) {
  if (!counts(fd)) return 0;
  const long n = atomic_fetch_add(&counted_writes, 1) + 1;
  if (n == env_number("VORLANE_STOP_AT_WRITE")) raise(SIGSTOP);
  if (n == env_number("VORLANE_KILL_AT_WRITE") && env_number("VORLANE_KILL_WRITE_AFTER") == 0) raise(SIGKILL);
  return n;
}

static void after_write(long n) {
  if (n != 0 && n == env_number("VORLANE_KILL_AT_WRITE") && env_number("VORLANE_KILL_WRITE_AFTER") != 0)
    raise(SIGKILL);
}

ssize_t write(int fd, const void* buffer, size_t size) {
  const long n = before_write(fd);
  const ssize_t written = next_write(fd, buffer, size);
  after_write(n);
  return written;
}

ssize_t pwrite(int fd, const void* buffer, size_t size, off_t offset) {
  const long n = before_write(fd);
  const ssize_t written = next_pwrite(fd, buffer, size, offset);
  after_write(n);
  return written;
}

ssize_t pwrite64(int fd, const void* buffer, size_t size, off64_t offset) {
  const long n = before_write(fd);
  const ssize_t written = next_pwrite64(fd, buffer, size, offset);
  after_write(n);
  return written;
}
