// UnixSocketServer against raw clients on real sockets in temporary directories.

#include "support/ChildProcess.hpp"
#include "support/ScriptedPeer.hpp"
#include "support/Signals.hpp"

#include <kesto/ipc/NativeMessagingCodec.hpp>
#include <kesto/ipc/UnixSocketServer.hpp>

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using kesto::ipc::FileDescriptor;
using kesto::ipc::UnixSocketServer;
using namespace kesto::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr std::size_t MiB = 1048576;

/// The messages a handler was given, from whichever server thread called it.
class Recorder {
public:
  void add(std::string message) {
    const std::lock_guard lock(mutex_);
    messages_.push_back(std::move(message));
  }
  [[nodiscard]] std::vector<std::string> messages() const {
    const std::lock_guard lock(mutex_);
    return messages_;
  }

private:
  mutable std::mutex mutex_;
  std::vector<std::string> messages_;
};

/// What start() throws; a test failure, and nothing, when it returns instead. Another type of
/// error goes on to fail the test.
template <class Error> std::optional<Error> startFailure(UnixSocketServer& server) {
  try {
    server.start();
    ADD_FAILURE() << "start() did not fail";
  } catch (const Error& e) {
    return e;
  }
  return std::nullopt;
}

class UnixSocketServerTest : public ::testing::Test {
protected:
  /// A server whose handler records each message and answers "got N" (N its size).
  UnixSocketServer& recordingServer() {
    server_.emplace(path_, [this](std::string message) -> std::optional<std::string> {
      std::string reply = "got " + std::to_string(message.size());
      recorder_.add(std::move(message));
      return reply;
    });
    return *server_;
  }

  TempDir dir_;
  fs::path path_ = dir_ / "app.sock";
  Recorder recorder_;
  std::optional<UnixSocketServer> server_;
};

TEST_F(UnixSocketServerTest, ServesFramesHoweverTheyArrive) {
  const std::string big(3 * MiB + 5, 'b');
  const struct Case {
    const char* name;
    std::vector<std::string> writes;
    std::vector<std::string> messages;
  } cases[] = {
      {"one frame", {frame("hello")}, {"hello"}},
      {"two frames in one write", {frame("first") + frame("second")}, {"first", "second"}},
      {"prefix of 0", {frame("")}, {""}},
      {"prefix split after 1, 2 and 3 bytes",
       {frame("abc").substr(0, 1), frame("abc").substr(1, 1), frame("abc").substr(2, 1), frame("abc").substr(3)},
       {"abc"}},
      {"frame over the outgoing limit in 64 KiB pieces", {}, {big}},
  };
  recordingServer().start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> writes = c.writes;
    if (writes.empty())
      for (std::string all = frame(big); !all.empty(); all.erase(0, 65536))
        writes.push_back(all.substr(0, 65536));
    const auto before = recorder_.messages().size();
    auto client = connectTo(path_);
    ASSERT_TRUE(client);
    for (const auto& piece : writes) {
      ASSERT_TRUE(writeAll(client.get(), piece));
      std::this_thread::sleep_for(1ms); // lets the server see the pieces apart; nothing is timed
    }
    for (const auto& message : c.messages)
      EXPECT_EQ(readFrame(client.get()), "got " + std::to_string(message.size()));
    const auto all = recorder_.messages();
    EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<long>(before), all.end()), c.messages);
  }
}

TEST_F(UnixSocketServerTest, RepliesArriveWholeWhenTheClientReadsLate) {
  // Replies on both sides of the size up to which a reply is sent as one buffer, far more of
  // them than the sockets hold: sends that stop part way and wait go on where they stopped.
  UnixSocketServer server(path_, [](std::string message) { return std::optional(std::move(message)); });
  server.start();
  auto client = connectTo(path_);
  std::vector<std::string> messages;
  for (int i = 0; messages.size() < 3000; ++i)
    for (const std::size_t size : {1u, 1020u, 1024u, 1025u, 4000u})
      messages.push_back(std::string(size, static_cast<char>('a' + i % 26)) + std::to_string(i));
  std::thread writer([&] {
    for (const auto& message : messages)
      ASSERT_TRUE(writeAll(client.get(), frame(message)));
  });
  std::this_thread::sleep_for(200ms); // the replies fill both sockets meanwhile; nothing is timed
  for (const auto& message : messages)
    ASSERT_EQ(readFrame(client.get()), message);
  writer.join();
}

TEST_F(UnixSocketServerTest, ServesEachConnectionInOrderOneCallAtATime) {
  std::atomic<int> inFlight{0};
  std::atomic<int> mostInFlight{0};
  UnixSocketServer server(path_, [&](std::string message) -> std::optional<std::string> {
    const int now = ++inFlight;
    if (now > mostInFlight) mostInFlight = now;
    std::this_thread::yield();
    --inFlight;
    return message;
  });
  server.start();
  std::string burst;
  std::vector<std::string> sent;
  for (int i = 0; i < 200; ++i) {
    sent.push_back("message " + std::to_string(i));
    burst += frame(sent.back());
  }
  auto client = connectTo(path_);
  ASSERT_TRUE(writeAll(client.get(), burst));
  for (const auto& message : sent)
    ASSERT_EQ(readFrame(client.get()), message);
  EXPECT_EQ(mostInFlight.load(), 1);
}

TEST_F(UnixSocketServerTest, SendsRepliesUpToTheLimitAndClosesOnALargerOne) {
  // The message says how large a reply to give; "none" gives no reply at all.
  UnixSocketServer server(path_, [](std::string message) -> std::optional<std::string> {
    if (message == "none") return std::nullopt;
    return std::string(std::stoul(message), 'r');
  });
  server.start();
  auto client = connectTo(path_);
  ASSERT_TRUE(writeAll(client.get(),
                       frame("0") + frame("none") + frame("1048576") + frame("3") + frame("1048577") + frame("4")));
  // The empty reply is the prefix 0 alone.
  EXPECT_EQ(readExactly(client.get(), 4), std::string(4, '\0'));
  EXPECT_EQ(readFrame(client.get()), std::string(MiB, 'r'));
  EXPECT_EQ(readFrame(client.get()), "rrr");
  // A reply that cannot be framed fails as a throwing handler does: the client is not left waiting.
  EXPECT_EQ(readToEnd(client.get()), "");
}

