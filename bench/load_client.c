/* Load for a frame server on a Unix socket, measured from outside.
 *
 *   load_client exchange SOCKET CONNECTIONS SIZE echo|ping SECONDS
 *       CONNECTIONS connections, each sending one request of SIZE bytes and waiting for its
 *       answer before the next. Prints "<exchanges> <seconds> <exchanges per second>
 *       <p50 us> <p99 us> <all exchanges>", the last counting the warm-up's and the last
 *       answers' too: all that the server's CPU time over the run was spent on.
 *   load_client first SOCKET CONNECTIONS SIZE echo|ping EXCHANGES
 *       The same load, from the first exchange on and without a warm-up, until EXCHANGES
 *       answers are in: what a server meets while its memory is cold. Prints the same line.
 *   load_client assemble SOCKET SIZE CHUNK
 *       One request of SIZE bytes written in CHUNK-byte writes, then a small request; the
 *       server answers in order, so the small one's answer marks the large frame as
 *       assembled and served; so does the close of a server that cannot frame the large one's
 *       answer (over 1 MiB). Prints "<seconds>".
 *
 * Requests are ping envelopes padded to SIZE, so one request serves both handlers. An answer
 * is checked: the same length in echo mode, a "pong" in ping mode. */

#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

typedef struct {
  int fd;
  char* request;
  size_t requestSize, sent;
  char* answer;
  size_t answerCapacity, received;
  double startedAt;
} Connection;

static double now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec * 1e-9;
}

static void fail(const char* what) {
  perror(what);
  exit(1);
}

/* A ping envelope of exactly `size` bytes (at least its unpadded length), behind its prefix. */
static char* request(const char* id, size_t size, size_t* frameSize) {
  char head[128];
  const int headLength =
      snprintf(head, sizeof head, "{\"v\":5,\"id\":\"%s\",\"type\":\"ping\",\"payload\":{\"pad\":\"", id);
  static const char tail[] = "\"}}";
  const size_t minimum = (size_t)headLength + sizeof tail - 1;
  if (size < minimum) size = minimum;
  char* frame = malloc(4 + size);
  if (frame == NULL) fail("malloc");
  const uint32_t prefix = (uint32_t)size;
  memcpy(frame, &prefix, 4);
  memcpy(frame + 4, head, (size_t)headLength);
  const size_t pad = size - minimum;
  for (size_t i = 0; i < pad; ++i)
    frame[4 + headLength + i] = (char)('a' + i % 26);
  memcpy(frame + 4 + headLength + pad, tail, sizeof tail - 1);
  *frameSize = 4 + size;
  return frame;
}

static int connectTo(const char* path) {
  struct sockaddr_un address = {.sun_family = AF_UNIX};
  strncpy(address.sun_path, path, sizeof address.sun_path - 1);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) fail("socket");
  for (int attempt = 0; connect(fd, (struct sockaddr*)&address, sizeof address) != 0; ++attempt) {
    if (attempt > 100 || (errno != EAGAIN && errno != ECONNREFUSED && errno != ENOENT)) fail("connect");
    usleep(10000);
  }
  return fd;
}

static int compareDoubles(const void* a, const void* b) {
  const double x = *(const double*)a, y = *(const double*)b;
  return (x > y) - (x < y);
}

static void watch(int epoll, Connection* c, uint32_t events) {
  struct epoll_event event = {.events = events, .data.ptr = c};
  if (epoll_ctl(epoll, EPOLL_CTL_MOD, c->fd, &event) != 0) fail("epoll_ctl");
}

