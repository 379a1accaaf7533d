/* The physical limit of the host's design: per message the same system calls as KestoHost
 * (read the frame from stdin, socket + connect to KESTO_SOCKET, write the frame, read one reply
 * frame, write it to stdout, close), with no JSON, no log and no C++ runtime.
 *
 * Like the host it refuses bodies over 1 MiB after connecting and answers "app.unreachable"
 * itself. Reading no JSON, it cannot learn the request's id, so its own answer carries an
 * empty one. The body is read straight behind its prefix, so the frame is never copied, and a
 * large one gets the same huge-page advice as the host's. */

#define _GNU_SOURCE
#include <errno.h>
#include <signal.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

enum { prefixSize = 4, maxOutgoingSize = 1048576, hugeBufferSize = 2 << 20 };

static const char unreachable[] = "{\"v\":5,\"id\":\"\",\"type\":\"app.unreachable\"}";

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

static int writeAll(int fd, const char* from, size_t count, int isSocket) {
  while (count > 0) {
    ssize_t n = isSocket ? send(fd, from, count, MSG_NOSIGNAL) : write(fd, from, count);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;
    from += n;
    count -= (size_t)n;
  }
  return 0;
}

static int connectTo(const char* path) {
  struct sockaddr_un address;
  memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  if (strlen(path) + 1 > 104) return -1;
  strcpy(address.sun_path, path);
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  if (connect(fd, (const struct sockaddr*)&address, sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

static int writeUnreachable(void) {
  char frame[prefixSize + sizeof unreachable];
  uint32_t length = sizeof unreachable - 1;
  memcpy(frame, &length, prefixSize);
  memcpy(frame + prefixSize, unreachable, length);
  return writeAll(STDOUT_FILENO, frame, prefixSize + length, 0);
}

/* One exchange on a connected socket; writes the reply frame to stdout. -1 when the exchange
 * failed, -2 when stdout is gone. */
static int exchange(int fd, const char* frame, size_t frameSize) {
  if (writeAll(fd, frame, frameSize, 1) != 0) return -1;
  uint32_t length;
  if (readExactly(fd, (char*)&length, prefixSize) != 0) return -1;
  char* reply = malloc(prefixSize + (size_t)length);
  if (reply == NULL) return -1;
  memcpy(reply, &length, prefixSize);
  int result = 0;
  if (readExactly(fd, reply + prefixSize, length) != 0)
    result = -1;
  else if (length <= maxOutgoingSize && writeAll(STDOUT_FILENO, reply, prefixSize + (size_t)length, 0) != 0)
    result = -2;
  free(reply);
  return result;
}

int main(void) {
  signal(SIGPIPE, SIG_IGN);
  const char* path = getenv("KESTO_SOCKET");
  if (path == NULL) return 1;
  for (;;) {
    uint32_t length;
    if (readExactly(STDIN_FILENO, (char*)&length, prefixSize) != 0 || length == 0) return 0;
    char* frame = malloc(prefixSize + (size_t)length);
    if (frame == NULL) return 0;
    memcpy(frame, &length, prefixSize);
#if defined(MADV_HUGEPAGE) /* Linux's transparent huge pages; macOS has no such advice */
    if (length >= hugeBufferSize) {
      const uintptr_t start = (uintptr_t)frame & ~(uintptr_t)4095;
      madvise((void*)start, (uintptr_t)frame + prefixSize + length - start, MADV_HUGEPAGE);
    }
#endif
    if (readExactly(STDIN_FILENO, frame + prefixSize, length) != 0) {
      free(frame);
      return 0;
    }
    int fd = connectTo(path);
    int result = -1;
    if (fd >= 0 && length <= maxOutgoingSize) result = exchange(fd, frame, prefixSize + (size_t)length);
    if (result == -1 && writeUnreachable() != 0) result = -2;
    if (fd >= 0) close(fd);
    free(frame);
    if (result == -2) return 0;
  }
}