TEST_F(UnixSocketServerTest, ServesCompleteFramesThenClosesAtEndOfStream) {
  const struct Case {
    const char* name;
    std::string bytes;
    std::vector<std::string> messages;
  } cases[] = {
      {"a frame with the end of the stream", frame("hello"), {"hello"}},
      {"cut in the prefix", frame("hello").substr(0, 2), {}},
      {"cut in the body", frame("hello").substr(0, 7), {}},
      {"a frame and a cut one", frame("a") + frame("bc").substr(0, 5), {"a"}},
  };
  recordingServer().start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = recorder_.messages().size();
    auto client = connectTo(path_);
    ASSERT_TRUE(writeAll(client.get(), c.bytes));
    ::shutdown(client.get(), SHUT_WR);
    std::string expected;
    for (const auto& message : c.messages)
      expected += frame("got " + std::to_string(message.size()));
    // The replies, then the server's close: nothing for the cut frame.
    EXPECT_EQ(readToEnd(client.get()), expected);
    const auto all = recorder_.messages();
    EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<long>(before), all.end()), c.messages);
  }
}

TEST_F(UnixSocketServerTest, ThrowingHandlerClosesOnlyItsConnection) {
  UnixSocketServer server(path_, [](const std::string& message) -> std::optional<std::string> {
    if (message == "boom") throw std::runtime_error("handler failed");
    return message;
  });
  server.start();
  auto bystander = connectTo(path_);
  auto victim = connectTo(path_);
  ASSERT_TRUE(writeAll(victim.get(), frame("boom") + frame("after")));
  EXPECT_EQ(readToEnd(victim.get()), "");

  ASSERT_TRUE(writeAll(bystander.get(), frame("still here")));
  EXPECT_EQ(readFrame(bystander.get()), "still here");
  auto newcomer = connectTo(path_);
  ASSERT_TRUE(writeAll(newcomer.get(), frame("hello")));
  EXPECT_EQ(readFrame(newcomer.get()), "hello");
}

TEST_F(UnixSocketServerTest, SlowHandlerDoesNotDelayOtherConnections) {
  std::promise<void> release;
  const std::shared_future<void> released = release.get_future().share();
  UnixSocketServer server(path_, [released](const std::string& message) -> std::optional<std::string> {
    if (message == "slow") released.wait();
    return message;
  });
  server.start();
  auto slow = connectTo(path_);
  ASSERT_TRUE(writeAll(slow.get(), frame("slow")));
  auto fast = connectTo(path_);
  ASSERT_TRUE(writeAll(fast.get(), frame("fast")));
  // Answered while the slow handler still waits: served in parallel.
  EXPECT_EQ(readFrame(fast.get()), "fast");
  release.set_value();
  EXPECT_EQ(readFrame(slow.get()), "slow");
}

TEST_F(UnixSocketServerTest, StopLeavesOpenConnectionsServed) {
  recordingServer().start();
  auto open = connectTo(path_);
  // A round trip first: a connection still in the listener's queue is not accepted yet and
  // goes with the listener.
  ASSERT_TRUE(writeAll(open.get(), frame("a")));
  ASSERT_EQ(readFrame(open.get()), "got 1");
  server_->stop();
  EXPECT_FALSE(fs::exists(fs::symlink_status(path_)));
  EXPECT_FALSE(connectTo(path_));
  ASSERT_TRUE(writeAll(open.get(), frame("abc")));
  EXPECT_EQ(readFrame(open.get()), "got 3");
}

TEST_F(UnixSocketServerTest, StartListensAfterStopAndReplacesAListener) {
  const auto roundTrip = [](const FileDescriptor& client) {
    return writeAll(client.get(), frame("x")) && readFrame(client.get()) == "got 1";
  };
  recordingServer().start();
  auto first = connectTo(path_);
  ASSERT_TRUE(roundTrip(first));
  server_->start(); // while listening: a fresh listener on the same path
  auto second = connectTo(path_);
  ASSERT_TRUE(roundTrip(second));
  server_->stop();
  server_->start();
  auto third = connectTo(path_);
  ASSERT_TRUE(roundTrip(third));
  // Connections accepted by the earlier listeners go on.
  EXPECT_TRUE(roundTrip(first));
  EXPECT_TRUE(roundTrip(second));
}

TEST_F(UnixSocketServerTest, StartReplacesAStaleSocketFile) {
  bindSocket(path_, false).close(); // a socket file nobody listens on, as a crash leaves it
  ASSERT_TRUE(fs::is_socket(path_));
  ASSERT_FALSE(connectTo(path_));
  recordingServer().start();
  auto client = connectTo(path_);
  ASSERT_TRUE(writeAll(client.get(), frame("x")));
  EXPECT_EQ(readFrame(client.get()), "got 1");
}

TEST_F(UnixSocketServerTest, StartCreatesMissingDirectoriesPrivateToTheUser) {
  fs::create_directory(dir_ / "shared");
  fs::permissions(dir_ / "shared", fs::perms(0755));
  // Whatever the umask: one that takes nothing away, the usual one, and one that takes bits
  // of the owner's away.
  for (const mode_t mask : {0000, 0022, 0277}) {
    SCOPED_TRACE(mask);
    const fs::path top = dir_ / "shared" / ("umask" + std::to_string(mask));
    path_ = top / "b" / "app.sock";
    const mode_t previous = ::umask(mask);
    try {
      recordingServer().start();
    } catch (...) {
      ::umask(previous);
      throw;
    }
    ::umask(previous);
    EXPECT_TRUE(fs::is_socket(path_));
    for (const auto& file : {path_, fs::path(path_.string() + ".lock")})
      EXPECT_EQ(fs::status(file).permissions(), fs::perms::owner_read | fs::perms::owner_write) << file;
    for (const auto& created : {top, top / "b"})
      EXPECT_EQ(fs::status(created).permissions(), fs::perms::owner_all) << created;
    server_->stop();
  }
  EXPECT_EQ(fs::status(dir_ / "shared").permissions(), fs::perms(0755)); // existing: untouched
}

