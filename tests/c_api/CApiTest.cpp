// The C interface as a C program meets it, through the shared library: the server's handler
// (in order per connection, in parallel across them, answered at once or later from another
// thread, no reply, failure), stopping and destroying while handlers run, the client with each
// error it reports, the socket's location and the frame helpers. Every handle is freed once:
// LeakSanitizer and AddressSanitizer check that under the asan preset, ThreadSanitizer the
// handoffs under tsan.

#include <kesto/ipc.h>

#include "support/ScriptedPeer.hpp"
#include "support/Signals.hpp"

#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using namespace kesto::test;
namespace ipc = kesto::ipc;
using namespace std::chrono_literals;

// unique_ptr skips its deleter for a null pointer, so an Error can wrap the raw out-parameter
// after any call and stay empty when that call reported nothing.
struct ErrorDeleter {
  void operator()(kesto_error* e) const noexcept { kesto_error_free(e); }
};
using Error = std::unique_ptr<kesto_error, ErrorDeleter>;

// Stops before it destroys, whether or not the test has already stopped the server, so a second
// stop must do no harm. The context given to the handler must outlive this object, because a
// handler may still be running when the deleter begins.
struct ServerDeleter {
  void operator()(kesto_server* s) const noexcept {
    kesto_server_stop(s);
    kesto_server_destroy(s);
  }
};
using Server = std::unique_ptr<kesto_server, ServerDeleter>;

/// A latch that a handler waits on, with a limit so that a fault fails the test instead of hanging it.
class Gate {
public:
  // Sets the flag under the mutex, so a waiter cannot check it, miss the notification and then
  // sleep. Nothing resets the flag: once open, later waits return at once.
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  // Returns the value of the flag, so false means that 20 seconds passed without open(). Handlers
  // turn that into a failure return, tests into a failed assertion.
  bool wait() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 20s, [this] { return open_; });
  }

private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
};

// Selects which create function startServer calls. Tests that leave a reply to another thread use
// `later` alone; the parameterized tests run with both.
enum class Form { later, inPlace };

// Creates and starts a server and hands it over as an owning Server. Once this returns the path
// can be connected to, so tests do so without waiting.
Server startServer(const std::filesystem::path& path, Form form, kesto_handler handler, void* context) {
  kesto_server* server = nullptr;
  kesto_error* raw = nullptr;
  const auto create = form == Form::later ? kesto_server_create : kesto_server_create_in_place;
  EXPECT_EQ(create(path.c_str(), handler, context, &server, &raw), KESTO_OK);
  Error created(raw);
  // The streamed message is evaluated only if the expectation fails, so the error is not read on
  // success.
  EXPECT_EQ(kesto_server_start(server, &raw), KESTO_OK) << kesto_error_message(raw);
  Error started(raw);
  return Server(server);
}

// Returns 0 for success and non-zero for failure, as the server expects of a handler. It ignores
// its context, so other handlers end by calling it with nullptr.
int echo(void*, const char* message, size_t length, kesto_reply* reply) {
  return kesto_reply_send(reply, message, length) == KESTO_OK ? 0 : 1;
}

/// Answers "first" with nothing, "fail" by failing, "reply+fail" by answering and then failing,
/// "close" by closing, and anything else with its own bytes.
int scripted(void*, const char* message, size_t length, kesto_reply* reply) {
  // Built from pointer and length, so an empty message or one with NUL bytes is compared whole.
  const std::string text(message, length);
  if (text == "none") {
    kesto_reply_none(reply);
    return 0;
  }
  // Fails without touching the reply: the handle is left to the server, and the test expects the
  // connection to end.
  if (text == "fail") return -1;
  if (text == "reply+fail") {
    kesto_reply_send(reply, "replied", 7);
    return 1;
  }
  if (text == "close") {
    kesto_reply_close(reply);
    return 0;
  }
  return echo(nullptr, message, length, reply);
}

// Each test gets its own fixture and so its own directory. socket_ is initialized from dir_ and
// must stay declared after it. A Server local to a test body is destroyed before these members,
// while the directory still exists.
class CApiServerTest : public ::testing::TestWithParam<Form> {
protected:
  TempDir dir_;
  std::filesystem::path socket_ = dir_ / "app/kesto.sock";
};

