// Faults: an application killed while hosts relay to it, peers that stall or come and go by
// the thousand, and handlers that throw, never answer or answer too much. Whatever happens to
// one, everyone else is served, and nothing is left behind.

#include "support/HostFleet.hpp"

#include <kesto/ipc.hpp>

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using namespace kesto::ipc;
using namespace kesto::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = HostFleet::Clock;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif

/// Whether anything (bytes or the end of the stream) can be read from `fd` right now.
bool readable(const FileDescriptor& fd) {
  pollfd watched{fd.get(), POLLIN, 0};
  return ::poll(&watched, 1, 0) > 0;
}

/// The process's open sockets: the server's listener and connections and the clients. Other
/// descriptors are left out: a sanitizer's runtime opens files of its own now and then.
std::size_t openSockets() { return openSocketCount(); }

std::string ping(const std::string& id) { return R"({"v":5,"id":")" + id + R"(","type":"ping"})"; }

TEST(FaultTest, HostsAnswerEveryMessageWhileTheApplicationDiesAndReturns) {
  constexpr std::size_t hostCount = sanitized ? 12 : 40;
  constexpr std::size_t burst = 8; // messages each host holds when the application is killed
  TempDir dir;
  const fs::path socket = dir / "app.sock";
  const auto startApp = [&] {
    auto app =
        std::make_unique<BackgroundProcess>(std::vector<std::string>{KESTO_DEMO_APP_PATH},
                                            EnvironmentChanges{{"KESTO_SOCKET", socket.string()}}, dir / "app.log");
    if (!waitForSocket(socket)) throw std::runtime_error("kesto-demo-app did not start listening");
    return app;
  };
  auto app = startApp();
  HostFleet hosts(
      hostCount,
      {{"KESTO_SOCKET", socket.string()}, {"KESTO_SUPPORT_DIR", (dir / "support").string()}, {"KESTO_NO_LAUNCH", "1"}},
      dir / "hosts.err");
  const auto deadline = Clock::now() + 180s;
  std::size_t sent = 0; // per host

  /// Sends `count` pings to every host and returns, per host, whether each reply was "pong"
  /// (true) or "app.unreachable" (false); any other reply, a wrong id, a missing or an extra
  /// reply fails the test.
  const auto round = [&](std::size_t count, const std::function<void()>& meanwhile) {
    for (std::size_t i = 0; i < hostCount; ++i) {
      std::string input;
      for (std::size_t j = 0; j < count; ++j)
        input += frame(ping(std::to_string(i) + "-" + std::to_string(sent + j)));
      hosts.send(i, input);
    }
    meanwhile();
    const auto replies = hosts.collectEach(count, deadline);
    std::vector<std::vector<bool>> relayed(hostCount);
    for (std::size_t i = 0; i < hostCount; ++i) {
      EXPECT_EQ(replies[i].size(), count) << "host " << i << " did not answer every message";
      for (std::size_t j = 0; j < replies[i].size(); ++j) {
        const auto head = fromJSON<EnvelopeHead>(replies[i][j]);
        EXPECT_EQ(head.id, std::to_string(i) + "-" + std::to_string(sent + j));
        EXPECT_TRUE(head.type == "pong" || head.type == "app.unreachable") << head.type;
        relayed[i].push_back(head.type == "pong");
      }
    }
    sent += count;
    return relayed;
  };
  const auto countRelayed = [](const std::vector<std::vector<bool>>& relayed) {
    std::size_t n = 0;
    for (const auto& host : relayed)
      n += static_cast<std::size_t>(std::count(host.begin(), host.end(), true));
    return n;
  };

  EXPECT_EQ(countRelayed(round(1, [] {})), hostCount) << "all relayed while the application runs";
  // Killed while the hosts work through their bursts: each message is relayed or answered
  // "app.unreachable", and once one is unreachable, so are the ones after it.
  const auto during = round(burst, [&] { app->stop(SIGKILL); });
  for (const auto& host : during)
    EXPECT_TRUE(std::is_sorted(host.begin(), host.end(), std::greater<>())) << "relayed after the application died";
  EXPECT_EQ(countRelayed(round(2, [] {})), 0u) << "none relayed while the application is gone";
  app = startApp();
  EXPECT_EQ(countRelayed(round(2, [] {})), 2 * hostCount) << "all relayed again after the restart";

  hosts.closeInputs();
  for (const auto& ending : hosts.finish(deadline)) {
    EXPECT_TRUE(WIFEXITED(ending.status) && WEXITSTATUS(ending.status) == 0) << "wait status " << ending.status;
    EXPECT_EQ(ending.leftOver, "");
  }
  EXPECT_EQ(readFile(dir / "hosts.err"), "");
}

class ServerFaultTest : public ::testing::Test {
protected:
  TempDir dir_;
  fs::path path_ = dir_ / "app.sock";
};

TEST_F(ServerFaultTest, StalledHalfFramesDelayNoOtherConnection) {
  UnixSocketServer server(path_, [](std::string message) -> std::optional<std::string> { return "re " + message; });
  server.start();
  const std::string whole = frame("finished later");
  const std::vector<std::string> stalls = {whole.substr(0, 2), whole.substr(0, 4), whole.substr(0, 9),
                                           std::string("\xff\xff\xff\xff", 4) + "abc"};
  std::vector<FileDescriptor> stalled;
  for (const auto& part : stalls) {
    stalled.push_back(connectTo(path_));
    ASSERT_TRUE(writeAll(stalled.back().get(), part));
  }
  // Every other connection is served while the stalled ones wait for the rest of their frames.
  for (int i = 0; i < 20; ++i) {
    auto client = connectTo(path_);
    ASSERT_TRUE(writeAll(client.get(), frame("n" + std::to_string(i)) + frame("")));
    EXPECT_EQ(readFrame(client.get()), "re n" + std::to_string(i));
    EXPECT_EQ(readFrame(client.get()), "re ");
  }
  for (std::size_t i = 0; i + 1 < stalls.size(); ++i) {
    EXPECT_FALSE(readable(stalled[i]));
    ASSERT_TRUE(writeAll(stalled[i].get(), std::string_view(whole).substr(stalls[i].size())));
    EXPECT_EQ(readFrame(stalled[i].get()), "re finished later");
  }
}

