#include "support/ScriptedPeer.hpp"

#include <kesto/ipc/FrameIO.hpp>
#include <kesto/ipc/NativeMessagingCodec.hpp>
#include <kesto/ipc/UnixSocketClient.hpp>

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

namespace {

using kesto::ipc::FileDescriptor;
using kesto::ipc::UnixSocketClient;
using kesto::ipc::NativeMessagingCodec::CodecError;
using namespace kesto::test;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::size_t openDescriptors() { return openDescriptorNumbers().size(); }

/// A path below `dir` of exactly `bytes` bytes, its file name made of `unit` repeated
/// (padded with 'x' where the unit does not divide the remainder).
std::filesystem::path pathOfBytes(const std::filesystem::path& dir, std::size_t bytes, std::string_view unit) {
  // Counts bytes, so a two-byte unit may not fit exactly: with a 20-byte directory and 104 bytes
  // wanted, the slash makes 21, 41 units reach 103 and one 'x' completes it. A directory already
  // longer than the target comes back longer than asked, as neither loop runs.
  std::string path = dir.native() + "/";
  while (path.size() + unit.size() <= bytes)
    path += unit;
  while (path.size() < bytes)
    path += 'x';
  return path;
}

// Only ClientError is turned into text; other exceptions leave the helper. The fallback text
// matches no expected error, so a call that wrongly succeeds shows up as a readable mismatch.
std::string errorOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const UnixSocketClient::ClientError& e) {
    return e.what();
  }
  return "(no error)";
}

class UnixSocketClientTest : public ::testing::Test {
protected:
  TempDir dir;
  // Built from the directory, so it must stay declared after it: members are initialised in
  // declaration order.
  std::filesystem::path socketPath = dir / "app.sock";
};

struct Exchange {
  std::string name;
  std::string message;
  ScriptedPeer::Script peer;
  std::string reply; // expected reply; with an error, the part of it that a caller's buffer holds
  std::string error; // expected ClientError text
};

TEST_F(UnixSocketClientTest, ExchangesOneFrameEachWay) {
  const std::string largeReply(3 * 1048576 + 5, 'r');
  const std::string largeMessage(1048576, 'm');
  const std::vector<Exchange> cases = {
      {"reply", "{\"v\":5,\"id\":\"1\",\"type\":\"ping\"}",
       [](int, FileDescriptor& s) {
         EXPECT_EQ(readFrame(s.get()), "{\"v\":5,\"id\":\"1\",\"type\":\"ping\"}");
         writeAll(s.get(), frame("pong"));
       },
       "pong", ""},
      {"reply over the outgoing limit is read in full", "m",
       [&](int, FileDescriptor& s) {
         (void)readFrame(s.get());
         writeAll(s.get(), frame(largeReply));
       },
       largeReply, ""},
      {"message at the outgoing limit is sent whole", largeMessage,
       [&](int, FileDescriptor& s) {
         const auto got = readFrame(s.get());
         EXPECT_TRUE(got == largeMessage);
         writeAll(s.get(), frame(std::to_string(got ? got->size() : 0)));
       },
       "1048576", ""},
      {"closes after two prefix bytes", "m",
       [](int, FileDescriptor& s) {
         (void)readFrame(s.get());
         writeAll(s.get(), std::string("\x05\x00", 2));
       },
       "", "ipc-client: connection closed mid-frame"},
      {"closes mid-body", "m",
       [](int, FileDescriptor& s) {
         (void)readFrame(s.get());
         writeAll(s.get(), frame("0123456789").substr(0, 8));
       },
       "0123", "ipc-client: connection closed mid-frame"},
      {"announces 4000000000 bytes, sends 10 and closes", "m",
       [](int, FileDescriptor& s) {
         (void)readFrame(s.get());
         const std::uint32_t announced = 4000000000u;
         writeAll(s.get(), std::string(reinterpret_cast<const char*>(&announced), 4) + "0123456789");
       },
       "0123456789", "ipc-client: connection closed mid-frame"},
      {"closes without replying", "m", [](int, FileDescriptor& s) { (void)readFrame(s.get()); }, "",
       "ipc-client: connection closed before a reply"},
      {"closes after one prefix byte", "m",
       [](int, FileDescriptor& s) {
         (void)readFrame(s.get());
         writeAll(s.get(), std::string("\x05", 1));
       },
       "", "ipc-client: connection closed mid-frame"},
  };
  for (const auto& c : cases) {
    for (const bool intoCallersBuffer : {false, true}) {
      SCOPED_TRACE(c.name + (intoCallersBuffer ? ", into the caller's buffer" : ""));
      ScriptedPeer peer(socketPath, c.peer);
      UnixSocketClient client(socketPath);
      if (!intoCallersBuffer && c.error.empty()) {
        EXPECT_TRUE(client.roundTrip(c.message) == c.reply);
      } else if (!intoCallersBuffer) {
        EXPECT_EQ(errorOf([&] { (void)client.roundTrip(c.message); }), c.error);
      } else {
        // A buffer that grows by what it is asked for holds only the bytes that came: an
        // announced length is never asked for ahead of them.
        UnixSocketClient::ReplyInto<kesto::ipc::FrameIO::StringBody> reply;
        EXPECT_EQ(errorOf([&] { client.roundTrip(c.message, reply); }), c.error.empty() ? "(no error)" : c.error);
        EXPECT_TRUE(std::move(reply.body).take() == c.reply);
      }
      client.closeConnection();
    }
  }
}