TEST_P(CApiServerTest, AnswersEachConnectionInOrderAndSeveralAtOnce) {
  // Two connections each hold a handler call until both are inside: only a server that calls
  // handlers for different connections at the same time gets past the gate.
  struct Context {
    // Atomic because the two calls run on different threads. The increments yield 1 and 2, so
    // exactly one call opens the gate.
    std::atomic<int> inside{0};
    Gate bothInside;
  } context;
  const auto handler = [](void* raw, const char* message, size_t length, kesto_reply* reply) {
    auto& c = *static_cast<Context*>(raw);
    if (std::string(message, length) == "meet") {
      if (++c.inside == 2) c.bothInside.open();
      // If the other connection's call never comes, this fails after the gate's limit and the read
      // of "meet" reports it.
      if (!c.bothInside.wait()) return 1;
    }
    return echo(nullptr, message, length, reply);
  };
  // Declared after context so that it is destroyed first: no handler can then reach a context that
  // is gone.
  const Server server = startServer(socket_, GetParam(), handler, &context);

  std::vector<ipc::FileDescriptor> connections;
  std::string pipelined;
  for (int i = 0; i < 100; ++i)
    pipelined += frame("m" + std::to_string(i));
  // Both connections are written before either is read. Reading after the first write would wait
  // for a "meet" that needs the second connection to be answered.
  for (int c = 0; c < 2; ++c) {
    connections.push_back(connectTo(socket_));
    // One write carries 101 frames: 8 bytes for "meet" and 690 for m0 to m99, each with its 4-byte
    // prefix. That is little enough to send before reading anything, and lets the server see many
    // frames at once, which it must still answer in order.
    ASSERT_TRUE(writeAll(connections.back().get(), frame("meet") + pipelined));
  }
  for (auto& connection : connections) {
    EXPECT_EQ(readFrame(connection.get()), "meet");
    for (int i = 0; i < 100; ++i)
      ASSERT_EQ(readFrame(connection.get()), "m" + std::to_string(i));
  }
}

TEST_P(CApiServerTest, NoReplyCloseAndFailureAreTheHandlersChoice) {
  const Server server = startServer(socket_, GetParam(), scripted, nullptr);
  // No reply: nothing for that frame, and the next one is served.
  const ipc::FileDescriptor quiet = connectTo(socket_);
  ASSERT_TRUE(writeAll(quiet.get(), frame("none") + frame("after")));
  // Reading "after" first proves that "none" produced no bytes, not even an empty frame, which
  // would be read here instead.
  EXPECT_EQ(readFrame(quiet.get()), "after");
  // A reply given before the failure stands; the connection stays open.
  ASSERT_TRUE(writeAll(quiet.get(), frame("reply+fail") + frame("after")));
  EXPECT_EQ(readFrame(quiet.get()), "replied");
  EXPECT_EQ(readFrame(quiet.get()), "after");

  // A failing handler, and one that closes instead of answering: the peer sees the end of the
  // stream, and other connections are served on.
  for (const std::string request : {"fail", "close"}) {
    // Names the request in any failure message, since both pass through the same lines.
    SCOPED_TRACE(request);
    const ipc::FileDescriptor closed = connectTo(socket_);
    ASSERT_TRUE(writeAll(closed.get(), frame(request)));
    // An empty result means that the stream ended and that nothing, not even a prefix, was sent
    // before it.
    EXPECT_EQ(readToEnd(closed.get()), "");
    const ipc::FileDescriptor other = connectTo(socket_);
    ASSERT_TRUE(writeAll(other.get(), frame("still")));
    EXPECT_EQ(readFrame(other.get()), "still");
  }
}

TEST_P(CApiServerTest, EmptyMessagesAndRepliesAndTheLargestReply) {
  // A reply over the limit is refused and the reply stays the handler's to give.
  const auto handler = [](void*, const char* message, size_t length, kesto_reply* reply) {
    // The first attempt sends the message back whole. For a message one byte over the limit it is
    // refused without using up the reply, so the second send on the same handle is valid and
    // delivers the 9 bytes of "too large".
    const kesto_status status = kesto_reply_send(reply, message, length);
    if (status == KESTO_MESSAGE_TOO_LARGE) return kesto_reply_send(reply, "too large", 9) == KESTO_OK ? 0 : 1;
    return status == KESTO_OK ? 0 : 1;
  };
  const Server server = startServer(socket_, GetParam(), handler, nullptr);
  const ipc::FileDescriptor connection = connectTo(socket_);
  // Exactly the limit, 1048576 bytes, which must pass. With "y" appended it is one over: the
  // server still accepts such a request, and just the reply of that size is refused.
  const std::string largest(KESTO_MAX_OUTGOING_SIZE, 'x');
  // Written while the replies are read: neither side's socket buffer holds a megabyte.
  std::thread writer([&] {
    EXPECT_TRUE(writeAll(connection.get(), frame("") + frame(largest) + frame(largest + "y") + frame("next")));
  });
  // These checks are EXPECT, not ASSERT: returning early would destroy a thread that is still
  // joinable, which terminates the process.
  EXPECT_EQ(readFrame(connection.get()), "");
  // A missing frame counts as size 0 here, so it fails the comparison instead of throwing.
  EXPECT_EQ(readFrame(connection.get()).value_or("").size(), largest.size());
  EXPECT_EQ(readFrame(connection.get()), "too large");
  EXPECT_EQ(readFrame(connection.get()), "next");
  // The thread uses connection and largest by reference, so it must end before they go out of
  // scope.
  writer.join();
}

