#include "Checks.hpp"

#include "Platform.hpp"
#include "Requests.hpp"
#include "TimedConnection.hpp"

#include <kesto/ipc.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <thread>
#include <utility>

namespace kesto::conformance {

namespace {

using namespace std::chrono_literals;
using ipc::EnvelopeHead;
using ipc::fromJSON;

/// The longest wait for one reply to a small request. Generous: the application may be a
/// debug build under a sanitizer on a loaded machine.
constexpr auto replyWait = 5s;
/// The longest wait for the answer to a request of many megabytes.
constexpr auto largeReplyWait = 60s;
/// How long the check listens for a second reply after the first.
constexpr auto extraReplyWait = 250ms;

/// What a connection closed after some of its requests' replies wants.
const std::string servesOn = "every request on a connection answered: an application serves any number of frames on "
                             "one connection, in turn, until its peer closes it";

/// "1 reply", "2 replies".
std::string replies(std::size_t count) { return std::to_string(count) + (count == 1 ? " reply" : " replies"); }

/// A check's failure: what was sent, what came back, and what the protocol wants.
struct Failure {
  std::string sent;
  std::string got;
  std::string wants;
};

/// The end of a check's time, and the deadlines of single waits within it.
class Budget {
public:
  explicit Budget(std::chrono::seconds limit) : end_(after(limit)), limit_(limit) {}
  [[nodiscard]] Deadline within(Clock::duration wait) const { return std::min(after(wait), end_); }
  [[nodiscard]] bool spent() const { return Clock::now() >= end_; }
  [[nodiscard]] std::string waited(Clock::duration wait) const {
    if (spent()) return "the check's time limit of " + std::to_string(limit_.count()) + " s";
    char text[32];
    std::snprintf(text, sizeof text, "%g s", std::chrono::duration<double>(wait).count());
    return text;
  }

private:
  Deadline end_;
  std::chrono::seconds limit_;
};

/// Notes of a check, each said once, in the order they came.
class Notes {
public:
  void add(std::string note) {
    if (std::find(notes_.begin(), notes_.end(), note) == notes_.end()) notes_.push_back(std::move(note));
  }
  void addIf(const std::optional<std::string>& note) {
    if (note) add(*note);
  }
  [[nodiscard]] std::string joined() const {
    std::string text;
    for (const auto& note : notes_)
      text += (text.empty() ? "" : "; ") + note;
    return text;
  }

private:
  std::vector<std::string> notes_;
};

TimedConnection connect(const Settings& settings, const Budget& budget, const std::string& sent) {
  try {
    return TimedConnection::open(settings.socket, budget.within(replyWait));
  } catch (const TimedConnection::ConnectError& e) {
    throw Failure{sent, std::string("no connection: ") + e.what(), "the application to accept a connection"};
  }
}

/// What a connection that gave no frame did instead.
std::string noFrame(const TimedConnection& c, const Budget& budget, Clock::duration waited) {
  switch (c.end()) {
  case TimedConnection::End::clean:
    return "the connection closed without a reply";
  case TimedConnection::End::midFrame:
    return "the connection closed in the middle of a reply frame";
  case TimedConnection::End::tooLarge:
    if (const auto hint = byteOrderHint(c.announced()))
      return "a reply frame announcing " + std::to_string(c.announced()) + " bytes (" + *hint + ")";
    return "a reply frame announcing " + std::to_string(c.announced()) + " bytes";
  case TimedConnection::End::open:
    break;
  }
  return "no reply within " + budget.waited(waited);
}

/// The next reply on `c`, or the failure of not getting one.
Frame expectReply(TimedConnection& c, const Budget& budget, const std::string& sent, Clock::duration wait = replyWait) {
  if (auto frame = c.nextFrame(budget.within(wait))) return std::move(*frame);
  const auto got = noFrame(c, budget, wait);
  const std::string wants =
      c.end() == TimedConnection::End::tooLarge
          ? "a reply of at most " + std::to_string(ipc::NativeMessagingCodec::maxOutgoingSize) + " bytes"
          : "exactly one reply to each request, carrying the request's id";
  throw Failure{sent, got, wants};
}

void judge(const Frame& reply, const std::optional<std::string>& id, Notes& notes, const std::string& sent,
           std::string_view requestType = {}) {
  const Verdict verdict = judgeReply(reply.body, reply.length, id, requestType);
  if (verdict.wants) throw Failure{sent, "the reply " + shown(reply.body), *verdict.wants};
  notes.addIf(verdict.note);
}

std::optional<std::string> idOf(const Frame& reply) {
  try {
    return fromJSON<EnvelopeHead>(reply.body).id;
  } catch (const ipc::DecodeError&) {
    return std::nullopt;
  }
}

/// A "ping" on a fresh connection gets its reply: the application still serves.
void servesPing(const Settings& settings, const Budget& budget, Notes& notes, const std::string& when,
                const std::string& id) {
  const Request request = ping(id);
  const std::string sent = when + ", a \"ping\" on a fresh connection " + shown(request.body);
  TimedConnection c = connect(settings, budget, sent);
  c.queueFrame(request.body);
  judge(expectReply(c, budget, sent), request.id, notes, sent);
}

Outcome passed(const Notes& notes) { return {Outcome::Status::pass, notes.joined()}; }

std::string milliseconds(Clock::duration d) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f ms", std::chrono::duration<double, std::milli>(d).count());
  return text;
}

// ---- the checks ----

Outcome catalogue(const Settings& settings, std::chrono::seconds limit) {
  const Budget budget(limit);
  Notes notes;
  std::string leftOut;
  for (const auto& type : requestTypes()) {
    // A type the application does not serve yet must still be answered, or the host waits for
    // ever; what the answer says is the application's.
    const bool served =
        !settings.serves || std::find(settings.serves->begin(), settings.serves->end(), type) != settings.serves->end();
    if (!served) leftOut += (leftOut.empty() ? "" : ", ") + type;
    for (const auto& request : validRequests(type, "catalogue-" + type + "-")) {
      // As the host does: a connection of its own for each request.
      const std::string sent = request.label + " " + shown(request.body);
      TimedConnection c = connect(settings, budget, sent);
      c.queueFrame(request.body);
      const Frame reply = expectReply(c, budget, sent);
      judge(reply, request.id, notes, sent, served ? std::string_view(type) : std::string_view());
      // Exactly one: once nothing more is coming, nothing more may come back.
      c.shutdownWrite();
      if (const auto extra = c.nextFrame(budget.within(extraReplyWait)))
        throw Failure{sent, "a second reply " + shown(extra->body) + " after " + shown(reply.body),
                      "exactly one reply to each request"};
    }
  }
  if (leftOut.empty()) return passed(notes);
  const std::string others = notes.joined();
  return {Outcome::Status::pass, "left out (--serves), only their answer and its id judged: " + leftOut +
                                     (others.empty() ? "" : "; " + others)};
}

Outcome order(const Settings& settings, std::chrono::seconds limit) {
  constexpr int count = 200;
  const Budget budget(limit);
  Notes notes;
  const std::string sent = std::to_string(count) +
                           " \"ping\" requests written back to back on one connection, ids \"order-1\" to \"order-" +
                           std::to_string(count) + "\"";
  std::vector<std::string> ids;
  TimedConnection c = connect(settings, budget, sent);
  for (int i = 1; i <= count; ++i) {
    const Request request = ping("order-" + std::to_string(i));
    ids.push_back(*request.id);
    c.queueFrame(request.body);
  }
  for (int i = 0; i < count; ++i) {
    Frame reply;
    try {
      reply = expectReply(c, budget, sent);
    } catch (Failure& failure) {
      if (i > 0 && c.end() == TimedConnection::End::clean) {
        failure.got = replies(static_cast<std::size_t>(i)) + ", then the connection closed";
        failure.wants = servesOn;
      } else {
        failure.got = replies(static_cast<std::size_t>(i)) + ", then " + failure.got;
      }
      throw;
    }
    judge(reply, std::nullopt, notes, sent);
    const auto id = idOf(reply);
    if (id == ids[static_cast<std::size_t>(i)]) continue;
    const auto whose = std::find(ids.begin(), ids.end(), *id);
    const std::string owner = whose == ids.end() ? "an id that no request carried"
                                                 : "the id of request " + std::to_string(whose - ids.begin() + 1);
    throw Failure{sent, "reply " + std::to_string(i + 1) + " carrying " + shown(*id) + ", " + owner,
                  "the replies in the order of the requests: reply " + std::to_string(i + 1) + " to carry " +
                      shown(ids[static_cast<std::size_t>(i)])};
  }
  return passed(notes);
}

Outcome manyConnections(const Settings& settings, std::chrono::seconds limit) {
  constexpr int connections = 64;
  constexpr int perConnection = 50;
  const Budget budget(limit);
  Notes notes;
  const std::string sent = std::to_string(perConnection) + " pipelined \"ping\" requests on each of " +
                           std::to_string(connections) + " connections at once, ids \"conn-C-N\"";

  std::vector<TimedConnection> open;
  std::map<std::string, int> owner; // id -> connection index
  for (int c = 0; c < connections; ++c) {
    open.push_back(connect(settings, budget, sent));
    for (int n = 1; n <= perConnection; ++n) {
      const Request request = ping("conn-" + std::to_string(c + 1) + "-" + std::to_string(n));
      owner.emplace(*request.id, c);
      open.back().queueFrame(request.body);
    }
  }
  std::vector<TimedConnection*> all;
  for (auto& c : open)
    all.push_back(&c);
  std::vector<std::vector<Frame>> received(connections);
  const auto collect = [&] {
    bool done = true;
    for (int c = 0; c < connections; ++c) {
      while (auto frame = open[static_cast<std::size_t>(c)].takeFrame())
        received[static_cast<std::size_t>(c)].push_back(std::move(*frame));
      if (received[static_cast<std::size_t>(c)].size() < perConnection &&
          open[static_cast<std::size_t>(c)].end() == TimedConnection::End::open)
        done = false;
    }
    return done;
  };
  (void)TimedConnection::pumpUntil(all, budget.within(30s), collect);

  // Order within a connection is the order check's; here every reply must come back on its
  // own connection, once.
  for (int c = 0; c < connections; ++c) {
    std::set<std::string> seen;
    const auto& frames = received[static_cast<std::size_t>(c)];
    for (const auto& reply : frames) {
      judge(reply, std::nullopt, notes, sent);
      const auto id = *idOf(reply);
      const auto whose = owner.find(id);
      const std::string on = "on connection " + std::to_string(c + 1) + ", ";
      if (whose == owner.end())
        throw Failure{sent, on + "a reply carrying " + shown(id) + ", which no request carried",
                      "each reply to carry the id of its request"};
      if (whose->second != c)
        throw Failure{sent,
                      on + "the reply to " + shown(id) + ", sent on connection " + std::to_string(whose->second + 1),
                      "each reply on the connection of its request"};
      if (!seen.insert(id).second)
        throw Failure{sent, on + "two replies carrying " + shown(id), "exactly one reply to each request"};
    }
    if (frames.size() < perConnection) {
      const bool closedAfterReplies =
          !frames.empty() && open[static_cast<std::size_t>(c)].end() == TimedConnection::End::clean;
      throw Failure{sent,
                    "on connection " + std::to_string(c + 1) + ", " + std::to_string(frames.size()) + " of " +
                        replies(perConnection) + ", then " + noFrame(open[static_cast<std::size_t>(c)], budget, 30s),
                    closedAfterReplies ? servesOn : "a reply to every request on every connection"};
    }
  }
  return passed(notes);
}

Outcome limits(const Settings& settings, std::chrono::seconds limit) {
  const Budget budget(limit);
  Notes notes;
  // A large download (a POST body) that the application reads with its record, and the
  // browser's largest message as a "media.found", whose payload no record reads.
  const std::pair<std::size_t, const char*> large[] = {{std::size_t{8} << 20, ipc::MessageType::downloadNew},
                                                       {std::size_t{64} << 20, ipc::MessageType::mediaFound}};
  for (const auto& [size, type] : large) {
    const Request request = largeRequest(size, type, "limits-" + std::to_string(size >> 20) + "MiB");
    const std::string sent = request.label + " " + shown(request.body, 80);
    {
      TimedConnection c = connect(settings, budget, sent);
      c.queueFrame(request.body);
      if (const auto reply = c.nextFrame(budget.within(largeReplyWait))) {
        judge(*reply, request.id, notes, sent);
      } else if (c.end() == TimedConnection::End::clean) {
        notes.add("closes the connection on a request of " + std::to_string(size) + " bytes");
      } else {
        throw Failure{sent, noFrame(c, budget, largeReplyWait),
                      c.end() == TimedConnection::End::tooLarge
                          ? "a reply of at most " + std::to_string(ipc::NativeMessagingCodec::maxOutgoingSize) +
                                " bytes"
                          : "a reply of at most " + std::to_string(ipc::NativeMessagingCodec::maxOutgoingSize) +
                                " bytes carrying the request's id, or a clean close"};
      }
    }
    servesPing(settings, budget, notes, "after " + request.label, "limits-after-" + std::to_string(size >> 20) + "MiB");
  }
  return passed(notes);
}

Outcome badInput(const Settings& settings, std::chrono::seconds limit) {
  const Budget budget(limit);
  Notes notes;
  const std::string throughout = "a connection kept open throughout";
  TimedConnection other = connect(settings, budget, throughout);
  int k = 0;
  for (const auto& request : badRequests("bad-input-")) {
    ++k;
    const Request next = ping("bad-input-next-" + std::to_string(k));
    const std::string sent = request.label + " " + shown(request.body) + ", then " + shown(next.body);
    {
      TimedConnection c = connect(settings, budget, sent);
      c.queueFrame(request.body);
      c.queueFrame(next.body);
      for (int before = 0;;) {
        const auto reply = c.nextFrame(budget.within(replyWait));
        if (!reply) {
          if (c.end() == TimedConnection::End::clean) break; // closing cleanly is allowed
          throw Failure{sent, noFrame(c, budget, replyWait),
                        "at most one reply to a request that is not valid, then the next request served or the "
                        "connection closed cleanly"};
        }
        if (idOf(*reply) == next.id) {
          judge(*reply, next.id, notes, sent);
          break;
        }
        if (++before > 1)
          throw Failure{sent, "a second reply " + shown(reply->body),
                        "at most one reply to a request that is not valid"};
        judge(*reply, request.id, notes, sent);
      }
    }
    // The fault stays with its connection. An application that closes each connection after
    // one reply (which the order check fails) closes this one too: then a new one stands in.
    const Request aside = ping("bad-input-aside-" + std::to_string(k));
    const std::string asideSent = "after " + request.label + ", " + shown(aside.body) + " on " + throughout;
    const std::string goesOn = "the application to go on serving its other connections";
    other.queueFrame(aside.body);
    std::optional<Frame> reply = other.nextFrame(budget.within(replyWait));
    if (!reply && other.end() == TimedConnection::End::clean && k > 1) {
      notes.add("closes a connection after one reply");
      try {
        other = TimedConnection::open(settings.socket, budget.within(replyWait));
      } catch (const TimedConnection::ConnectError& e) {
        throw Failure{asideSent, std::string("the connection closed, and a new one failed: ") + e.what(), goesOn};
      }
      other.queueFrame(aside.body);
      reply = other.nextFrame(budget.within(replyWait));
    }
    if (!reply) throw Failure{asideSent, noFrame(other, budget, replyWait), goesOn};
    judge(*reply, aside.id, notes, asideSent);
  }
  servesPing(settings, budget, notes, "after the bad input", "bad-input-after");
  return passed(notes);
}

Outcome peerFaults(const Settings& settings, std::chrono::seconds limit) {
  constexpr int burst = 1000;
  const Budget budget(limit);
  Notes notes;
  servesPing(settings, budget, notes, "before the faults", "peer-faults-first");

  std::optional<std::size_t> before;
  if (!settings.pid) {
    notes.add("open descriptors not counted (give --pid)");
  } else if (before = platform::openDescriptorCount(*settings.pid); !before) {
    notes.add("open descriptors of process " + std::to_string(*settings.pid) + " cannot be counted here");
  }

  const auto cutShort = [&](std::string bytes, const std::string& what, const std::string& id) {
    {
      TimedConnection c = connect(settings, budget, what);
      c.queue(bytes);
      c.flush(budget.within(replyWait));
    }
    servesPing(settings, budget, notes, "after " + what, id);
  };
  const auto hundred = static_cast<std::uint32_t>(100);
  const std::string prefix100(reinterpret_cast<const char*>(&hundred), sizeof hundred);
  cutShort(prefix100.substr(0, 2), "a connection closed after 2 bytes of a frame's prefix", "peer-faults-prefix");
  cutShort(prefix100 + R"({"v":5,"id")", "a connection closed after 11 of a frame's 100 body bytes",
           "peer-faults-body");

  {
    const std::string what = "a connection that announced a frame of 4294967295 bytes and went silent";
    TimedConnection silent = connect(settings, budget, what);
    silent.queue(std::string("\xff\xff\xff\xff", 4) + R"({"v":5,"id":"peer-faults-4GB","type":"ping")");
    silent.flush(budget.within(replyWait));
    std::this_thread::sleep_for(100ms);
    servesPing(settings, budget, notes, "while " + what, "peer-faults-silent");
  }

  {
    const std::string what = std::to_string(burst) + " connections opened and closed at once";
    platform::raiseDescriptorLimit(burst + 256);
    std::vector<TimedConnection> many;
    try {
      for (int i = 0; i < burst; ++i)
        many.push_back(TimedConnection::open(settings.socket, budget.within(20s)));
    } catch (const TimedConnection::ConnectError& e) {
      // Our own descriptors may run out before the application's do.
      if (e.code() != EMFILE && e.code() != ENFILE)
        throw Failure{what, "connection " + std::to_string(many.size() + 1) + " failed: " + e.what(),
                      "the application to accept many connections"};
      notes.add("only " + std::to_string(many.size()) + " connections could be opened at once here");
    }
    many.clear();
    servesPing(settings, budget, notes, "after " + what, "peer-faults-burst");
  }

  if (before) {
    // Closing takes the application a moment; wait for its count to come back down.
    std::optional<std::size_t> now;
    const auto deadline = budget.within(replyWait);
    while ((now = platform::openDescriptorCount(*settings.pid)) && *now > *before && Clock::now() < deadline)
      std::this_thread::sleep_for(50ms);
    if (now && *now > *before)
      throw Failure{"the faults above (connections cut short, a frame announced and never sent, " +
                        std::to_string(burst) + " connections opened and closed)",
                    "the application's open descriptors went from " + std::to_string(*before) + " to " +
                        std::to_string(*now),
                    "no descriptor kept for a connection that has ended"};
    if (now) notes.add("open descriptors: " + std::to_string(*before) + " before, " + std::to_string(*now) + " after");
  }
  return passed(notes);
}

std::string modeText(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

Outcome privacy(const Settings& settings, std::chrono::seconds) {
  Notes notes;
  const std::string looked = "nothing: looked at the socket file " + shown(settings.socket.string());
  struct stat socketStatus {};
  if (::stat(settings.socket.c_str(), &socketStatus) != 0)
    throw Failure{looked, std::string("cannot look at it: ") + std::strerror(errno),
                  "a socket file that can be looked at"};
  if (!S_ISSOCK(socketStatus.st_mode))
    throw Failure{looked, "a file that is not a socket", "the application's socket at this path"};
  if ((socketStatus.st_mode & 077) != 0)
    throw Failure{looked, "mode " + modeText(socketStatus.st_mode),
                  "a socket file that only its user can use: no access for group or others (0600)"};

  const auto directory = settings.socket.has_parent_path() ? settings.socket.parent_path() : std::filesystem::path(".");
  const std::string lookedDirectory = "nothing: looked at the socket's directory " + shown(directory.string());
  struct stat directoryStatus {};
  if (::stat(directory.c_str(), &directoryStatus) != 0)
    throw Failure{lookedDirectory, std::string("cannot look at it: ") + std::strerror(errno),
                  "a directory that can be looked at"};
  if (directoryStatus.st_uid != socketStatus.st_uid)
    throw Failure{lookedDirectory,
                  "a directory owned by uid " + std::to_string(directoryStatus.st_uid) + ", the socket by uid " +
                      std::to_string(socketStatus.st_uid),
                  "the socket's directory owned by the socket's user"};
  if ((directoryStatus.st_mode & 022) != 0)
    throw Failure{lookedDirectory, "mode " + modeText(directoryStatus.st_mode),
                  "a directory that no one but its user can write to (0700 or 0755)"};

  if (::geteuid() != 0) {
    notes.add("a connection from another user was not tried (that needs root)");
    return passed(notes);
  }
  const std::string frame = ipc::NativeMessagingCodec::encode(ping("privacy-other-user").body);
  const auto attempt = platform::connectAsOtherUser(settings.socket, socketStatus.st_uid, frame, replyWait);
  const std::string sent = "a \"ping\" from another user (" + attempt.detail + ")";
  switch (attempt.outcome) {
  case platform::ForeignAttempt::Outcome::closed:
    notes.add("a connection from another user (" + attempt.detail + ") was closed without a reply");
    break;
  case platform::ForeignAttempt::Outcome::refused:
    notes.add("a connection from another user (" + attempt.detail + ") was refused by the file system");
    break;
  case platform::ForeignAttempt::Outcome::replied:
    throw Failure{sent, "a reply", "a connection from another user closed without a reply"};
  case platform::ForeignAttempt::Outcome::leftOpen:
    throw Failure{sent, "the connection left open and unanswered for " + std::to_string(replyWait.count()) + " s",
                  "a connection from another user closed without a reply"};
  case platform::ForeignAttempt::Outcome::notAttempted:
    notes.add("a connection from another user was not tried: " + attempt.detail);
    break;
  }
  return passed(notes);
}

Outcome latency(const Settings& settings, std::chrono::seconds limit) {
  constexpr int roundTrips = 1000;
  const Budget budget(limit);
  const auto percentiles = [](std::vector<Clock::duration> times) {
    std::sort(times.begin(), times.end());
    const auto at = [&times](int percent) {
      return times[(times.size() * static_cast<std::size_t>(percent) + 99) / 100 - 1];
    };
    return "p50 " + milliseconds(at(50)) + ", p99 " + milliseconds(at(99));
  };
  // Only measured, never judged: the other checks judge the replies. A series ends early at the
  // first request without a reply, or when the check's time is up, and says so.
  std::vector<std::string> parts;
  const auto report = [&](const std::string& series, const std::vector<Clock::duration>& times,
                          const std::string& stopped) {
    std::string text = series + ", ";
    if (times.size() == roundTrips)
      text += percentiles(times);
    else if (times.empty())
      text += "not measured: " + stopped;
    else
      text += percentiles(times) + " over the first " + std::to_string(times.size()) + " (then " + stopped + ")";
    parts.push_back(text);
  };
  const auto stoppedBy = [&](const std::optional<TimedConnection>& c) {
    if (budget.spent()) return "the check's time limit of " + std::to_string(limit.count()) + " s";
    if (!c) return std::string("no connection");
    return noFrame(*c, budget, replyWait);
  };

  std::vector<Clock::duration> own;
  std::string ownStopped;
  for (int i = 1; i <= roundTrips && ownStopped.empty(); ++i) {
    const auto start = Clock::now();
    std::optional<TimedConnection> c;
    try {
      c = TimedConnection::open(settings.socket, budget.within(replyWait));
      c->queueFrame(ping("latency-own-" + std::to_string(i)).body);
      if (c->nextFrame(budget.within(replyWait))) {
        own.push_back(Clock::now() - start);
        continue;
      }
    } catch (const TimedConnection::ConnectError&) {
    }
    ownStopped = stoppedBy(c);
  }
  report("with a connection each, as the host makes them", own, ownStopped);

  std::vector<Clock::duration> shared;
  std::string sharedStopped;
  std::optional<TimedConnection> c;
  try {
    c = TimedConnection::open(settings.socket, budget.within(replyWait));
  } catch (const TimedConnection::ConnectError&) {
    sharedStopped = stoppedBy(c);
  }
  for (int i = 1; i <= roundTrips && sharedStopped.empty(); ++i) {
    const auto start = Clock::now();
    c->queueFrame(ping("latency-shared-" + std::to_string(i)).body);
    if (c->nextFrame(budget.within(replyWait)))
      shared.push_back(Clock::now() - start);
    else
      sharedStopped = stoppedBy(c);
  }
  report("on one connection", shared, sharedStopped);

  std::string detail = "ping round trips, " + std::to_string(roundTrips) + " each: " + parts[0] + "; " + parts[1];
  if (own.empty() && shared.empty()) return {Outcome::Status::skip, detail};
  return {Outcome::Status::pass, detail};
}

/// Runs a check and turns its failure into the outcome.
template <Outcome (*Body)(const Settings&, std::chrono::seconds)>
Outcome guarded(const Settings& settings, std::chrono::seconds limit) {
  try {
    return Body(settings, limit);
  } catch (const Failure& failure) {
    return {Outcome::Status::fail, "sent " + failure.sent + "; got " + failure.got + "; wants " + failure.wants};
  }
}

} // namespace

const std::vector<Check>& checks() {
  static const std::vector<Check> all = {
      {"catalogue", "each request type of the catalogue gets exactly one reply: v 5, its id, a payload that reads", 60s,
       guarded<catalogue>},
      {"order", "200 requests written back to back on one connection are answered in order", 30s, guarded<order>},
      {"many-connections", "64 connections with 50 pipelined pings each: every reply on its own connection", 60s,
       guarded<manyConnections>},
      {"limits", "no reply over 1,048,576 bytes; requests of 8 MiB and 64 MiB get a reply or a clean close", 180s,
       guarded<limits>},
      {"bad-input", "bodies that are no valid request get at most one reply, and serving goes on", 60s,
       guarded<badInput>},
      {"peer-faults", "connections cut short, a 4 GB frame announced, 1,000 connections at once: serving goes on", 60s,
       guarded<peerFaults>},
      {"privacy", "the socket is its user's alone; another user's connection is closed without a reply", 30s,
       guarded<privacy>},
      {"latency", "p50 and p99 of a ping exchange over 1,000 round trips (reported, never failed)", 60s,
       guarded<latency>},
  };
  return all;
}

} // namespace kesto::conformance