TEST_F(ServerFaultTest, ConnectionsComingAndGoingLeaveNothingBehind) {
  std::atomic<int> calls{0};
  UnixSocketServer server(path_, [&](std::string message) -> std::optional<std::string> {
    ++calls;
    return message;
  });
  server.start();
  // Each way a client can leave: at once, within a prefix, within a body, and without reading
  // the reply it asked for.
  const std::vector<std::string> leavings = {"", frame("abcdef").substr(0, 3), frame("abcdef").substr(0, 7),
                                             frame("abcdef")};
  const auto churn = [&](int count) {
    for (int i = 0; i < count; ++i) {
      auto client = connectTo(path_);
      ASSERT_TRUE(writeAll(client.get(), leavings[static_cast<std::size_t>(i) % leavings.size()]));
    }
  };
  // A round trip on a fresh connection: connections are accepted in order, so once it is
  // served, every client before it has been accepted and no socket is still to come.
  const auto served = [&] {
    auto client = connectTo(path_);
    return writeAll(client.get(), frame("still serving")) && readFrame(client.get()) == "still serving";
  };
  // Once the server has seen every client leave, what it holds is what it held before.
  const auto settled = [&](std::size_t sockets) {
    EXPECT_TRUE(served());
    const auto deadline = Clock::now() + 60s;
    while (openSockets() != sockets && Clock::now() < deadline)
      std::this_thread::sleep_for(10ms);
    return openSockets();
  };
  const int rounds = sanitized ? 1000 : 4000;
  const std::size_t sockets = openSockets();
  churn(200); // warms the server's pools and caches
  ASSERT_EQ(settled(sockets), sockets);
  const std::size_t heap = heapInUse();
  churn(rounds);
  EXPECT_EQ(settled(sockets), sockets);
  EXPECT_EQ(calls.load(), (200 + rounds) / 4 + 2) << "every whole frame served once";
  // Sanitizers keep their own heap, which heapInUse does not see; LeakSanitizer checks there.
  if (!sanitized) {
    const std::size_t now = heapInUse();
    const std::size_t grown = now - std::min(heap, now);
    EXPECT_LT(grown, 64u * 1024) << "the server kept " << grown << " bytes after " << rounds << " connections";
  }
}

TEST_F(ServerFaultTest, MisbehavingHandlersLeaveEveryoneElseServed) {
  std::mutex mutex;
  std::vector<UnixSocketServer::Reply> held; // replies the handler never gives
  UnixSocketServer server(path_, [&](std::string message, UnixSocketServer::Reply reply) {
    if (message == "throw") throw std::runtime_error("the handler failed");
    if (message == "silent") return reply(std::nullopt);
    if (message == "huge") return reply(std::string(1048577, 'x'));
    if (message == "never") {
      const std::lock_guard lock(mutex);
      held.push_back(std::move(reply));
      return;
    }
    reply("re " + message);
  });
  server.start();

  struct Fault {
    std::string message;
    bool connectionStays; // whether the connection goes on serving after the fault
  };
  // "huge": the Reply refuses a reply too large to send by throwing, which the handler lets go.
  const std::vector<Fault> faults = {{"throw", false}, {"silent", true}, {"huge", false}, {"never", true}};
  std::vector<FileDescriptor> faulty;
  for (const auto& fault : faults) {
    faulty.push_back(connectTo(path_));
    ASSERT_TRUE(writeAll(faulty.back().get(), frame(fault.message)));
  }
  // Bystanders, side by side with the faults and each other.
  constexpr int bystanders = 8, messages = 25;
  std::atomic<int> answered{0};
  {
    std::vector<JoiningThread> threads;
    for (int b = 0; b < bystanders; ++b) {
      threads.emplace_back([&, b] {
        auto client = connectTo(path_);
        for (int m = 0; m < messages; ++m) {
          const std::string text = std::to_string(b) + "/" + std::to_string(m);
          if (writeAll(client.get(), frame(text)) && readFrame(client.get()) == "re " + text) ++answered;
        }
      });
    }
  }
  EXPECT_EQ(answered.load(), bystanders * messages);

  for (std::size_t i = 0; i < faults.size(); ++i) {
    SCOPED_TRACE(faults[i].message);
    if (!faults[i].connectionStays) {
      EXPECT_EQ(readToEnd(faulty[i].get()), "") << "closed without a reply";
      continue;
    }
    EXPECT_FALSE(readable(faulty[i])) << "nothing sent and still open";
    if (faults[i].message == "never") continue; // its next frame waits behind the held reply
    ASSERT_TRUE(writeAll(faulty[i].get(), frame("next")));
    EXPECT_EQ(readFrame(faulty[i].get()), "re next");
  }
  // The reply held all along still reaches its connection, which then serves on.
  auto& never = faulty.back();
  ASSERT_TRUE(writeAll(never.get(), frame("next")));
  {
    const std::lock_guard lock(mutex);
    ASSERT_EQ(held.size(), 1u);
    held.front()("late");
  }
  EXPECT_EQ(readFrame(never.get()), "late");
  EXPECT_EQ(readFrame(never.get()), "re next");
}

} // namespace