// Runs each TEST_P of the fixture once per form, with names ending in Later or InPlace. GoogleTest
// expands them when it initializes, so those defined further down are included.
INSTANTIATE_TEST_SUITE_P(BothForms, CApiServerTest, ::testing::Values(Form::later, Form::inPlace),
                         [](const auto& info) { return info.param == Form::later ? "Later" : "InPlace"; });

/// Replies that the handler leaves to another thread.
struct Deferred {
  // Guards the vectors below, which handler calls fill on server threads while the test reads
  // them.
  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<std::pair<const char*, kesto_reply*>> calls; // the message stays valid until the reply
  std::vector<std::string> seen;

  // Static, so that it converts to the plain function pointer of the C interface; the object
  // arrives through the context. Returning 0 without answering leaves the reply pending, and
  // whoever takes it from calls must settle it.
  static int handler(void* raw, const char* message, size_t length, kesto_reply* reply) {
    auto& d = *static_cast<Deferred*>(raw);
    std::lock_guard lock(d.mutex);
    d.calls.emplace_back(message, reply);
    d.seen.emplace_back(message, length);
    d.arrived.notify_all();
    return 0;
  }
  // Waits until at least count calls have arrived and returns the count-th, counted from 1:
  // next(2) gives calls[1]. It returns copies of the pointers, so later growth of the vector does
  // not matter. If the wait runs out, at() throws and the test fails.
  std::pair<const char*, kesto_reply*> next(std::size_t count) {
    std::unique_lock lock(mutex);
    EXPECT_TRUE(arrived.wait_for(lock, 20s, [&] { return calls.size() >= count; }));
    return calls.at(count - 1);
  }
};

TEST(CApiServerLaterTest, RepliesLaterFromAnotherThreadAndServesTheNextFrameOnlyThen) {
  TempDir dir;
  Deferred deferred;
  const Server server = startServer(dir / "s", Form::later, Deferred::handler, &deferred);
  const ipc::FileDescriptor connection = connectTo(dir / "s");
  // Both frames go out together, so the second is already available to the server while the first
  // is unanswered.
  ASSERT_TRUE(writeAll(connection.get(), frame("first") + frame("second")));

  const auto [message, reply] = deferred.next(1);
  // That something does not happen can only be watched for a while: this gives a server that
  // handles frames too early the time to show it.
  std::this_thread::sleep_for(100ms);
  {
    std::lock_guard lock(deferred.mutex);
    EXPECT_EQ(deferred.calls.size(), 1U) << "the second frame was handled before the first was answered";
  }
  // The bindings are copied into the lambda under the same names. The answer is built before the
  // send, because the message is valid only until the reply is given.
  std::thread([message = message, reply = reply] {
    const std::string answer = std::string(message, 5) + " answered";
    kesto_reply_send(reply, answer.data(), answer.size());
  }).join();
  EXPECT_EQ(readFrame(connection.get()), "first answered");

  // This call can arrive only now that the first frame has been answered.
  const auto [secondMessage, secondReply] = deferred.next(2);
  EXPECT_EQ(std::string(secondMessage, 6), "second");
  // A reply that was left for later still has to be settled; this does so and frees the handle
  // without sending anything.
  kesto_reply_none(secondReply);
}