TEST_F(UnixSocketClientTest, LeavesBytesAfterTheReplyUnread) {
  // The first reply is empty and the second frame follows in the same write: a client that
  // read ahead would have swallowed it.
  ScriptedPeer peer(socketPath, [](int, FileDescriptor& s) {
    EXPECT_EQ(readFrame(s.get()), "first");
    writeAll(s.get(), frame("") + frame("abc"));
    EXPECT_EQ(readFrame(s.get()), "second");
  });
  UnixSocketClient client(socketPath);
  EXPECT_EQ(client.roundTrip("first"), "");
  // The peer writes nothing after reading "second", so this reply can only be the frame already
  // waiting in the socket.
  EXPECT_EQ(client.roundTrip("second"), "abc");
  client.closeConnection();
}

TEST_F(UnixSocketClientTest, RefusesOversizeMessageBeforeSendingAnything) {
  ScriptedPeer peer(socketPath, [](int, FileDescriptor& s) {
    EXPECT_EQ(readFrame(s.get()), "after");
    writeAll(s.get(), frame("ok"));
  });
  UnixSocketClient client(socketPath);
  // One byte over the limit; the message of exactly 1048576 bytes in the exchange table is
  // accepted.
  try {
    (void)client.roundTrip(std::string(1048577, 'x'));
    FAIL() << "no error";
  } catch (const CodecError& e) {
    EXPECT_EQ(e, CodecError::messageTooLarge(1048577));
  }
  // The connection is left as it was: the next exchange is the first thing the peer sees.
  EXPECT_EQ(client.roundTrip("after"), "ok");
  client.closeConnection();
}

TEST_F(UnixSocketClientTest, WriteToClosedPeerFailsWithoutSignal) {
  // Default SIGPIPE handling: a write that raised the signal would end this test process.
  const auto previous = std::signal(SIGPIPE, SIG_DFL);
  ScriptedPeer peer(socketPath, [](int, FileDescriptor&) {});
  UnixSocketClient client(socketPath);
  // The peer's script returns at once, but on its own time. Without this wait the write could come
  // before the close and succeed.
  peer.waitFinished(1);
  try {
    (void)client.roundTrip("hello");
    ADD_FAILURE() << "no error";
  } catch (const UnixSocketClient::ClientError& e) {
    // The message alone names the failed step; the full text adds the "ipc-client: " prefix and
    // the system's description.
    EXPECT_EQ(e.message(), "write failed");
    EXPECT_EQ(e.code(), std::errc::broken_pipe);
    EXPECT_EQ(e.what(), "ipc-client: write failed: " + std::generic_category().message(EPIPE));
  }
  client.closeConnection();
  std::signal(SIGPIPE, previous);
}