/* Sends as much of the request as the socket takes; 1 when all of it is out. */
static int pushRequest(Connection* c) {
  while (c->sent < c->requestSize) {
    ssize_t n = send(c->fd, c->request + c->sent, c->requestSize - c->sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return 0;
    if (n <= 0) fail("send");
    c->sent += (size_t)n;
  }
  return 1;
}

/* Reads what has arrived; 1 when a whole answer is in. */
static int pullAnswer(Connection* c, int pingMode) {
  for (;;) {
    size_t want = 4;
    if (c->received >= 4) {
      uint32_t length;
      memcpy(&length, c->answer, 4);
      want = 4 + (size_t)length;
      if (c->received == want) break;
      if (want > c->answerCapacity) {
        c->answer = realloc(c->answer, want);
        if (c->answer == NULL) fail("realloc");
        c->answerCapacity = want;
      }
    }
    ssize_t n = read(c->fd, c->answer + c->received, want - c->received);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return 0;
    if (n == 0) {
      fprintf(stderr, "load_client: the server closed the connection\n");
      exit(1);
    }
    if (n < 0) fail("read");
    c->received += (size_t)n;
  }
  const size_t body = c->received - 4;
  const int ok = pingMode ? memmem(c->answer + 4, body, "\"pong\"", 6) != NULL : body + 4 == c->requestSize;
  if (!ok) {
    fprintf(stderr, "load_client: unexpected answer of %zu bytes\n", body);
    exit(1);
  }
  c->received = 0;
  return 1;
}

/* Runs for `seconds` after a tenth of that as warm-up; or, with `limit` > 0, from the start
 * until `limit` answers are in. */
static int exchange(const char* path, int connections, size_t size, int pingMode, double seconds, long limit) {
  int epoll = epoll_create1(EPOLL_CLOEXEC);
  Connection* all = calloc((size_t)connections, sizeof *all);
  size_t latencyCount = 0, latencyCapacity = 1 << 16;
  double* latencies = malloc(latencyCapacity * sizeof *latencies);
  for (int i = 0; i < connections; ++i) {
    Connection* c = &all[i];
    char id[32];
    snprintf(id, sizeof id, "load-%d", i);
    c->fd = connectTo(path);
    if (fcntl(c->fd, F_SETFL, O_NONBLOCK) != 0) fail("fcntl");
    c->request = request(id, size, &c->requestSize);
    c->answerCapacity = c->requestSize + 4096;
    c->answer = malloc(c->answerCapacity);
    struct epoll_event event = {.events = 0, .data.ptr = c};
    if (epoll_ctl(epoll, EPOLL_CTL_ADD, c->fd, &event) != 0) fail("epoll_ctl");
  }
  /* A short warm-up whose exchanges are not counted: first connections, first allocations. */
  const double warmUp = limit > 0 ? 0 : seconds / 10;
  const double begin = now();
  const double countFrom = begin + warmUp;
  const double end = limit > 0 ? 1e300 : countFrom + seconds;
  double last = begin;
  for (int i = 0; i < connections; ++i) {
    all[i].startedAt = now();
    watch(epoll, &all[i], pushRequest(&all[i]) ? EPOLLIN : EPOLLOUT);
  }
  struct epoll_event events[256];
  int active = connections;
  long counted = 0;
  long completed = 0;
  while (active > 0) {
    const int ready = epoll_wait(epoll, events, 256, 1000);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) fail("epoll_wait");
    for (int i = 0; i < ready; ++i) {
      Connection* c = events[i].data.ptr;
      if (events[i].events & EPOLLOUT) {
        if (pushRequest(c)) watch(epoll, c, EPOLLIN);
        continue;
      }
      if (!pullAnswer(c, pingMode)) continue;
      ++completed;
      const double done = now();
      /* Completions inside the window count, whenever they started: a window shorter than
       * one exchange still measures throughput. */
      if (done >= countFrom && done <= end) {
        if (latencyCount == latencyCapacity) {
          latencyCapacity *= 2;
          latencies = realloc(latencies, latencyCapacity * sizeof *latencies);
        }
        latencies[latencyCount++] = (done - c->startedAt) * 1e6;
        ++counted;
        last = done;
      }
      /* With a limit, a connection stops once the answers still to come are all in flight. */
      if (done >= end || (limit > 0 && counted + active - 1 >= limit)) {
        watch(epoll, c, 0);
        --active;
        continue;
      }
      c->sent = 0;
      c->startedAt = done;
      watch(epoll, c, pushRequest(c) ? EPOLLIN : EPOLLOUT);
    }
  }
  if (limit > 0) seconds = last - begin;
  qsort(latencies, latencyCount, sizeof *latencies, compareDoubles);
  const double p50 = latencyCount ? latencies[latencyCount / 2] : 0;
  const double p99 = latencyCount ? latencies[(size_t)((double)latencyCount * 0.99)] : 0;
  printf("%ld %.6f %.1f %.1f %.1f %ld\n", counted, seconds, (double)counted / seconds, p50, p99, completed);
  for (int i = 0; i < connections; ++i) {
    close(all[i].fd);
    free(all[i].request);
    free(all[i].answer);
  }
  free(all);
  free(latencies);
  close(epoll);
  return 0;
}

