/* kesto-c-app: a complete application in C, on <kesto/ipc.h> alone.
 *
 *   kesto-c-app [SOCKET]
 *
 * Listens on SOCKET, or on the usual socket (KESTO_SOCKET moves it), until SIGINT or SIGTERM,
 * and answers every request with exactly one reply carrying the request's id:
 *
 *   ping -> pong, app.show -> app.shown, download.new -> download.accepted,
 *   media.resolve -> media.qualities, media.download and media.found -> media.accepted,
 *   probe.prefetch -> probe.prefetch.ack, anything else -> "error" (its own type).
 *
 * JSON is the application's business: the library hands over a message's bytes and sends a
 * reply's. A real application reads the payloads with a C JSON library of its choice (cJSON,
 * Debian's libcjson-dev, or Jansson, libjansson-dev); this one reads only the envelope's "id"
 * and "type", with the small scanner below, and copies the id into its reply as the request
 * wrote it, escapes and all. */
#define _POSIX_C_SOURCE 200809L

#include <kesto/ipc.h>

#include <pthread.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* ---- Reading the envelope's head ---- */

typedef struct {
  const char* at;
  const char* end;
} scanner;

typedef struct {
  const char* text; /* the JSON string as written, quotes included */
  size_t length;
} token;

static void skip_space(scanner* s) {
  while (s->at < s->end && (*s->at == ' ' || *s->at == '\t' || *s->at == '\n' || *s->at == '\r'))
    ++s->at;
}

static int scan_string(scanner* s, token* out) {
  const char* start = s->at;
  if (s->at >= s->end || *s->at != '"') return 0;
  for (++s->at; s->at < s->end; ++s->at) {
    const unsigned char c = (unsigned char)*s->at;
    if (c == '"') {
      ++s->at;
      if (out) {
        out->text = start;
        out->length = (size_t)(s->at - start);
      }
      return 1;
    }
    if (c < 0x20) return 0;
    if (c == '\\') {
      if (++s->at >= s->end) return 0;
      if (*s->at == 'u') {
        if (s->end - s->at < 5) return 0;
        for (int i = 1; i <= 4; ++i)
          if (!strchr("0123456789abcdefABCDEF", s->at[i]) || s->at[i] == '\0') return 0;
        s->at += 4;
      } else if (!strchr("\"\\/bfnrt", *s->at) || *s->at == '\0') {
        return 0;
      }
    }
  }
  return 0;
}

static int scan_value(scanner* s, int depth);

static int scan_members(scanner* s, int depth, token* id, token* type) {
  ++s->at; /* '{' */
  skip_space(s);
  if (s->at < s->end && *s->at == '}') return ++s->at, 1;
  for (;;) {
    token key;
    skip_space(s);
    if (!scan_string(s, &key)) return 0;
    skip_space(s);
    if (s->at >= s->end || *s->at != ':') return 0;
    ++s->at;
    skip_space(s);
    token* wanted = NULL;
    if (id && key.length == 4 && memcmp(key.text, "\"id\"", 4) == 0) wanted = id;
    if (type && key.length == 6 && memcmp(key.text, "\"type\"", 6) == 0) wanted = type;
    if (wanted) {
      if (!scan_string(s, wanted)) return 0;
    } else if (!scan_value(s, depth + 1)) {
      return 0;
    }
    skip_space(s);
    if (s->at >= s->end) return 0;
    if (*s->at == '}') return ++s->at, 1;
    if (*s->at++ != ',') return 0;
  }
}

static int scan_value(scanner* s, int depth) {
  if (depth > 64 || s->at >= s->end) return 0;
  switch (*s->at) {
  case '"':
    return scan_string(s, NULL);
  case '{':
    return scan_members(s, depth, NULL, NULL);
  case '[':
    ++s->at;
    skip_space(s);
    if (s->at < s->end && *s->at == ']') return ++s->at, 1;
    for (;;) {
      skip_space(s);
      if (!scan_value(s, depth + 1)) return 0;
      skip_space(s);
      if (s->at >= s->end) return 0;
      if (*s->at == ']') return ++s->at, 1;
      if (*s->at++ != ',') return 0;
    }
  default: {
    /* A number or a literal: its characters, checked loosely. */
    const char* start = s->at;
    while (s->at < s->end && strchr("0123456789+-.eEtruefalsn", *s->at) && *s->at != '\0')
      ++s->at;
    return s->at > start;
  }
  }
}

/* The raw "id" and "type" of an envelope; 0 when the message is no JSON object holding both. */
static int read_head(const char* message, size_t length, token* id, token* type) {
  scanner s = {message, message + length};
  id->text = type->text = NULL;
  skip_space(&s);
  if (s.at >= s.end || *s.at != '{' || !scan_members(&s, 0, id, type)) return 0;
  skip_space(&s);
  return s.at == s.end && id->text && type->text;
}