TEST_F(UnixSocketClientTest, ConnectsAtTheLongestPath) {
  // 103 bytes and the terminating zero fill the 104-byte sun_path of macOS. Linux has room for
  // 108, yet the next test expects 104 bytes to be refused there as well.
  const auto path = pathOfBytes(dir.path(), 103, "\xC3\xA9"); // "é": bytes are counted, not characters
  ScriptedPeer peer(path, [](int, FileDescriptor& s) {
    (void)readFrame(s.get());
    writeAll(s.get(), frame("ok"));
  });
  UnixSocketClient client(path);
  EXPECT_EQ(client.roundTrip("m"), "ok");
  client.closeConnection();
}

TEST_F(UnixSocketClientTest, FailedConnectReportsReasonAndLeavesNoDescriptor) {
  const auto refused = dir / "nobody.sock";
  { auto bound = bindSocket(refused, false); } // the socket file stays; nobody listens on it
  const struct {
    std::string name;
    std::filesystem::path path;
    std::string error;
  } cases[] = {
      {"104 bytes", pathOfBytes(dir.path(), 104, "a"), "ipc-client: socket path too long"},
      {"104 bytes in fewer characters", pathOfBytes(dir.path(), 104, "\xC3\xA9"), "ipc-client: socket path too long"},
      {"103 bytes goes on to connect", pathOfBytes(dir.path(), 103, "a"),
       "ipc-client: connect failed: No such file or directory"},
      {"no socket file", dir / "missing.sock", "ipc-client: connect failed: No such file or directory"},
      {"nobody listening", refused, "ipc-client: connect failed: Connection refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A constructor that throws gets no destructor call, so the client has to release its socket
    // on the way out; the count per case shows which failure leaks.
    const std::size_t before = openDescriptors();
    EXPECT_EQ(errorOf([&] { UnixSocketClient client(c.path); }), c.error);
    EXPECT_EQ(openDescriptors(), before);
  }
}

TEST_F(UnixSocketClientTest, SocketCreationFailureIsReported) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  // With every descriptor below the limit in use, socket() has nowhere to go.
  const int lowestFree = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(lowestFree, 0);
  ::close(lowestFree);
  // UndefinedBehaviorSanitizer checks an object's dynamic type the first time it meets the type
  // and needs a pipe to do so; meet the error's type now, while there are descriptors to spare.
  (void)UnixSocketClient::ClientError("socket() failed", std::error_code(EMFILE, std::system_category()));
  rlimit tight = saved;
  // open() returns the lowest free number, and the limit is one above the highest number allowed.
  // If 0 to 6 are in use, lowestFree is 7 and a limit of 7 leaves none. Only the soft limit
  // changes, so it can be raised again without privileges.
  tight.rlim_cur = static_cast<rlim_t>(lowestFree);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  const auto path = dir / "app.sock";
  std::string error = "(no error)";
  try {
    UnixSocketClient client(path);
    // Reached only if the construction succeeds; the limit is restored here too, and the text
    // stays "(no error)" so the final comparison fails.
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  } catch (const UnixSocketClient::ClientError& e) {
    // The limit goes back first: a sanitizer's checks of `e` may need a descriptor themselves.
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    error = e.what();
  }
  EXPECT_EQ(error, "ipc-client: socket() failed: " + std::generic_category().message(EMFILE));
}