TEST_F(UnixSocketServerTest, StartRefusesASocketDirectoryThatOthersCouldChange) {
  struct Case {
    const char* name;
    fs::perms mode;
    bool otherOwner;
    const char* fault;
  };
  std::vector<Case> cases = {
      {"writable by the group", fs::perms(0770), false, "socket directory is writable by group or others"},
      {"writable by others", fs::perms(0703), false, "socket directory is writable by group or others"},
      {"open to everyone, sticky", fs::perms(01777), false, "socket directory is writable by group or others"},
  };
  if (::geteuid() == 0)
    cases.push_back({"owned by another user", fs::perms(0700), true, "socket directory is owned by another user"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path directory = dir_ / c.name;
    fs::create_directory(directory);
    fs::permissions(directory, c.mode);
    if (c.otherOwner) {
      ASSERT_EQ(::chown(directory.c_str(), 65534, 65534), 0);
    }
    UnixSocketServer server(directory / "app.sock", [](std::string m) -> std::optional<std::string> { return m; });
    if (const auto e = startFailure<fs::filesystem_error>(server)) {
      EXPECT_EQ(e->code(), std::errc::permission_denied) << e->what();
      EXPECT_EQ(e->path1(), directory);
      EXPECT_NE(std::string(e->what()).find(c.fault), std::string::npos) << e->what();
    }
    EXPECT_TRUE(fs::is_empty(directory)); // neither socket nor lock file
  }
}

TEST_F(UnixSocketServerTest, StartReportsItsFailuresWithTheSystemsReason) {
  writeFile(dir_ / "file", "not a directory");
  const struct Case {
    const char* name;
    fs::path path;
    std::errc error;
    bool fileSystem;
  } cases[] = {
      {"parent is a file", dir_ / "file" / "app.sock", std::errc::not_a_directory, true},
      {"path too long to bind", dir_ / std::string(120, 'x'), std::errc::filename_too_long, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UnixSocketServer server(c.path, [](std::string m) -> std::optional<std::string> { return m; });
    if (c.fileSystem) {
      if (const auto e = startFailure<fs::filesystem_error>(server)) {
        EXPECT_TRUE(e->code() == c.error) << e->what();
        EXPECT_EQ(e->path1(), c.path.parent_path());
      }
    } else if (const auto e = startFailure<std::system_error>(server)) {
      // The exact text also tells it from a file system error, which names its path differently.
      EXPECT_EQ(e->code(), std::error_code(static_cast<int>(c.error), std::system_category()));
      EXPECT_EQ(e->what(), "cannot listen on " + c.path.string() + ": " + std::make_error_code(c.error).message());
    }
  }
}

TEST_F(UnixSocketServerTest, StartRefusesAPathWhereAnotherServerListens) {
  recordingServer().start();
  {
    UnixSocketServer second(path_, [](std::string) -> std::optional<std::string> { return "second"; });
    if (const auto e = startFailure<std::system_error>(second)) {
      EXPECT_EQ(e->code(), std::error_code(EADDRINUSE, std::system_category()));
      EXPECT_EQ(e->what(), "another server is listening on " + path_.string() + ": " +
                               std::make_error_code(std::errc::address_in_use).message());
    }
    second.stop(); // not listening: leaves the first one's file alone
  }
  EXPECT_TRUE(fs::is_socket(path_));
  auto client = connectTo(path_);
  ASSERT_TRUE(writeAll(client.get(), frame("x")));
  EXPECT_EQ(readFrame(client.get()), "got 1");
}

/// Whether the lock file beside `socket` could be locked at this moment (and then unlocks it).
bool lockIsFree(const fs::path& socket) {
  const FileDescriptor lock(::open((socket.native() + ".lock").c_str(), O_RDONLY | O_CLOEXEC));
  if (!lock) throw std::system_error(errno, std::generic_category(), "open lock file");
  return ::flock(lock.get(), LOCK_EX | LOCK_NB) == 0;
}

/// Runs server.start() and reports what it threw (nothing: it listens). A start() that blocks
/// is a failure: after 20 s `unblock` is called so that the test can go on, and fails.
std::optional<std::string> startOutcome(
    UnixSocketServer& server, const std::function<void()>& unblock = [] {}) {
  auto started = std::async(std::launch::async, [&server]() -> std::optional<std::string> {
    try {
      server.start();
      return std::nullopt;
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
  });
  if (started.wait_for(20s) == std::future_status::timeout) {
    ADD_FAILURE() << "start() blocked";
    unblock();
  }
  return started.get();
}

TEST_F(UnixSocketServerTest, HoldsThePathsLockForAsLongAsItListens) {
  recordingServer().start();
  EXPECT_FALSE(lockIsFree(path_));
  server_->start(); // again, while listening: the lock stays taken throughout
  EXPECT_FALSE(lockIsFree(path_));
  server_->stop();
  EXPECT_TRUE(lockIsFree(path_));
  server_->start();
  EXPECT_FALSE(lockIsFree(path_));
  server_.reset(); // destroyed without stop(): the file stays, stale, and the path is free
  EXPECT_TRUE(lockIsFree(path_));
  recordingServer().start();
  auto client = connectTo(path_);
  ASSERT_TRUE(writeAll(client.get(), frame("x")));
  EXPECT_EQ(readFrame(client.get()), "got 1");
}

TEST_F(UnixSocketServerTest, StartKnowsABusyServerByItsLockAlone) {
  // A live server as a connect sees it on macOS when its queue of pending connections is
  // full: the connection is refused, as with a stale file. It holds the lock, as every server
  // does while it listens; the starting server must leave its socket alone.
  const auto busy = bindSocket(path_, false);
  const FileDescriptor lock(::open((path_.native() + ".lock").c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_EQ(::flock(lock.get(), LOCK_EX | LOCK_NB), 0);
  struct stat before {};
  ASSERT_EQ(::lstat(path_.c_str(), &before), 0);

  UnixSocketServer second(path_, [](std::string m) -> std::optional<std::string> { return m; });
  EXPECT_EQ(startOutcome(second, [&] { ::flock(lock.get(), LOCK_UN); }),
            "another server is listening on " + path_.string() + ": " +
                std::make_error_code(std::errc::address_in_use).message());
  second.stop();
  struct stat after {};
  ASSERT_EQ(::lstat(path_.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
}

TEST_F(UnixSocketServerTest, StartRefusesALockFileItCannotTrust) {
  const fs::path lockPath = path_.native() + ".lock";
  struct Case {
    const char* name;
    std::function<void()> make;
    std::string refusal;
  };
  std::vector<Case> cases = {
      // It would hold a plain open() until someone opened it for writing.
      {"named pipe", [&] { ASSERT_EQ(::mkfifo(lockPath.c_str(), 0600), 0); },
       lockPath.string() + " is a named pipe, not a regular file: File exists"},
      {"link to a file of the user's",
       [&] {
         writeFile(dir_ / "mine", "keep me");
         fs::permissions(dir_ / "mine", fs::perms(0644));
         fs::create_symlink(dir_ / "mine", lockPath);
       },
       lockPath.string() + " is a symbolic link, not a regular file: File exists"},
      {"link to nothing", [&] { fs::create_symlink(dir_ / "made", lockPath); },
       lockPath.string() + " is a symbolic link, not a regular file: File exists"},
      {"directory", [&] { fs::create_directory(lockPath); },
       lockPath.string() + " is a directory, not a regular file: Is a directory"},
  };
  if (::geteuid() == 0)
    cases.push_back({"file of another user",
                     [&] {
                       writeFile(lockPath, "");
                       ASSERT_EQ(::chown(lockPath.c_str(), 65534, 65534), 0);
                     },
                     lockPath.string() + " is owned by another user: Permission denied"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_.path());
    fs::create_directory(dir_.path());
    fs::permissions(dir_.path(), fs::perms::owner_all);
    c.make();
    const auto before = fs::symlink_status(lockPath);
    UnixSocketServer server(path_, [](std::string m) -> std::optional<std::string> { return m; });
    EXPECT_EQ(
        startOutcome(server,
                     [&] { const FileDescriptor writer(::open(lockPath.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)); }),
        c.refusal);
    EXPECT_FALSE(fs::exists(fs::symlink_status(path_)));
    EXPECT_EQ(fs::symlink_status(lockPath).type(), before.type());
    EXPECT_EQ(fs::symlink_status(lockPath).permissions(), before.permissions());
    EXPECT_FALSE(fs::exists(dir_ / "made"));
    if (fs::exists(dir_ / "mine")) {
      EXPECT_EQ(readFile(dir_ / "mine"), "keep me");
      EXPECT_EQ(fs::status(dir_ / "mine").permissions(), fs::perms(0644));
    }
  }
}

TEST_F(UnixSocketServerTest, StartChecksEveryStepToTheSocketDirectoryAndBindsWhereItLeads) {
  struct Case {
    const char* name;
    bool needsRoot;
    /// Lays out the case in `dir` and returns the socket's path.
    std::function<fs::path(const fs::path& dir)> make;
    const char* fault; // nothing: start() listens
    const char* named; // the place the refusal names, below `dir`
  };
  const auto directory = [](const fs::path& path, fs::perms mode, uid_t owner = ::geteuid()) {
    fs::create_directories(path);
    fs::permissions(path, mode);
    // The user's own group: on macOS no group is numbered like the user (staff is 20).
    const gid_t group = owner == ::geteuid() ? primaryGroup() : static_cast<gid_t>(owner);
    if (::chown(path.c_str(), owner, group) != 0) throw std::system_error(errno, std::generic_category(), "chown");
  };
  const std::vector<Case> cases = {
      // People move their data folder and leave a link behind.
      {"a link of the user's to the socket directory", false,
       [&](const fs::path& dir) {
         directory(dir / "real", fs::perms(0700));
         fs::create_symlink(dir / "real", dir / "link");
         return dir / "link/app.sock";
       },
       nullptr, nullptr},
      {"a relative link of the user's above a directory still to make", false,
       [&](const fs::path& dir) {
         directory(dir / "real", fs::perms(0700));
         fs::create_symlink("real", dir / "link");
         return dir / "link/made/app.sock";
       },
       nullptr, nullptr},
      {"a link of another user's", true,
       [&](const fs::path& dir) {
         directory(dir / "real", fs::perms(0700));
         fs::create_symlink(dir / "real", dir / "link");
         if (::lchown((dir / "link").c_str(), 65534, 65534) != 0)
           throw std::system_error(errno, std::generic_category(), "lchown");
         return dir / "link/app.sock";
       },
       "symbolic link on the way to the socket is owned by another user", "link"},
      {"a directory above that the group can write", false,
       [&](const fs::path& dir) {
         directory(dir / "shared", fs::perms(0770));
         directory(dir / "shared/mine", fs::perms(0700));
         return dir / "shared/mine/made/app.sock";
       },
       "directory above the socket is writable by group or others", "shared"},
      {"a directory above of another user's", true,
       [&](const fs::path& dir) {
         directory(dir / "theirs", fs::perms(0755), 65534);
         directory(dir / "theirs/mine", fs::perms(0700));
         return dir / "theirs/mine/app.sock";
       },
       "directory above the socket is owned by another user", "theirs"},
      // Like /tmp: root's, open to all, sticky.
      {"a sticky directory of root's open to all above", true,
       [&](const fs::path& dir) {
         directory(dir / "tmp", fs::perms(01777), 0);
         directory(dir / "tmp/mine", fs::perms(0700));
         return dir / "tmp/mine/app.sock";
       },
       nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needsRoot && ::geteuid() != 0) continue;
    TempDir temp;
    const fs::path dir = fs::canonical(temp.path());
    const fs::path path = c.make(dir);
    UnixSocketServer server(path, [](std::string m) -> std::optional<std::string> { return m; });
    if (!c.fault) {
      ASSERT_NO_THROW(server.start());
      // Bound in the directory the links lead to, and reached through them.
      const fs::path bound = fs::canonical(path.parent_path()) / path.filename();
      EXPECT_TRUE(fs::is_socket(fs::symlink_status(bound))) << bound;
      auto client = connectTo(path);
      ASSERT_TRUE(writeAll(client.get(), frame("x")));
      EXPECT_EQ(readFrame(client.get()), "x");
      server.stop();
      EXPECT_FALSE(fs::exists(fs::symlink_status(bound)));
      continue;
    }
    try {
      server.start();
      ADD_FAILURE() << "start() did not fail";
    } catch (const fs::filesystem_error& e) {
      EXPECT_EQ(e.code(), std::errc::permission_denied) << e.what();
      EXPECT_EQ(e.path1(), dir / c.named);
      EXPECT_NE(std::string(e.what()).find(c.fault), std::string::npos) << e.what();
    }
    // Nothing was made beyond the refused step.
    for (const auto& entry : fs::recursive_directory_iterator(dir))
      EXPECT_NE(entry.path().filename(), "made") << entry.path();
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "real/app.sock")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "real/app.sock.lock")));
  }
}

TEST_F(UnixSocketServerTest, StartRefusesAPathThatLeadsBeyondTheAddressLimit) {
  // Within the limit as given, but a link leads it to a place whose path does not fit.
  const fs::path dir = fs::canonical(dir_.path());
  const fs::path deep = dir / std::string(100, 'd');
  fs::create_directory(deep);
  fs::permissions(deep, fs::perms(0700));
  fs::create_symlink(deep, dir / "l");
  const fs::path path = dir / "l/app.sock";
  UnixSocketServer server(path, [](std::string m) -> std::optional<std::string> { return m; });
  EXPECT_EQ(startOutcome(server), "cannot listen on " + (deep / "app.sock").string() + ": " +
                                      std::make_error_code(std::errc::filename_too_long).message());
}

TEST_F(UnixSocketServerTest, StartLeavesWhatIsNoSocketUntouched) {
  const struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    const char* kind;
    int error;
  } cases[] = {
      {"regular file", [](const fs::path& p) { writeFile(p, "keep me"); }, "a regular file", EEXIST},
      {"directory",
       [](const fs::path& p) {
         fs::create_directory(p);
         writeFile(p / "inside", "keep me");
       },
       "a directory", EISDIR},
      {"symbolic link",
       [](const fs::path& p) {
         writeFile(p.parent_path() / "target", "keep me");
         fs::create_symlink("target", p);
       },
       "a symbolic link", EEXIST},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path path = dir / "app.sock";
    c.make(path);
    const auto before = fs::symlink_status(path).type();
    UnixSocketServer server(path, [](std::string m) -> std::optional<std::string> { return m; });
    if (const auto e = startFailure<std::system_error>(server)) {
      EXPECT_EQ(e->code(), std::error_code(c.error, std::system_category()));
      EXPECT_EQ(e->what(), path.string() + " is " + c.kind +
                               ", not a socket: " + std::error_code(c.error, std::system_category()).message());
    }
    server.stop();
    EXPECT_EQ(fs::symlink_status(path).type(), before);
    EXPECT_EQ(readFile(fs::is_directory(path) ? path / "inside" : path), "keep me");
  }
}

TEST_F(UnixSocketServerTest, ServersStartingAtOnceOnAStalePathLeaveExactlyOneListening) {
  constexpr int count = 8;
  std::vector<std::unique_ptr<UnixSocketServer>> servers;
  for (int i = 0; i < count; ++i)
    servers.push_back(std::make_unique<UnixSocketServer>(
        path_, [i](std::string) -> std::optional<std::string> { return std::to_string(i); }));
  // Rounds, since the servers meet in their critical steps only now and then.
  for (int round = 0; round < 50; ++round) {
    SCOPED_TRACE(round);
    bindSocket(path_, false).close();
    std::barrier ready(count);
    std::vector<std::optional<std::error_code>> outcomes(count);
    std::vector<std::thread> starters;
    for (int i = 0; i < count; ++i)
      starters.emplace_back([&, i] {
        ready.arrive_and_wait();
        try {
          servers[i]->start();
          outcomes[i] = std::error_code();
        } catch (const std::system_error& e) {
          outcomes[i] = e.code();
        }
      });
    for (auto& starter : starters)
      starter.join();
    std::optional<int> winner;
    for (int i = 0; i < count; ++i) {
      ASSERT_TRUE(outcomes[i]);
      if (!*outcomes[i]) {
        EXPECT_FALSE(winner) << "two servers listen: " << *winner << " and " << i;
        winner = i;
      } else {
        EXPECT_EQ(*outcomes[i], std::error_code(EADDRINUSE, std::system_category())) << outcomes[i]->message();
      }
    }
    ASSERT_TRUE(winner);
    // The losers' stop() leaves the winner's socket alone.
    for (int i = 0; i < count; ++i)
      if (i != *winner) servers[i]->stop();
    auto client = connectTo(path_);
    ASSERT_TRUE(writeAll(client.get(), frame("x")));
    ASSERT_EQ(readFrame(client.get()), std::to_string(*winner));
    servers[*winner]->stop();
  }
}

TEST_F(UnixSocketServerTest, StopRemovesOnlyItsOwnSocketFile) {
  writeFile(path_, "left over");
  recordingServer().stop(); // never started: nothing of its own to remove
  EXPECT_EQ(readFile(path_), "left over");
  fs::remove(path_);

  server_->start();
  // Someone removes the file and listens in its place; the server's stop() must not take
  // the newcomer's path away.
  fs::remove(path_);
  const auto newcomer = bindSocket(path_);
  server_->stop();
  EXPECT_TRUE(fs::is_socket(path_));
  EXPECT_TRUE(connectTo(path_));
}

TEST_F(UnixSocketServerTest, NoSocketOfTheServerOutlivesExecInAChild) {
  // The handler starts a child, as an application may, while the listener and the
  // connection that it serves are open; the child lists the descriptors it holds.
  // Held in an optional so that it ends before the client: its threads then close the
  // connection after this thread has looked at it, in an order ThreadSanitizer can see.
  std::optional<UnixSocketServer> server(std::in_place, path_, [](std::string) -> std::optional<std::string> {
    return runToEnd({"/bin/sh", "-c", shellListingOwnDescriptors()}, {}).out;
  });
  server->start();
  auto client = connectTo(path_);
  ASSERT_TRUE(writeAll(client.get(), frame("list")));
  const auto listing = readFrame(client.get());
  ASSERT_TRUE(listing);
  EXPECT_NE(listing->find("pipe:"), std::string::npos) << *listing; // its own standard streams
  EXPECT_EQ(listing->find("socket:"), std::string::npos) << *listing;

  // And in this process, with the connection still open: every socket is closed on exec.
  int sockets = 0;
  for (const int fd : openDescriptorNumbers()) {
    struct stat status {};
    if (::fstat(fd, &status) != 0 || !S_ISSOCK(status.st_mode)) continue;
    ++sockets;
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << "socket descriptor " << fd;
  }
  EXPECT_GE(sockets, 3); // the listener, the accepted connection, the client
  server.reset();
}

TEST_F(UnixSocketServerTest, ClosesConnectionsFromOtherUsers) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  recordingServer().start();
  fs::permissions(dir_.path(), fs::perms(0755));
  fs::permissions(path_, fs::perms(0777));
  const std::string request = frame("hello");
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Only async-signal-safe calls in the child of a threaded process.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path_.c_str(), path_.native().size() + 1);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) ::_exit(11);
    (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    char byte;
    // Closed without a reply: the end of the stream, or a reset when our frame was unread.
    ::_exit(::read(fd, &byte, 1) > 0 ? 12 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10: setuid, 11: connect, 12: got a reply";
  EXPECT_TRUE(recorder_.messages().empty());
  // The owner's own connections are served.
  auto own = connectTo(path_);
  ASSERT_TRUE(writeAll(own.get(), frame("x")));
  EXPECT_EQ(readFrame(own.get()), "got 1");
}

TEST_F(UnixSocketServerTest, DestructionClosesOpenConnectionsAndLeavesTheFile) {
  recordingServer().start();
  auto client = connectTo(path_);
  ASSERT_TRUE(writeAll(client.get(), frame("x")));
  ASSERT_EQ(readFrame(client.get()), "got 1");
  server_.reset();
  EXPECT_EQ(readToEnd(client.get()), "");
  EXPECT_TRUE(fs::is_socket(path_));
}

TEST_F(UnixSocketServerTest, AsyncHandlerServesTheNextFrameOnlyAfterItsReply) {
  std::mutex mutex;
  std::vector<UnixSocketServer::Reply> pending;
  std::vector<std::string> events;
  std::vector<std::thread> answerers;
  UnixSocketServer server(path_, [&](std::string message, UnixSocketServer::Reply reply) {
    const std::lock_guard lock(mutex);
    events.push_back("called " + message);
    // Answered later, from a thread of the application's own.
    answerers.emplace_back([&mutex, &events, message, reply = std::move(reply)]() mutable {
      std::this_thread::sleep_for(5ms);
      {
        const std::lock_guard lock(mutex);
        events.push_back("answered " + message);
      }
      reply(message + "!");
    });
  });
  server.start();
  auto client = connectTo(path_);
  ASSERT_TRUE(writeAll(client.get(), frame("a") + frame("b")));
  EXPECT_EQ(readFrame(client.get()), "a!");
  EXPECT_EQ(readFrame(client.get()), "b!");
  for (auto& t : answerers)
    t.join();
  EXPECT_EQ(events, (std::vector<std::string>{"called a", "answered a", "called b", "answered b"}));
}

TEST_F(UnixSocketServerTest, AsyncHandlerThatThrowsAfterItsReplyKeepsItsConnection) {
  // The throw's outcome comes after the reply's, for a call that is over by then: it must
  // close neither that call's connection nor reach the next call of it.
  UnixSocketServer server(path_, [](std::string message, UnixSocketServer::Reply reply) {
    reply(message + "!");
    throw std::runtime_error("after the reply");
  });
  server.start();
  auto client = connectTo(path_);
  ASSERT_TRUE(writeAll(client.get(), frame("a") + frame("b") + frame("c")));
  for (const char* expected : {"a!", "b!", "c!"})
    EXPECT_EQ(readFrame(client.get()), expected);
  ASSERT_TRUE(writeAll(client.get(), frame("d")));
  EXPECT_EQ(readFrame(client.get()), "d!");
}

TEST_F(UnixSocketServerTest, AsyncReplyGoesOutWhileItsHandlerWorksOn) {
  // The handler replies, then waits until the client holds that reply: a reply held back
  // until the handler returns would keep both waiting until the bound runs out.
  std::promise<void> delivered;
  std::promise<bool> handlerSawIt;
  UnixSocketServer server(
      path_, [&, clientHasIt = delivered.get_future().share()](std::string message, UnixSocketServer::Reply reply) {
        reply(message + "!");
        handlerSawIt.set_value(clientHasIt.wait_for(10s) == std::future_status::ready);
      });
  server.start();
  auto client = connectTo(path_);
  ASSERT_TRUE(writeAll(client.get(), frame("a")));
  EXPECT_EQ(readFrame(client.get()), "a!");
  delivered.set_value();
  EXPECT_TRUE(handlerSawIt.get_future().get());
}

TEST_F(UnixSocketServerTest, InPlaceHandlerReadsEachFrameWhereItLies) {
  // Each frame is answered with its size and its first and last byte, so a view that is cut
  // wrong, or that has moved on to the next frame, shows in the answer.
  UnixSocketServer server(path_, UnixSocketServer::inPlace, [](std::string_view message) -> std::optional<std::string> {
    if (message == "none") return std::nullopt;
    if (message == "throw") throw std::runtime_error("handler failed");
    return std::to_string(message.size()) + (message.empty() ? "" : std::string{message.front(), message.back()});
  });
  server.start();
  auto client = connectTo(path_);
  std::string large(2 * MiB, 'x');
  large.front() = '<';
  large.back() = '>';
  // All at once in small pieces: frames split anywhere, several in one read, a large one read
  // into storage of its own, and a frame without an answer.
  const std::string bytes = frame("ab") + frame("") + frame("none") + frame(large) + frame("xyz") + frame("throw");
  JoiningThread writer([&] {
    for (std::size_t at = 0; at < bytes.size(); at += 70000)
      ASSERT_TRUE(writeAll(client.get(), std::string_view(bytes).substr(at, 70000)));
  });
  EXPECT_EQ(readFrame(client.get()), "2ab");
  EXPECT_EQ(readFrame(client.get()), "0");
  EXPECT_EQ(readFrame(client.get()), std::to_string(2 * MiB) + "<>");
  EXPECT_EQ(readFrame(client.get()), "3xz");
  // A handler that throws closes its connection, as for Handler.
  EXPECT_EQ(readToEnd(client.get()), "");
}

TEST_F(UnixSocketServerTest, DroppedReplyClosesTheConnection) {
  UnixSocketServer server(path_, [](std::string message, UnixSocketServer::Reply reply) {
    if (message == "answer") reply(message);
  });
  server.start();
  auto client = connectTo(path_);
  ASSERT_TRUE(writeAll(client.get(), frame("answer") + frame("drop")));
  EXPECT_EQ(readFrame(client.get()), "answer");
  EXPECT_EQ(readToEnd(client.get()), "");
}

TEST_F(UnixSocketServerTest, ReplyAfterTheServerIsGoneIsIgnored) {
  // One Reply is called late, from a thread of the application's own; the other is dropped.
  std::promise<UnixSocketServer::Reply> called;
  std::promise<UnixSocketServer::Reply> dropped;
  auto calledLater = called.get_future();
  auto droppedLater = dropped.get_future();
  FileDescriptor first;
  FileDescriptor second;
  {
    UnixSocketServer server(path_, [&](std::string message, UnixSocketServer::Reply reply) {
      (message == "call" ? called : dropped).set_value(std::move(reply));
    });
    server.start();
    first = connectTo(path_);
    second = connectTo(path_);
    ASSERT_TRUE(writeAll(first.get(), frame("call")));
    ASSERT_TRUE(writeAll(second.get(), frame("drop")));
    calledLater.wait();
    droppedLater.wait();
  }
  std::thread([reply = calledLater.get()]() mutable { reply("too late"); }).join();
  std::thread([reply = droppedLater.get()] {}).join();
  // The server closed both connections as it went, and nothing reached them afterwards.
  EXPECT_EQ(readToEnd(first.get()), "");
  EXPECT_EQ(readToEnd(second.get()), "");
}

TEST_F(UnixSocketServerTest, AsyncReplyOverTheLimitThrowsAndStaysUsable) {
  std::promise<std::string> failure;
  UnixSocketServer server(path_, [&](std::string message, UnixSocketServer::Reply reply) {
    try {
      reply(std::string(MiB + 1, 'r'));
    } catch (const kesto::ipc::NativeMessagingCodec::CodecError& e) {
      failure.set_value(e.what());
    }
    reply(message + "!");
  });
  server.start();
  auto client = connectTo(path_);
  ASSERT_TRUE(writeAll(client.get(), frame("a")));
  EXPECT_EQ(readFrame(client.get()), "a!");
  EXPECT_EQ(failure.get_future().get(), "messageTooLarge(1048577)");
}

/// Open descriptors of this process, counted without /proc so that it holds on macOS too.
int openDescriptors() {
  int open = 0;
  for (int fd = 0; fd < 4096; ++fd)
    if (::fcntl(fd, F_GETFD) != -1) ++open;
  return open;
}

TEST_F(UnixSocketServerTest, ReplyNeverGivenGoesWithItsPeer) {
  // The replies are kept and never given; every client then goes away. A client that only shut
  // its writing side may still read a reply, so its connection stays.
  std::mutex mutex;
  std::vector<UnixSocketServer::Reply> kept;
  std::condition_variable arrived;
  UnixSocketServer server(path_, [&](std::string, UnixSocketServer::Reply reply) {
    const std::lock_guard lock(mutex);
    kept.push_back(std::move(reply));
    arrived.notify_all();
  });
  server.start();
  const int before = openDescriptors();
  constexpr int clients = 50;
  {
    std::vector<FileDescriptor> gone;
    for (int i = 0; i < clients; ++i) {
      gone.push_back(connectTo(path_));
      ASSERT_TRUE(writeAll(gone.back().get(), frame("hello")));
    }
    std::unique_lock lock(mutex);
    ASSERT_TRUE(arrived.wait_for(lock, 20s, [&] { return kept.size() == clients; }));
  }
  auto halfClosed = connectTo(path_);
  ASSERT_TRUE(writeAll(halfClosed.get(), frame("still reading")));
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(arrived.wait_for(lock, 20s, [&] { return kept.size() == clients + 1; }));
  }
  ::shutdown(halfClosed.get(), SHUT_WR);
  // The server's side of each closed connection goes; the half-closed one (two descriptors
  // here: the client's and the server's) stays.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (openDescriptors() > before + 2 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(openDescriptors(), before + 2);
  {
    const std::lock_guard lock(mutex);
    std::move(kept.back())("late");
  }
  EXPECT_EQ(readFrame(halfClosed.get()), "late");
}