TEST(CApiServerLaterTest, StopAndDestroyWhileHandlersRun) {
  TempDir dir;
  const auto path = dir / "s";
  struct Context {
    Gate entered;
    Gate release;
  } context;
  const auto handler = [](void* raw, const char* message, size_t length, kesto_reply* reply) {
    auto& c = *static_cast<Context*>(raw);
    c.entered.open();
    if (!c.release.wait()) return 1;
    return echo(nullptr, message, length, reply);
  };
  Server server = startServer(path, Form::later, handler, &context);
  const ipc::FileDescriptor connection = connectTo(path);
  ASSERT_TRUE(writeAll(connection.get(), frame("held")));
  // Without this wait the stop could come before the frame reaches the handler, and no running
  // call would be tested.
  ASSERT_TRUE(context.entered.wait());

  // Stopped: no new connection, no socket file, and the running call still answers.
  kesto_server_stop(server.get());
  // Checked while the handler is still held at the gate, so stop has removed the file without
  // waiting for the call to end.
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_FALSE(connectTo(path));
  // Opened only after the checks, so the call spans the whole stop. Its connection was made before
  // the stop and still carries the answer.
  context.release.open();
  EXPECT_EQ(readFrame(connection.get()), "held");

  // Destroyed while a handler is still in its call, and with a reply left for later: destroy
  // waits for the call, closes the connection, and the late reply is ignored but freed.
  Deferred deferred;
  // Uses the same path again, which is free because stopping the first server removed its socket
  // file. The first server itself still exists, stopped, until the end of the test.
  Server later = startServer(path, Form::later, Deferred::handler, &deferred);
  const ipc::FileDescriptor waiting = connectTo(path);
  ASSERT_TRUE(writeAll(waiting.get(), frame("never answered")));
  // Makes sure the handler has returned and left its reply pending, or is about to return, before
  // the server goes.
  const auto [message, reply] = deferred.next(1);
  later.reset();
  EXPECT_EQ(readToEnd(waiting.get()), "");
  // The server is already gone, yet the handle is still valid and the send reports success. A
  // thread holding a late reply can thus finish it in the usual way, without knowing about the
  // destruction.
  EXPECT_EQ(kesto_reply_send(reply, "late", 4), KESTO_OK);
  (void)message;
}

TEST_P(CApiServerTest, StopAndStartFromHandlersOnEveryPoolThreadAtOnce) {
  // Both connections' handlers are inside at once, so every thread of a two-thread pool calls
  // stop or start from a handler; each then replies.
  struct Context {
    // A barrier starts afresh after each pair, so one serves all three steps. Each step must bring
    // exactly two calls, since a single one would wait here without limit.
    std::barrier<> bothInside{2};
    kesto_server* server = nullptr;
  } context;
  const auto handler = [](void* raw, const char* message, size_t length, kesto_reply* reply) {
    auto& c = *static_cast<Context*>(raw);
    c.bothInside.arrive_and_wait();
    // Both calls are still running when they stop the server, so a stop that waited for running
    // handlers would never return.
    if (std::string_view(message, length) == "stop") kesto_server_stop(c.server);
    if (std::string_view(message, length) == "start" && kesto_server_start(c.server, nullptr) != KESTO_OK) return 1;
    return echo(nullptr, message, length, reply);
  };
  const Server server = startServer(socket_, GetParam(), handler, &context);
  // Set before any connection is made, so no handler can read the pointer while it is null.
  context.server = server.get();
  for (const char* step : {"stop", "start", "stop"}) {
    SCOPED_TRACE(step);
    // Trace: the first "stop" finds the server running and removes the socket; before "start" it
    // is therefore started here, so both handlers start a running server, which must succeed; the
    // last "stop" finds it still running.
    if (!std::filesystem::is_socket(socket_)) {
      ASSERT_EQ(kesto_server_start(server.get(), nullptr), KESTO_OK);
    }
    const ipc::FileDescriptor first = connectTo(socket_);
    const ipc::FileDescriptor second = connectTo(socket_);
    ASSERT_TRUE(writeAll(first.get(), frame(step)) && writeAll(second.get(), frame(step)));
    EXPECT_EQ(readFrame(first.get()), step);
    EXPECT_EQ(readFrame(second.get()), step);
    // Both replies have been read, so both handlers' stop or start calls have returned and the
    // state of the socket is settled.
    EXPECT_EQ(std::filesystem::is_socket(socket_), std::string_view(step) == "start");
  }
}

TEST_P(CApiServerTest, DestroyRacingAHandlerThatStops) {
  struct Context {
    Gate entered;
    kesto_server* server = nullptr;
    // Written on the handler's thread and read by the test after the destruction.
    std::atomic<bool> returned{false};
  } context;
  const auto handler = [](void* raw, const char* message, size_t length, kesto_reply* reply) {
    auto& c = *static_cast<Context*>(raw);
    c.entered.open();
    std::this_thread::sleep_for(50ms); // lets the destruction begin first
    kesto_server_stop(c.server);
    c.returned = true;
    return echo(nullptr, message, length, reply);
  };
  Server server = startServer(socket_, GetParam(), handler, &context);
  context.server = server.get();
  const ipc::FileDescriptor connection = connectTo(socket_);
  ASSERT_TRUE(writeAll(connection.get(), frame("stop")));
  ASSERT_TRUE(context.entered.wait());
  // release() takes the handle from its deleter, so no stop comes from this thread first: destroy
  // itself meets the stop made inside the handler.
  kesto_server_destroy(server.release());
  // True only if destroy waited for the handler to come back from its own stop. The handler also
  // uses context, which is why destroy must not return earlier.
  EXPECT_TRUE(context.returned);
}

