// An application with one deliberate fault, for testing the conformance checker: it answers
// like a correct application in every other respect.
//
//   conformance_faulty_app FAULT SOCKET
//
//   none                 no fault
//   wrong-id             answers a "media.resolve" that reads with the id of the request before it
//   reversed-replies     answers the frames that arrive together in reverse order
//   exit-on-bad-json     exits on a body that is not JSON
//   oversized-reply      answers a request over 1 MiB with a reply of 2 MiB
//   keeps-connections    never closes a connection that its peer has closed
//   wrong-type           answers every request but "ping" and "download.new" with "app.shown",
//                        as a catch-all would
//   close-after-reply    closes each connection once it has answered one request
//   big-endian           writes the replies' length prefixes in network byte order
//
// A single-threaded poll loop on raw sockets: the library's server would not let replies leave
// out of order.

#include "platform/Platform.hpp"

#include <kesto/ipc.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <list>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace {

using namespace kesto::ipc;

struct ErrorPayload {
  std::string reason;
  explicit ErrorPayload(std::string reason) : reason(std::move(reason)) {}
  static constexpr auto fields() { return std::tuple{field("reason", &ErrorPayload::reason)}; }
};

const std::set<std::string_view> faults = {
    "none",       "wrong-id",          "reversed-replies", "exit-on-bad-json", "oversized-reply", "keeps-connections",
    "wrong-type", "close-after-reply", "big-endian"};

template <class P = EmptyPayload>
std::string envelope(const char* type, const std::string& id, std::optional<P> payload = std::nullopt) {
  return toJSON(Envelope<P>({.id = id, .type = type, .payload = std::move(payload)}));
}

class Application {
public:
  explicit Application(std::string_view fault) : fault_(fault) {}

  std::string answer(const std::string& message) {
    if (fault_ == "oversized-reply" && message.size() > static_cast<std::size_t>(NativeMessagingCodec::maxOutgoingSize))
      return error("", std::string(2u << 20, 'x'));
    std::optional<EnvelopeHead> head;
    try {
      head = fromJSON<EnvelopeHead>(message);
    } catch (const DecodeError& e) {
      if (fault_ == "exit-on-bad-json" && nlohmann::json::parse(message, nullptr, false).is_discarded()) std::exit(3);
      return error("", e.what());
    }
    const std::string previous = std::exchange(previousID_, head->id);
    const auto& type = head->type;
    if (type == MessageType::ping)
      return envelope(MessageType::pong, head->id,
                      std::optional(PongPayload("conformance-faulty-app", "1", std::nullopt)));
    if (type == MessageType::appShow) return envelope(MessageType::appShown, head->id);
    if (fault_ == "wrong-type" && type != MessageType::downloadNew) return envelope(MessageType::appShown, head->id);
    if (type == MessageType::mediaFound) return envelope(MessageType::mediaAccepted, head->id);
    try {
      if (type == MessageType::downloadNew) {
        (void)fromJSON<Envelope<DownloadNewPayload>>(message);
        return envelope(MessageType::downloadAccepted, head->id, std::optional(DownloadAcceptedPayload("d1")));
      }
      if (type == MessageType::mediaResolve) {
        (void)fromJSON<Envelope<MediaResolvePayload>>(message);
        return envelope(MessageType::mediaQualities, fault_ == "wrong-id" ? previous : head->id,
                        std::optional(MediaQualitiesPayload(
                            "t", {MediaQualityInfo("q", "Q", "s", 720, std::nullopt, std::nullopt, std::nullopt)})));
      }
      if (type == MessageType::mediaDownload) {
        (void)fromJSON<Envelope<MediaDownloadPayload>>(message);
        return envelope(MessageType::mediaAccepted, head->id);
      }
      if (type == MessageType::probePrefetch) {
        (void)fromJSON<Envelope<ProbePrefetchPayload>>(message);
        return envelope(MessageType::probePrefetchAck, head->id);
      }
    } catch (const DecodeError& e) {
      if (type == MessageType::downloadNew)
        return envelope(MessageType::downloadRejected, head->id, std::optional(DownloadRejectedPayload(e.what())));
      return error(head->id, e.what());
    }
    return error(head->id, "unknown type");
  }