TEST_F(UnixSocketServerTest, StartRefusesAPathWithoutAFileName) {
  // Run in the temporary directory, where a lock file ".lock" would show.
  const auto previous = fs::current_path();
  fs::current_path(dir_.path());
  const struct Case {
    fs::path path;
    std::string what;
  } cases[] = {
      {"", "cannot listen on an empty path"},
      {dir_ / "sub/", "cannot listen on " + (dir_ / "sub/").string() + ": it names no file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    UnixSocketServer server(c.path, [](std::string m) -> std::optional<std::string> { return m; });
    if (const auto e = startFailure<std::system_error>(server)) {
      EXPECT_EQ(e->code(), std::error_code(EINVAL, std::system_category()));
      EXPECT_EQ(e->what(), c.what + ": " + std::make_error_code(std::errc::invalid_argument).message());
    }
  }
  fs::current_path(previous);
  EXPECT_FALSE(fs::exists(dir_ / ".lock"));
  EXPECT_FALSE(fs::exists(dir_ / "sub"));
}

TEST_F(UnixSocketServerTest, StopAndStartFromHandlersOnEveryPoolThreadAtOnce) {
  // Two connections hold their handler calls until both are inside, so that every thread of a
  // two-thread pool is in a handler when stop() or start() is called; then each replies.
  std::barrier bothInside(2);
  server_.emplace(path_, [&](std::string message) -> std::optional<std::string> {
    bothInside.arrive_and_wait();
    if (message == "stop") server_->stop();
    if (message == "start") server_->start();
    return message + " done";
  });
  server_->start();
  for (const char* step : {"stop", "start", "start", "stop"}) {
    SCOPED_TRACE(step);
    if (!fs::is_socket(path_)) server_->start();
    auto first = connectTo(path_);
    auto second = connectTo(path_);
    ASSERT_TRUE(first && second);
    ASSERT_TRUE(writeAll(first.get(), frame(step)));
    ASSERT_TRUE(writeAll(second.get(), frame(step)));
    EXPECT_EQ(readFrame(first.get()), std::string(step) + " done");
    EXPECT_EQ(readFrame(second.get()), std::string(step) + " done");
    EXPECT_EQ(fs::is_socket(path_), std::string_view(step) == "start");
  }
}

TEST_F(UnixSocketServerTest, DestructionRacingAHandlerThatStopsAndStarts) {
  for (const char* step : {"stop", "start"}) {
    SCOPED_TRACE(step);
    std::promise<void> inside;
    std::atomic<bool> returned{false};
    server_.emplace(path_, [&](std::string message) -> std::optional<std::string> {
      inside.set_value();
      std::this_thread::sleep_for(50ms); // lets the destruction begin first
      if (message == "stop") server_->stop();
      if (message == "start") server_->start();
      returned = true;
      return message;
    });
    server_->start();
    auto client = connectTo(path_);
    ASSERT_TRUE(writeAll(client.get(), frame(step)));
    inside.get_future().wait();
    server_.reset();
    EXPECT_TRUE(returned);
    fs::remove(path_);
  }
}

#if defined(__GLIBC__) // elsewhere, pthread_exit and cancellation do not unwind C++ frames
TEST_F(UnixSocketServerTest, HandlerWhoseThreadIsEndedClosesOnlyItsConnection) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "GCC 12's AddressSanitizer takes its own sigaltstack call for an overflow as these threads end";
#endif
  // A thread ended by its runtime (an interpreter that finalizes, pthread_exit, cancellation)
  // unwinds through the server's frames; the process goes on and so do other connections.
  const auto endsItsThread = [](std::string_view message) {
    if (message == "exit") ::pthread_exit(nullptr);
    if (message == "cancel") {
      ::pthread_cancel(::pthread_self());
      ::pthread_testcancel();
    }
  };
  const struct Case {
    const char* name;
    std::function<std::unique_ptr<UnixSocketServer>()> make;
  } cases[] = {
      {"Handler",
       [&] {
         return std::make_unique<UnixSocketServer>(path_, [&](std::string message) -> std::optional<std::string> {
           endsItsThread(message);
           return message;
         });
       }},
      {"InPlaceHandler",
       [&] {
         return std::make_unique<UnixSocketServer>(path_, UnixSocketServer::inPlace,
                                                   [&](std::string_view message) -> std::optional<std::string> {
                                                     endsItsThread(message);
                                                     return std::string(message);
                                                   });
       }},
      {"AsyncHandler",
       [&] {
         return std::make_unique<UnixSocketServer>(path_, [&](std::string message, UnixSocketServer::Reply reply) {
           endsItsThread(message);
           reply(message);
         });
       }},
  };
  for (const auto& c : cases) {
    for (const char* how : {"exit", "cancel"}) {
      SCOPED_TRACE(std::string(c.name) + " " + how);
      auto server = c.make();
      server->start();
      auto victim = connectTo(path_);
      ASSERT_TRUE(writeAll(victim.get(), frame(how)));
      EXPECT_EQ(readToEnd(victim.get()), "");
      auto bystander = connectTo(path_);
      ASSERT_TRUE(writeAll(bystander.get(), frame("still")));
      EXPECT_EQ(readFrame(bystander.get()), "still");
      server->stop();
    }
  }
}
#endif

