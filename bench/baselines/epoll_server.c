/* The limit for the application's side: one thread, one epoll set, non-blocking sockets, a
 * growing input buffer per connection and frames cut in place.
 *
 *   epoll_server SOCKET MODE
 *
 * MODE "echo" answers each frame with its own bytes; "ping" answers with a "pong" carrying the
 * request's id, found by a plain text search rather than a JSON reader (the cheapest possible
 * handling). A reply over 1 MiB cannot be framed: the connection is closed, as the library's
 * server closes it. Runs until SIGTERM or SIGINT. */

#define _GNU_SOURCE
#include <errno.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

enum { prefixSize = 4, maxOutgoingSize = 1048576, readChunk = 262144 };

typedef struct {
  char* data;
  size_t size, capacity;
} Buffer;

typedef struct {
  int fd;
  Buffer in, out;
  size_t outSent;
  int wantsWrite;
} Connection;

static int pingMode;
static volatile sig_atomic_t stopping;

static void onSignal(int signal) {
  (void)signal;
  stopping = 1;
}

static void reserve(Buffer* b, size_t more) {
  if (b->size + more <= b->capacity) return;
  size_t grown = b->capacity ? b->capacity : 65536;
  while (grown < b->size + more)
    grown *= 2;
  char* moved = realloc(b->data, grown);
  if (moved == NULL) abort();
  b->data = moved;
  b->capacity = grown;
}

static void append(Buffer* b, const void* bytes, size_t count) {
  reserve(b, count);
  memcpy(b->data + b->size, bytes, count);
  b->size += count;
}

/* Returns -1 for a body too large to frame, which is not appended. */
static int appendFrame(Buffer* out, const char* body, uint32_t length) {
  if (length > maxOutgoingSize) return -1;
  append(out, &length, prefixSize);
  append(out, body, length);
  return 0;
}

/* Returns -1 when the answer cannot be framed. */
static int answer(Connection* c, const char* body, uint32_t length) {
  if (!pingMode) return appendFrame(&c->out, body, length);
  static const char key[] = "\"id\":\"";
  const char* start = memmem(body, length, key, sizeof key - 1);
  const char* id = "";
  size_t idLength = 0;
  if (start != NULL) {
    id = start + sizeof key - 1;
    const char* end = memchr(id, '"', (size_t)(body + length - id));
    idLength = end ? (size_t)(end - id) : 0;
  }
  char reply[512];
  int n = snprintf(reply, sizeof reply,
                   "{\"v\":5,\"id\":\"%.*s\",\"type\":\"pong\",\"payload\":{\"app\":\"Kesto\",\"version\":\"0.1.0\"}}",
                   (int)(idLength < 256 ? idLength : 0), id);
  return appendFrame(&c->out, reply, (uint32_t)n);
}

static void closeConnection(Connection* c) {
  close(c->fd);
  free(c->in.data);
  free(c->out.data);
  free(c);
}

/* Sends what is pending; returns -1 when the connection is gone. */
static int flush(int epoll, Connection* c) {
  while (c->outSent < c->out.size) {
    ssize_t n = send(c->fd, c->out.data + c->outSent, c->out.size - c->outSent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (n <= 0) return -1;
    c->outSent += (size_t)n;
  }
  if (c->outSent == c->out.size) c->out.size = c->outSent = 0;
  int wants = c->outSent < c->out.size;
  if (wants != c->wantsWrite) {
    struct epoll_event event = {.events = EPOLLIN | (wants ? EPOLLOUT : 0), .data.ptr = c};
    epoll_ctl(epoll, EPOLL_CTL_MOD, c->fd, &event);
    c->wantsWrite = wants;
  }
  return 0;
}

/* Reads what has arrived and serves every whole frame; -1 when the peer has finished (the
 * frames that came before its end are served first) or a reply could not be framed. */
static int serve(Connection* c) {
  int ended = 0;
  for (;;) {
    reserve(&c->in, readChunk);
    size_t room = c->in.capacity - c->in.size;
    ssize_t n = read(c->fd, c->in.data + c->in.size, room);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (n <= 0) {
      ended = 1;
      break;
    }
    c->in.size += (size_t)n;
    if ((size_t)n < room) break; /* the socket is drained */
  }
  size_t at = 0;
  while (c->in.size - at >= prefixSize) {
    uint32_t length;
    memcpy(&length, c->in.data + at, prefixSize);
    if (c->in.size - at - prefixSize < length) break;
    if (answer(c, c->in.data + at + prefixSize, length) != 0) return -1;
    at += prefixSize + length;
  }
  if (at > 0) {
    memmove(c->in.data, c->in.data + at, c->in.size - at);
    c->in.size -= at;
  }
  return ended ? -1 : 0;
}

int main(int argc, char** argv) {
  if (argc != 3 || (strcmp(argv[2], "echo") != 0 && strcmp(argv[2], "ping") != 0)) {
    fprintf(stderr, "usage: epoll_server SOCKET echo|ping\n");
    return 2;
  }
  pingMode = strcmp(argv[2], "ping") == 0;
  struct sigaction action = {.sa_handler = onSignal};
  sigaction(SIGTERM, &action, NULL);
  sigaction(SIGINT, &action, NULL);
  signal(SIGPIPE, SIG_IGN);

  struct sockaddr_un address = {.sun_family = AF_UNIX};
  if (strlen(argv[1]) >= sizeof address.sun_path) return 2;
  strcpy(address.sun_path, argv[1]);
  unlink(argv[1]);
  int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (listener < 0 || bind(listener, (struct sockaddr*)&address, sizeof address) != 0 || listen(listener, 1024) != 0) {
    perror("epoll_server: listen");
    return 1;
  }
  int epoll = epoll_create1(EPOLL_CLOEXEC);
  struct epoll_event event = {.events = EPOLLIN, .data.ptr = NULL};
  epoll_ctl(epoll, EPOLL_CTL_ADD, listener, &event);

  struct epoll_event events[256];
  while (!stopping) {
    int ready = epoll_wait(epoll, events, 256, -1);
    for (int i = 0; i < ready; ++i) {
      Connection* c = events[i].data.ptr;
      if (c == NULL) {
        int fd;
        while ((fd = accept4(listener, NULL, NULL, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0) {
          Connection* fresh = calloc(1, sizeof *fresh);
          fresh->fd = fd;
          struct epoll_event e = {.events = EPOLLIN, .data.ptr = fresh};
          epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &e);
        }
        continue;
      }
      int over = 0;
      if (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) over = serve(c) != 0;
      if (flush(epoll, c) != 0) over = 1;
      if (over) closeConnection(c);
    }
  }
  close(listener);
  unlink(argv[1]);
  return 0;
}