static int is_type(const token* type, const char* name) {
  return type->length == strlen(name) + 2 && memcmp(type->text + 1, name, type->length - 2) == 0;
}

/* ---- Answering ---- */

static atomic_ulong downloads;

/* Answers with an envelope of `type` carrying `id` (raw JSON) and `payload` (JSON, or NULL). */
static int answer(kesto_reply* reply, const token* id, const char* type, const char* payload) {
  const size_t size = id->length + strlen(type) + (payload ? strlen(payload) : 0) + 64;
  char* text = malloc(size);
  if (!text) {
    kesto_reply_close(reply);
    return 0;
  }
  const int length = snprintf(text, size, "{\"v\":%d,\"id\":%.*s,\"type\":\"%s\"%s%s}", KESTO_PROTOCOL_VERSION,
                              (int)id->length, id->text, type, payload ? ",\"payload\":" : "", payload ? payload : "");
  const kesto_status status = kesto_reply_send(reply, text, (size_t)length);
  free(text);
  return status == KESTO_OK ? 0 : 1;
}

static int handle(void* context, const char* message, size_t length, kesto_reply* reply) {
  (void)context;
  static const token noID = {"\"\"", 2};
  token id, type;
  if (!read_head(message, length, &id, &type) || id.length > 1024)
    return answer(reply, &noID, "error", "{\"reason\":\"not a readable envelope\"}");

  if (is_type(&type, "ping")) {
    char payload[96];
    const int version = kesto_ipc_version();
    snprintf(payload, sizeof payload, "{\"app\":\"kesto-c-app\",\"version\":\"%d.%d.%d\"}", version / 10000,
             version / 100 % 100, version % 100);
    return answer(reply, &id, "pong", payload);
  }
  if (is_type(&type, "app.show")) return answer(reply, &id, "app.shown", NULL);
  if (is_type(&type, "download.new")) {
    char payload[64];
    snprintf(payload, sizeof payload, "{\"downloadId\":\"c-download-%lu\"}", atomic_fetch_add(&downloads, 1) + 1);
    return answer(reply, &id, "download.accepted", payload);
  }
  if (is_type(&type, "media.resolve"))
    return answer(reply, &id, "media.qualities",
                  "{\"title\":\"Sample media\",\"qualities\":[{\"id\":\"1080p\",\"label\":\"1080p HD\","
                  "\"selector\":\"stream-1080+audio\",\"height\":1080,\"approxBytes\":734003200,\"container\":\"mp4\"},"
                  "{\"id\":\"audio\",\"label\":\"Audio only\",\"selector\":\"audio\",\"approxBytes\":52428800,"
                  "\"container\":\"m4a\",\"detail\":\"128 kbit/s\"}]}");
  if (is_type(&type, "media.download") || is_type(&type, "media.found"))
    return answer(reply, &id, "media.accepted", NULL);
  if (is_type(&type, "probe.prefetch")) return answer(reply, &id, "probe.prefetch.ack", NULL);
  return answer(reply, &id, "error", "{\"reason\":\"this application does not serve that type\"}");
}

/* ---- Serving ---- */

static int failed(const char* what, kesto_error* error) {
  fprintf(stderr, "kesto-c-app: %s: %s\n", what, kesto_error_message(error));
  kesto_error_free(error);
  return 1;
}

int main(int argc, char** argv) {
  if (argc > 2 || (argc == 2 && argv[1][0] == '-')) {
    fputs("Usage: kesto-c-app [SOCKET]\n", stderr);
    return 2;
  }
  /* Blocked before the server starts its threads, so that only sigwait below receives them. */
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, NULL);

  kesto_error* error = NULL;
  char* path = NULL;
  if (argc == 2) {
    path = malloc(strlen(argv[1]) + 1);
    if (path) strcpy(path, argv[1]);
  } else if (kesto_endpoint_socket_copy(&path, &error) != KESTO_OK) {
    return failed("no socket path", error);
  }
  if (!path) return 1;

  /* Every answer is given during the call, so the message is read in place. */
  kesto_server* server = NULL;
  if (kesto_server_create_in_place(path, handle, NULL, &server, &error) != KESTO_OK ||
      kesto_server_start(server, &error) != KESTO_OK) {
    kesto_server_destroy(server);
    free(path);
    return failed("cannot serve", error);
  }
  fprintf(stderr, "kesto-c-app: listening on %s\n", path);
  free(path);

  int received = 0;
  sigwait(&stop, &received);
  kesto_server_stop(server);
  kesto_server_destroy(server);
  return 0;
}