// The threads' context switches come from /proc.
#if defined(__linux__)
/// The process's threads now.
std::set<std::string> threadIDs() {
  std::set<std::string> ids;
  for (const auto& task : fs::directory_iterator("/proc/self/task"))
    ids.insert(task.path().filename());
  return ids;
}

/// Context switches so far of the process's threads that are not in `others`.
long switchesOfThreadsBesides(const std::set<std::string>& others) {
  long switches = 0;
  for (const auto& id : threadIDs()) {
    if (others.count(id) != 0) continue;
    std::ifstream status("/proc/self/task/" + id + "/status");
    for (std::string line; std::getline(status, line);)
      if (line.starts_with("voluntary_ctxt_switches:") || line.starts_with("nonvoluntary_ctxt_switches:"))
        switches += std::stol(line.substr(line.find(':') + 1));
  }
  return switches;
}

TEST_F(UnixSocketServerTest, IdleServerWakesNoThread) {
  // Also once a blocking handler has had another thread take over the other connections.
  // A runtime that starts a thread of its own with the process's second one (ThreadSanitizer's
  // background thread wakes ten times a second) has it started, and counted out, first.
  std::thread([] {}).join();
  const auto others = threadIDs();
  UnixSocketServer server(path_, [](const std::string& message) -> std::optional<std::string> {
    if (message == "slow") std::this_thread::sleep_for(200ms);
    return message;
  });
  server.start();
  auto slow = connectTo(path_);
  ASSERT_TRUE(writeAll(slow.get(), frame("slow")));
  auto fast = connectTo(path_);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(writeAll(fast.get(), frame("fast")));
    EXPECT_EQ(readFrame(fast.get()), "fast");
  }
  EXPECT_EQ(readFrame(slow.get()), "slow");
  std::this_thread::sleep_for(500ms); // the threads settle
  const long settled = switchesOfThreadsBesides(others);
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(switchesOfThreadsBesides(others), settled);
}
#endif

TEST_F(UnixSocketServerTest, AsynchronousSignalsReachTheApplicationsThreads) {
  recordingServer().start();
  auto client = connectTo(path_);
  ASSERT_TRUE(writeAll(client.get(), frame("x")));
  ASSERT_EQ(readFrame(client.get()), "got 1");
  for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGUSR1})
    expectSignalWaitsForThisThread(signal);
}

} // namespace