TEST_F(UnixSocketClientTest, GivesUpWhenAnExchangeOutlastsItsDeadline) {
  const std::string timedOut = std::generic_category().message(ETIMEDOUT);
  // Nobody reads this one, so it fills the socket's buffers and the deadline strikes while
  // writing. The one-byte message fits, and the same silence is then met while waiting for the
  // reply.
  const std::string large(1048576, 'm');
  // Each peer holds the connection open until the client closes it.
  const struct {
    std::string name;
    std::string message;
    ScriptedPeer::Script peer; // none: the connection is never accepted
    std::string error;
  } cases[] = {
      {"no reply", "m",
       [](int, FileDescriptor& s) {
         (void)readFrame(s.get());
         (void)readToEnd(s.get());
       },
       "ipc-client: no reply before the deadline: " + timedOut},
      {"part of a reply", "m",
       [](int, FileDescriptor& s) {
         (void)readFrame(s.get());
         // Seven of 14 bytes: the full length and "012", so the client is left waiting inside the
         // body.
         writeAll(s.get(), frame("0123456789").substr(0, 7));
         (void)readToEnd(s.get());
       },
       "ipc-client: no reply before the deadline: " + timedOut},
      {"never accepted, small message", "m", nullptr, "ipc-client: no reply before the deadline: " + timedOut},
      {"never accepted, message larger than the socket's buffers", large, nullptr,
       "ipc-client: write failed: " + timedOut},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<ScriptedPeer> peer;
    FileDescriptor idle;
    if (c.peer) {
      peer.emplace(socketPath, c.peer);
    } else {
      // The kernel completes a connect from the listener's backlog without an accept, so the
      // client connects and then meets silence.
      idle = bindSocket(socketPath);
    }
    // This deadline covers connecting and is kept generous, so that only the 200 ms given to the
    // exchange can run out.
    UnixSocketClient client(socketPath, Clock::now() + 5s);
    const auto start = Clock::now();
    try {
      (void)client.roundTrip(c.message, start + 200ms);
      ADD_FAILURE() << "no error";
    } catch (const UnixSocketClient::ClientError& e) {
      EXPECT_EQ(e.what(), c.error);
      EXPECT_TRUE(e.timedOut());
    }
    const auto waited = Clock::now() - start;
    // The lower bound shows that the client really waited, with some slack under 200 ms; the upper
    // one is loose enough for a slow machine.
    EXPECT_GE(waited, 150ms);
    EXPECT_LT(waited, 10s);
    client.closeConnection();
    idle.close();
    // Closing a bound socket leaves its file behind, and bind() refuses an existing name, so the
    // next case needs the path cleared.
    std::filesystem::remove(socketPath);
  }
}

TEST_F(UnixSocketClientTest, DeadlineBoundsOnlyTheCallThatHasIt) {
  ScriptedPeer peer(socketPath, [](int, FileDescriptor& s) {
    EXPECT_EQ(readFrame(s.get()), "bounded");
    writeAll(s.get(), frame("at once"));
    EXPECT_EQ(readFrame(s.get()), "unbounded");
    // Six times the 100 ms given to both the constructor and the first exchange, so a limit left
    // over from either would end the second exchange early.
    std::this_thread::sleep_for(600ms);
    writeAll(s.get(), frame("late"));
  });
  UnixSocketClient client(socketPath, Clock::now() + 100ms);
  EXPECT_EQ(client.roundTrip("bounded", Clock::now() + 100ms), "at once");
  // A wait still bounded by the call before would give up long before the reply.
  EXPECT_EQ(client.roundTrip("unbounded"), "late");
  client.closeConnection();
}

TEST_F(UnixSocketClientTest, ConnectGivesUpAtItsDeadline) {
  const std::string timedOut = "ipc-client: connect failed: " + std::generic_category().message(ETIMEDOUT);
  ScriptedPeer peer(socketPath, [](int, FileDescriptor&) {});
  // Taken while the peer is up, so its listening socket is in both counts.
  const std::size_t before = openDescriptors();
  EXPECT_EQ(errorOf([&] { UnixSocketClient client(socketPath, Clock::now() - 1ms); }), timedOut);
  peer.settle();
  EXPECT_EQ(peer.accepted(), 0) << "a deadline that has passed makes no connection";
#if defined(__linux__)
  {
    // Linux holds a connect while the listener's backlog is full; macOS refuses it at once.
    const auto busy = dir / "busy.sock";
    const FileDescriptor listener = bindSocket(busy);
    std::vector<FileDescriptor> queued;
    for (;;) {
      // Non-blocking, so that a full backlog makes connect fail and ends the loop; a blocking
      // socket would hang here. The connected ones are kept open in the vector.
      FileDescriptor waiting(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      std::memcpy(address.sun_path, busy.c_str(), busy.native().size() + 1);
      if (::connect(waiting.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) break;
      queued.push_back(std::move(waiting));
    }
    // An empty queue would mean the first connect failed for some reason other than a full
    // backlog.
    ASSERT_FALSE(queued.empty());
    const auto start = Clock::now();
    EXPECT_EQ(errorOf([&] { UnixSocketClient client(busy, start + 200ms); }), timedOut);
    EXPECT_GE(Clock::now() - start, 150ms);
  }
#endif
  // The listener and the queued sockets closed with their block, so a higher count would come from
  // the failed clients.
  EXPECT_EQ(openDescriptors(), before);
}

} // namespace