#if defined(__GLIBC__) // elsewhere, pthread_exit does not unwind C++ frames
TEST_P(CApiServerTest, HandlerWhoseThreadIsEndedClosesOnlyItsConnection) {
  // As an interpreter that finalizes ends a thread that calls into it.
  const auto handler = [](void*, const char* message, size_t length, kesto_reply* reply) {
    // With glibc this unwinds the stack, so destructors in the frames above the handler run
    // although the handler never returns.
    if (std::string_view(message, length) == "exit") ::pthread_exit(nullptr);
    return echo(nullptr, message, length, reply);
  };
  const Server server = startServer(socket_, GetParam(), handler, nullptr);
  const ipc::FileDescriptor victim = connectTo(socket_);
  ASSERT_TRUE(writeAll(victim.get(), frame("exit")));
  EXPECT_EQ(readToEnd(victim.get()), "");
  // Connects once the victim's stream has ended, so serving it cannot depend on the thread that
  // exited.
  const ipc::FileDescriptor bystander = connectTo(socket_);
  ASSERT_TRUE(writeAll(bystander.get(), frame("still")));
  EXPECT_EQ(readFrame(bystander.get()), "still");
}
#endif

TEST(CApiServerLaterTest, ProcessSignalsReachTheApplicationsThreads) {
  TempDir dir;
  const Server server = startServer(dir / "s", Form::later, echo, nullptr);
  kesto_client* client = nullptr;
  ASSERT_EQ(kesto_client_connect((dir / "s").c_str(), &client, nullptr), KESTO_OK);
  char* reply = nullptr;
  size_t length = 0;
  // A completed round trip proves that the server's threads are up and have handled a request
  // before the signals are tried.
  EXPECT_EQ(kesto_client_round_trip(client, "x", 1, &reply, &length, nullptr), KESTO_OK);
  kesto_free(reply);
  for (const int signal : {SIGINT, SIGTERM, SIGPIPE})
    expectSignalWaitsForThisThread(signal);
  kesto_client_close(client);
}

TEST(CApiServerStartTest, FailsWithTheSystemsReason) {
  TempDir dir;
  writeFile(dir / "file", "not a directory");
  kesto_server* server = nullptr;
  kesto_error* raw = nullptr;
  // Creating succeeds although the path can never be used: "file" is a regular file where a
  // directory is needed. The failure, ENOTDIR, comes from start.
  ASSERT_EQ(kesto_server_create((dir / "file/app.sock").c_str(), echo, nullptr, &server, &raw), KESTO_OK);
  // Takes ownership before the next assertion can return, and so also stops a server that never
  // started.
  const Server owned(server);
  ASSERT_EQ(kesto_server_start(server, &raw), KESTO_SYSTEM_ERROR);
  const Error error(raw);
  EXPECT_EQ(kesto_error_status(error.get()), KESTO_SYSTEM_ERROR);
  EXPECT_EQ(kesto_error_errno(error.get()), ENOTDIR);
  EXPECT_NE(std::string(kesto_error_message(error.get())).find("cannot create directory"), std::string::npos)
      << kesto_error_message(error.get());
}

struct ClientCase {
  std::string name;
  std::function<void(const std::filesystem::path&)> peer; // serves the path, or leaves it as it should be
  std::size_t messageSize;
  kesto_status connectStatus;
  // The result of the round trip, looked at only when connectStatus is KESTO_OK; the rows whose
  // connect fails just fill it in.
  kesto_status status;
  int errnoValue; // -1: any non-zero
  std::string message;
};