static int assemble(const char* path, size_t size, size_t chunk) {
  size_t largeSize, smallSize;
  char* large = request("large", size, &largeSize);
  char* small = request("small", 0, &smallSize);
  const int fd = connectTo(path);
  const double begin = now();
  for (size_t at = 0; at < largeSize; at += chunk) {
    const size_t count = largeSize - at < chunk ? largeSize - at : chunk;
    for (size_t done = 0; done < count;) {
      ssize_t n = send(fd, large + at + done, count - done, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) fail("send");
      done += (size_t)n;
    }
  }
  /* A server that closes on the large frame may do so before the small one is written. */
  int closed = 0;
  for (size_t done = 0; done < smallSize && !closed;) {
    ssize_t n = send(fd, small + done, smallSize - done, MSG_NOSIGNAL);
    if (n < 0 && (errno == EPIPE || errno == ECONNRESET))
      closed = 1;
    else if (n <= 0)
      fail("send");
    else
      done += (size_t)n;
  }
  /* Answers over 1 MiB cannot be framed: what comes back is the small one's, or the close. */
  uint32_t length = 0;
  char* answer = malloc(1 << 20);
  for (size_t got = 0; !closed && got < 4;) {
    ssize_t n = read(fd, (char*)&length + got, 4 - got);
    if ((n == 0 && got == 0) || (n < 0 && errno == ECONNRESET))
      closed = 1;
    else if (n <= 0)
      fail("read");
    else
      got += (size_t)n;
  }
  for (size_t got = 0; !closed && got < length;) {
    ssize_t n = read(fd, answer, length - got < (1 << 20) ? length - got : (1 << 20));
    if (n <= 0) fail("read");
    got += (size_t)n;
  }
  printf("%.6f\n", now() - begin);
  close(fd);
  free(answer);
  free(large);
  free(small);
  return 0;
}

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  if (argc == 7 && strcmp(argv[1], "exchange") == 0)
    return exchange(argv[2], atoi(argv[3]), strtoull(argv[4], NULL, 10), strcmp(argv[5], "ping") == 0, atof(argv[6]),
                    0);
  if (argc == 7 && strcmp(argv[1], "first") == 0)
    return exchange(argv[2], atoi(argv[3]), strtoull(argv[4], NULL, 10), strcmp(argv[5], "ping") == 0, 0,
                    atol(argv[6]));
  if (argc == 5 && strcmp(argv[1], "assemble") == 0)
    return assemble(argv[2], strtoull(argv[3], NULL, 10), strtoull(argv[4], NULL, 10));
  fprintf(stderr, "usage: load_client exchange SOCKET CONNECTIONS SIZE echo|ping SECONDS\n"
                  "       load_client first SOCKET CONNECTIONS SIZE echo|ping EXCHANGES\n"
                  "       load_client assemble SOCKET SIZE CHUNK\n");
  return 2;
}