  [[nodiscard]] bool reverses() const { return fault_ == "reversed-replies"; }
  [[nodiscard]] bool keepsConnections() const { return fault_ == "keeps-connections"; }
  [[nodiscard]] bool closesAfterReply() const { return fault_ == "close-after-reply"; }
  [[nodiscard]] bool bigEndian() const { return fault_ == "big-endian"; }

private:
  static std::string error(const std::string& id, std::string reason) {
    return envelope("error", id, std::optional(ErrorPayload(std::move(reason))));
  }

  std::string_view fault_;
  std::string previousID_;
};

struct Connection {
  int fd;
  std::string in;
  std::string out;
  bool reading = true;
};

void nonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

/// Cuts every whole frame off `in` and appends the replies to `out`.
void serve(Application& application, Connection& c) {
  std::vector<std::string> replies;
  while (c.in.size() >= 4) {
    std::uint32_t length = 0;
    std::memcpy(&length, c.in.data(), sizeof length);
    if (c.in.size() - 4 < length) break;
    replies.push_back(application.answer(c.in.substr(4, length)));
    c.in.erase(0, 4 + std::size_t{length});
    if (application.closesAfterReply()) {
      c.in.clear();
      c.reading = false;
      break;
    }
  }
  if (application.reverses()) std::reverse(replies.begin(), replies.end());
  for (const auto& reply : replies) {
    auto length = static_cast<std::uint32_t>(reply.size());
    if (application.bigEndian()) length = htonl(length);
    c.out.append(reinterpret_cast<const char*>(&length), sizeof length);
    c.out += reply;
  }
}

} // namespace

int main(int argc, char** argv) {
  if (argc != 3 || !faults.contains(argv[1])) {
    std::fprintf(stderr, "usage: conformance_faulty_app FAULT SOCKET\n");
    return 2;
  }
  std::signal(SIGPIPE, SIG_IGN);
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);

  Application application(argv[1]);
  const std::string path = argv[2];
  ::unlink(path.c_str());
  const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), std::min(path.size() + 1, sizeof address.sun_path - 1));
  if (::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::chmod(path.c_str(), 0600) != 0 || ::listen(listener, 4096) != 0) {
    std::perror("conformance_faulty_app: listen");
    return 1;
  }
  nonBlocking(listener);

  std::list<Connection> connections;
  std::vector<int> kept;
  for (;;) {
    std::vector<pollfd> entries{{listener, POLLIN, 0}};
    std::vector<Connection*> owners{nullptr};
    for (auto& c : connections) {
      entries.push_back({c.fd, static_cast<short>((c.reading ? POLLIN : 0) | (c.out.empty() ? 0 : POLLOUT)), 0});
      owners.push_back(&c);
    }
    if (::poll(entries.data(), entries.size(), -1) < 0 && errno != EINTR) return 1;

    if ((entries[0].revents & POLLIN) != 0) {
      for (int fd; (fd = ::accept(listener, nullptr, nullptr)) >= 0;) {
        // Only the user's own processes are served.
        if (kesto::platform::peerUserID(fd) != ::geteuid()) {
          ::close(fd);
          continue;
        }
        nonBlocking(fd);
        connections.push_back({fd, "", "", true});
      }
    }
    for (std::size_t i = 1; i < entries.size(); ++i) {
      Connection& c = *owners[i];
      if ((entries[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0 && c.reading) {
        char chunk[65536];
        ssize_t n;
        while ((n = ::read(c.fd, chunk, sizeof chunk)) > 0)
          c.in.append(chunk, static_cast<std::size_t>(n));
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) c.reading = false;
        serve(application, c);
      }
      if (!c.out.empty()) {
        const ssize_t n = ::write(c.fd, c.out.data(), c.out.size());
        if (n > 0) c.out.erase(0, static_cast<std::size_t>(n));
        if (n < 0 && errno != EAGAIN && errno != EINTR) c.out.clear();
      }
    }
    std::erase_if(connections, [&](const Connection& c) {
      if (c.reading || !c.out.empty()) return false;
      if (application.keepsConnections())
        kept.push_back(c.fd);
      else
        ::close(c.fd);
      return true;
    });
  }
}