TEST(CApiClientTest, RoundTripAndEachErrorOfTheClient) {
  // Builds a peer that accepts one connection, reads one frame, writes the given bytes and closes.
  // The bytes are captured by value because the peer outlives this call.
  const auto closeAfter = [](std::string bytes) {
    return [bytes](const std::filesystem::path& path) {
      // Bound before the thread starts, so the client's connect cannot come too early. The thread
      // shares ownership and keeps the listener open until it is done.
      auto listener = std::make_shared<ipc::FileDescriptor>(bindSocket(path));
      std::thread([listener, bytes] {
        ipc::FileDescriptor c = acceptConnection(listener->get(), nullptr, nullptr);
        (void)readFrame(c.get());
        (void)writeAll(c.get(), bytes);
      }).detach();
    };
  };
  // A prefix is four bytes, lowest first, so 05 00 00 00 announces five bytes and "ab" delivers
  // two. Lengths are given explicitly because the literals contain NULs, and "ab" is a separate
  // literal because the hex escape before it would swallow both letters. Four zero bytes are a
  // complete, empty reply.
  const std::vector<ClientCase> cases = {
      {"no socket file", [](const auto&) {}, 1, KESTO_CLIENT_ERROR, KESTO_OK, ENOENT,
       "ipc-client: connect failed: No such file or directory"},
      {"nobody listening", [](const auto& path) { (void)bindSocket(path, false); }, 1, KESTO_CLIENT_ERROR, KESTO_OK,
       ECONNREFUSED, "ipc-client: connect failed: Connection refused"},
      {"closed without a reply", closeAfter(""), 1, KESTO_OK, KESTO_CLIENT_ERROR, 0,
       "ipc-client: connection closed before a reply"},
      {"prefix cut short", closeAfter(std::string("\x05\x00", 2)), 1, KESTO_OK, KESTO_CLIENT_ERROR, 0,
       "ipc-client: connection closed mid-frame"},
      {"body cut short",
       closeAfter(std::string("\x05\x00\x00\x00"
                              "ab",
                              6)),
       1, KESTO_OK, KESTO_CLIENT_ERROR, 0, "ipc-client: connection closed mid-frame"},
      {"too large", closeAfter(""), KESTO_MAX_OUTGOING_SIZE + 1, KESTO_OK, KESTO_MESSAGE_TOO_LARGE, 0,
       "messageTooLarge(1048577)"},
      {"empty reply", closeAfter(std::string(4, '\0')), 1, KESTO_OK, KESTO_OK, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto path = dir / "s";
    c.peer(path);
    kesto_client* client = nullptr;
    kesto_error* raw = nullptr;
    ASSERT_EQ(kesto_client_connect(path.c_str(), &client, &raw), c.connectStatus);
    Error error(raw);
    if (c.connectStatus == KESTO_OK) {
      const std::string message(c.messageSize, 'm');
      char* reply = nullptr;
      // Starts at 99 so that the empty reply shows the call really writes a zero length.
      size_t replyLength = 99;
      ASSERT_EQ(kesto_client_round_trip(client, message.data(), message.size(), &reply, &replyLength, &raw), c.status);
      // After a successful connect the Error held nothing; now it takes over what the round trip
      // reported.
      error.reset(raw);
      kesto_client_close(client);
      if (c.status == KESTO_OK) {
        // An empty reply is a non-null pointer with length 0, which tells it apart from a failure,
        // where the pointer stays null. It has to be freed like any other.
        ASSERT_NE(reply, nullptr);
        EXPECT_EQ(replyLength, 0U);
        kesto_free(reply);
        continue;
      }
      EXPECT_EQ(reply, nullptr);
    } else {
      EXPECT_EQ(client, nullptr);
    }
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(kesto_error_status(error.get()), c.connectStatus == KESTO_OK ? c.status : c.connectStatus);
    EXPECT_EQ(kesto_error_errno(error.get()), c.errnoValue);
    EXPECT_EQ(kesto_error_message(error.get()), c.message);
  }

  // The path is counted in bytes, with its NUL: 104 bytes are refused before any connect.
  kesto_client* client = nullptr;
  kesto_error* raw = nullptr;
  // 5 + 99 = 104 characters, 105 with the NUL. Nothing exists at that path, so a connect attempt
  // would have reported a system error; errno 0 shows that the length was checked first.
  const std::string longPath = "/tmp/" + std::string(99, 'p');
  ASSERT_EQ(kesto_client_connect(longPath.c_str(), &client, &raw), KESTO_CLIENT_ERROR);
  const Error tooLong(raw);
  EXPECT_STREQ(kesto_error_message(tooLong.get()), "ipc-client: socket path too long");
  EXPECT_EQ(kesto_error_errno(tooLong.get()), 0);
}

TEST(CApiClientTest, WriteToAPeerThatHasGoneFailsWithoutEndingTheProcess) {
  TempDir dir;
  const auto path = dir / "s";
  const ipc::FileDescriptor listener = bindSocket(path);
  kesto_client* client = nullptr;
  // Succeeds before anything is accepted, because the system queues the connection on the
  // listening socket.
  ASSERT_EQ(kesto_client_connect(path.c_str(), &client, nullptr), KESTO_OK);
  // Accepts and closes at once, so the peer is already gone when the client writes.
  acceptConnection(listener.get(), nullptr, nullptr).close();
  const std::string message(KESTO_MAX_OUTGOING_SIZE, 'm'); // more than the socket buffers take
  char* reply = nullptr;
  size_t length = 0;
  kesto_error* raw = nullptr;
  EXPECT_EQ(kesto_client_round_trip(client, message.data(), message.size(), &reply, &length, &raw), KESTO_CLIENT_ERROR);
  const Error error(raw);
  // rfind from position 0 asks whether the text starts with this prefix. The rest is left open, as
  // is the errno below, since a vanished peer can show up as more than one system error.
  EXPECT_EQ(std::string(kesto_error_message(error.get())).rfind("ipc-client: write failed", 0), 0U)
      << kesto_error_message(error.get());
  EXPECT_NE(kesto_error_errno(error.get()), 0);
  kesto_client_close(client);
}

TEST(CApiClientTest, RoundTripsWithTheCServer) {
  TempDir dir;
  const Server server = startServer(dir / "s", Form::inPlace, echo, nullptr);
  kesto_client* client = nullptr;
  ASSERT_EQ(kesto_client_connect((dir / "s").c_str(), &client, nullptr), KESTO_OK);
  // One client makes all three round trips: a short message, an empty one and one of 300000 bytes,
  // so the connection must be left at a frame boundary each time.
  for (const std::string& message : {std::string("ping"), std::string(), std::string(300000, 'b')}) {
    char* reply = nullptr;
    size_t length = 0;
    ASSERT_EQ(kesto_client_round_trip(client, message.data(), message.size(), &reply, &length, nullptr), KESTO_OK);
    EXPECT_EQ(std::string(reply, length), message);
    kesto_free(reply);
  }
  kesto_client_close(client);
}

TEST(CApiClientTest, TimeoutEndsTheOneCallItIsGiven) {
  TempDir dir;
  const auto path = dir / "s";
  // A listener that takes the connection and the frame but never answers.
  const ipc::FileDescriptor listener = bindSocket(path);
  kesto_client* client = nullptr;
  ASSERT_EQ(kesto_client_connect_within(path.c_str(), 5000, &client, nullptr), KESTO_OK);
  // Held open to the end of the test: if it closed, the client would report a closed connection
  // instead of running out of time.
  const ipc::FileDescriptor peer = acceptConnection(listener.get(), nullptr, nullptr);
  char* reply = nullptr;
  size_t length = 0;
  kesto_error* raw = nullptr;
  // Four bytes fit in the socket buffer although nobody reads them, so the write succeeds and the
  // limit runs out while waiting for the reply.
  EXPECT_EQ(kesto_client_round_trip_within(client, "ping", 4, 100, &reply, &length, &raw), KESTO_CLIENT_ERROR);
  const Error error(raw);
  EXPECT_EQ(reply, nullptr);
  EXPECT_EQ(kesto_error_errno(error.get()), ETIMEDOUT);
  EXPECT_EQ(std::string(kesto_error_message(error.get())).rfind("ipc-client: no reply before the deadline", 0), 0U)
      << kesto_error_message(error.get());
  kesto_client_close(client);

  // With time enough, the same call is an ordinary round trip.
  const Server server = startServer(dir / "echo", Form::inPlace, echo, nullptr);
  // The previous client was closed above, so the variable can take a new handle.
  ASSERT_EQ(kesto_client_connect_within((dir / "echo").c_str(), 5000, &client, nullptr), KESTO_OK);
  ASSERT_EQ(kesto_client_round_trip_within(client, "ping", 4, 5000, &reply, &length, nullptr), KESTO_OK);
  EXPECT_EQ(std::string(reply, length), "ping");
  kesto_free(reply);
  kesto_client_close(client);
}

TEST(CApiTest, SocketLocationIntoABufferOrAllocated) {
  const char* before = std::getenv("KESTO_SOCKET");
  // Copied before setenv, which may invalidate the pointer from getenv. The optional keeps an
  // unset variable apart from one set to an empty string.
  const std::optional<std::string> saved = before ? std::optional<std::string>(before) : std::nullopt;
  ::setenv("KESTO_SOCKET", "/tmp/somewhere/kesto.sock", 1);
  char small[8];
  size_t length = 0;
  kesto_error* raw = nullptr;
  // Eight bytes cannot hold the path, but the call still reports the length needed: 25, without
  // the NUL.
  EXPECT_EQ(kesto_endpoint_socket(small, sizeof small, &length, &raw), KESTO_BUFFER_TOO_SMALL);
  kesto_error_free(raw);
  EXPECT_EQ(length, 25U);
  // A null buffer of size 0 is a valid way to ask for the length.
  EXPECT_EQ(kesto_endpoint_socket(nullptr, 0, &length, nullptr), KESTO_BUFFER_TOO_SMALL);
  // One more than the reported length, 26 bytes, to hold the NUL.
  std::vector<char> buffer(length + 1);
  ASSERT_EQ(kesto_endpoint_socket(buffer.data(), buffer.size(), &length, nullptr), KESTO_OK);
  EXPECT_STREQ(buffer.data(), "/tmp/somewhere/kesto.sock");
  char* copy = nullptr;
  ASSERT_EQ(kesto_endpoint_socket_copy(&copy, nullptr), KESTO_OK);
  EXPECT_STREQ(copy, "/tmp/somewhere/kesto.sock");
  kesto_free(copy);
  // The environment belongs to the whole process, so it is put back for the tests that run after
  // this one.
  if (saved)
    ::setenv("KESTO_SOCKET", saved->c_str(), 1);
  else
    ::unsetenv("KESTO_SOCKET");
}

TEST(CApiTest, FramePrefixAndLength) {
  uint8_t prefix[KESTO_PREFIX_SIZE];
  ASSERT_EQ(kesto_frame_prefix(KESTO_MAX_OUTGOING_SIZE, prefix, nullptr), KESTO_OK);
  // 1048576 is 0x00100000; with the lowest byte first that is 00 00 10 00. memcmp is used because
  // the bytes include NULs.
  EXPECT_EQ(std::memcmp(prefix, "\x00\x00\x10\x00", 4), 0);
  kesto_error* raw = nullptr;
  EXPECT_EQ(kesto_frame_prefix(KESTO_MAX_OUTGOING_SIZE + 1, prefix, &raw), KESTO_MESSAGE_TOO_LARGE);
  Error error(raw);
  EXPECT_STREQ(kesto_error_message(error.get()), "messageTooLarge(1048577)");
  // The size is checked at full width: cut to 32 bits first, the message would not show the value
  // that was passed.
  EXPECT_EQ(kesto_frame_prefix(SIZE_MAX, prefix, &raw), KESTO_MESSAGE_TOO_LARGE);
  error.reset(raw);
  EXPECT_EQ(kesto_error_message(error.get()), "messageTooLarge(" + std::to_string(SIZE_MAX) + ")");

  uint32_t length = 0;
  // Only the first four of the five bytes count, and the body byte after them is ignored. The
  // largest 32-bit length is accepted here, far above the limit for outgoing messages.
  EXPECT_EQ(kesto_frame_length("\xff\xff\xff\xff\x01", 5, &length, nullptr), KESTO_OK);
  EXPECT_EQ(length, KESTO_MAX_LENGTH);
  // Three bytes are one short of a prefix, so no length can be read.
  EXPECT_EQ(kesto_frame_length("\x05\x00\x00", 3, &length, &raw), KESTO_TRUNCATED_PREFIX);
  error.reset(raw);
  EXPECT_STREQ(kesto_error_message(error.get()), "truncatedPrefix");
}

TEST(CApiTest, MissingArgumentsAreRefusedNotFollowed) {
  // Non-null markers that are never followed: finding null afterwards proves that the failing call
  // cleared the out-parameter and did not leave it as it was.
  kesto_server* server = reinterpret_cast<kesto_server*>(1);
  kesto_client* client = reinterpret_cast<kesto_client*>(1);
  char* reply = nullptr;
  size_t length = 0;
  uint32_t frameLength = 0;
  kesto_error* raw = nullptr;
  EXPECT_EQ(kesto_server_create(nullptr, echo, nullptr, &server, &raw), KESTO_INVALID_ARGUMENT);
  EXPECT_EQ(server, nullptr);
  EXPECT_EQ(kesto_error_status(raw), KESTO_INVALID_ARGUMENT);
  kesto_error_free(raw);
  // Here the handler is what is missing; the path is given. The null error pointer is allowed, as
  // the caller may not want details.
  EXPECT_EQ(kesto_server_create_in_place("/tmp/x", nullptr, nullptr, &server, nullptr), KESTO_INVALID_ARGUMENT);
  EXPECT_EQ(kesto_server_start(nullptr, nullptr), KESTO_INVALID_ARGUMENT);
  EXPECT_EQ(kesto_client_connect(nullptr, &client, nullptr), KESTO_INVALID_ARGUMENT);
  EXPECT_EQ(client, nullptr);
  EXPECT_EQ(kesto_client_round_trip(nullptr, "x", 1, &reply, &length, nullptr), KESTO_INVALID_ARGUMENT);
  EXPECT_EQ(kesto_frame_length(nullptr, 4, &frameLength, nullptr), KESTO_INVALID_ARGUMENT);
  EXPECT_EQ(kesto_reply_send(nullptr, "x", 1), KESTO_INVALID_ARGUMENT);
  // Freeing nothing is allowed everywhere.
  kesto_server_stop(nullptr);
  kesto_server_destroy(nullptr);
  kesto_client_close(nullptr);
  kesto_error_free(nullptr);
  kesto_free(nullptr);
  kesto_reply_none(nullptr);
  // Compares the library that is loaded with the header this test was compiled against.
  EXPECT_EQ(kesto_ipc_version(), KESTO_IPC_VERSION);
}

} // namespace
