/* Drives a native-messaging host the way a browser does and measures it from outside.
 *
 *   host_driver oneshot RUNS SIZE PROGRAM [ARGS...]
 *       RUNS times: start PROGRAM, write one request of SIZE bytes (0: a plain ping), close its
 *       input, read its answer, wait for its exit. Prints one line per run:
 *       "<microseconds> <peak RSS KiB> <answer bytes> <CPU microseconds> <page faults>", the
 *       last two the host's own (user and system time; minor and major faults).
 *   host_driver port COUNT PROGRAM [ARGS...]
 *       Starts PROGRAM once and exchanges COUNT pings one at a time, as a long-lived port does.
 *       Prints "<seconds> <messages per second> <peak RSS KiB>".
 *
 * The environment (KESTO_SOCKET, KESTO_SUPPORT_DIR, ...) is passed on unchanged. */

#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

typedef struct {
  pid_t pid;
  int in, out;
} Child;

static double now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec * 1e-9;
}

static void fail(const char* what) {
  perror(what);
  exit(1);
}

/* A request envelope of exactly `size` bytes (at least the plain ping's): a ping whose payload
 * holds padding, so every reader must scan all of it. */
static char* request(size_t size, size_t* length) {
  static const char head[] = "{\"v\":5,\"id\":\"bench-0001\",\"type\":\"ping\"";
  static const char padStart[] = ",\"payload\":{\"pad\":\"";
  static const char padEnd[] = "\"}}";
  const size_t plain = sizeof head - 1 + 1;
  const size_t minimumPadded = sizeof head - 1 + sizeof padStart - 1 + sizeof padEnd - 1;
  if (size < minimumPadded) size = plain;
  char* frame = malloc(4 + size);
  if (frame == NULL) fail("malloc");
  uint32_t prefix = (uint32_t)size;
  memcpy(frame, &prefix, 4);
  char* p = frame + 4;
  memcpy(p, head, sizeof head - 1);
  p += sizeof head - 1;
  if (size == plain) {
    *p = '}';
  } else {
    memcpy(p, padStart, sizeof padStart - 1);
    p += sizeof padStart - 1;
    const size_t pad = size - minimumPadded;
    for (size_t i = 0; i < pad; ++i)
      p[i] = (char)('a' + i % 26);
    p += pad;
    memcpy(p, padEnd, sizeof padEnd - 1);
  }
  *length = 4 + size;
  return frame;
}

/* A pipe whose ends are closed on exec (pipe2 is Linux's; one thread here, so no race). */
static void closedOnExecPipe(int ends[2]) {
  if (pipe(ends) != 0 || fcntl(ends[0], F_SETFD, FD_CLOEXEC) != 0 || fcntl(ends[1], F_SETFD, FD_CLOEXEC) != 0)
    fail("pipe");
}

static Child start(char** argv) {
  int toChild[2], fromChild[2];
  closedOnExecPipe(toChild);
  closedOnExecPipe(fromChild);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, toChild[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, fromChild[1], STDOUT_FILENO);
  Child child;
  if (posix_spawnp(&child.pid, argv[0], &actions, NULL, argv, environ) != 0) fail("posix_spawn");
  posix_spawn_file_actions_destroy(&actions);
  close(toChild[0]);
  close(fromChild[1]);
  child.in = toChild[1];
  child.out = fromChild[0];
  return child;
}

static void writeAll(int fd, const char* from, size_t count) {
  while (count > 0) {
    ssize_t n = write(fd, from, count);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) fail("write to host");
    from += n;
    count -= (size_t)n;
  }
}

static int readExactly(int fd, char* into, size_t count) {
  while (count > 0) {
    ssize_t n = read(fd, into, count);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;
    into += n;
    count -= (size_t)n;
  }
  return 0;
}

/* Reads one answer frame; returns its body length, or -1 when none came whole. */
static long readAnswer(int fd, char** body, size_t* capacity) {
  uint32_t length;
  if (readExactly(fd, (char*)&length, 4) != 0) return -1;
  if (length > *capacity) {
    *body = realloc(*body, length);
    if (*body == NULL) fail("realloc");
    *capacity = length;
  }
  if (readExactly(fd, *body, length) != 0) return -1;
  return (long)length;
}

typedef struct {
  long peakKiB, cpuMicroseconds, pageFaults;
} Usage;

static Usage finish(Child* child) {
  int status;
  struct rusage usage;
  if (wait4(child->pid, &status, 0, &usage) < 0) fail("wait4");
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    fprintf(stderr, "host_driver: host ended with status %d\n", status);
    exit(1);
  }
  Usage out;
#if defined(__APPLE__)
  out.peakKiB = usage.ru_maxrss / 1024; /* bytes there, KiB on Linux */
#else
  out.peakKiB = usage.ru_maxrss;
#endif
  out.cpuMicroseconds =
      (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000000L + usage.ru_utime.tv_usec + usage.ru_stime.tv_usec;
  out.pageFaults = usage.ru_minflt + usage.ru_majflt;
  return out;
}

static int oneshot(int runs, size_t size, char** argv) {
  size_t length;
  char* frame = request(size, &length);
  char* body = NULL;
  size_t capacity = 0;
  for (int i = 0; i < runs; ++i) {
    const double begin = now();
    Child child = start(argv);
    writeAll(child.in, frame, length);
    close(child.in);
    const long answer = readAnswer(child.out, &body, &capacity);
    char rest;
    while (read(child.out, &rest, 1) > 0) {
    }
    close(child.out);
    const Usage usage = finish(&child);
    const double elapsed = now() - begin;
    if (answer < 0) {
      fprintf(stderr, "host_driver: no answer\n");
      return 1;
    }
    printf("%.1f %ld %ld %ld %ld\n", elapsed * 1e6, usage.peakKiB, answer, usage.cpuMicroseconds, usage.pageFaults);
  }
  free(frame);
  free(body);
  return 0;
}

static int port(int count, char** argv) {
  size_t length;
  char* frame = request(0, &length);
  char* body = NULL;
  size_t capacity = 0;
  Child child = start(argv);
  const double begin = now();
  for (int i = 0; i < count; ++i) {
    writeAll(child.in, frame, length);
    if (readAnswer(child.out, &body, &capacity) < 0) {
      fprintf(stderr, "host_driver: no answer to message %d\n", i);
      return 1;
    }
  }
  const double elapsed = now() - begin;
  close(child.in);
  close(child.out);
  const Usage usage = finish(&child);
  printf("%.6f %.1f %ld\n", elapsed, count / elapsed, usage.peakKiB);
  free(frame);
  free(body);
  return 0;
}

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  if (argc >= 5 && strcmp(argv[1], "oneshot") == 0)
    return oneshot(atoi(argv[2]), strtoull(argv[3], NULL, 10), argv + 4);
  if (argc >= 4 && strcmp(argv[1], "port") == 0) return port(atoi(argv[2]), argv + 3);
  fprintf(stderr, "usage: host_driver oneshot RUNS SIZE PROGRAM [ARGS...]\n"
                  "       host_driver port COUNT PROGRAM [ARGS...]\n");
  return 2;
}
