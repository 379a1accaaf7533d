// Load: several hundred KestoHost processes started together, all relaying to one
// kesto-demo-app. Every request gets exactly one reply, with its own id, in order.

#include "support/HostFleet.hpp"

#include <kesto/ipc.hpp>

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace kesto::ipc;
using namespace kesto::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Sanitized hosts start and run several times slower; fewer keep the run short.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::size_t hostCount = 60;
#else
constexpr std::size_t hostCount = 300;
#endif
constexpr std::size_t messagesPerHost = 3;

struct Request {
  std::string id;
  std::string body;
  std::string replyType;
};

/// The j-th request of host i: a ping, an app.show or a download.new, each with its own id.
Request request(std::size_t host, std::size_t j) {
  const std::string id = "h" + std::to_string(host) + "-m" + std::to_string(j);
  switch ((host + j) % 3) {
  case 0:
    return {id, R"({"v":5,"id":")" + id + R"(","type":"ping"})", "pong"};
  case 1:
    return {id, R"({"v":5,"id":")" + id + R"(","type":"app.show"})", "app.shown"};
  default:
    return {id,
            R"({"v":5,"id":")" + id + R"(","type":"download.new","payload":{"url":"https://example.org/)" + id +
                R"(.zip","cookies":"session=1"}})",
            "download.accepted"};
  }
}

TEST(LoadTest, ManyHostsAtOnceEachGetEveryReplyOnce) {
  // Two pipes a host here, a connection a host in the application, which inherits the limit.
  ASSERT_TRUE(raiseDescriptorLimit(4 * hostCount + 256))
      << "open descriptors are limited below " << 4 * hostCount + 256 << ": raise the limit (ulimit -n 4096)";
  TempDir dir;
  const fs::path socket = dir / "app.sock";
  BackgroundProcess app({KESTO_DEMO_APP_PATH}, {{"KESTO_SOCKET", socket.string()}}, dir / "app.log");
  ASSERT_TRUE(waitForSocket(socket));

  const EnvironmentChanges environment = {
      {"KESTO_SOCKET", socket.string()}, {"KESTO_SUPPORT_DIR", (dir / "support").string()}, {"KESTO_NO_LAUNCH", "1"}};
  HostFleet hosts(hostCount, environment, dir / "hosts.err");
  for (std::size_t i = 0; i < hostCount; ++i) {
    std::string input;
    for (std::size_t j = 0; j < messagesPerHost; ++j)
      input += frame(request(i, j).body);
    hosts.send(i, input);
  }
  hosts.closeInputs();
  const auto deadline = HostFleet::Clock::now() + 240s;
  const auto replies = hosts.collectEach(messagesPerHost, deadline);
  const auto endings = hosts.finish(deadline);

  std::size_t answered = 0;
  for (std::size_t i = 0; i < hostCount; ++i) {
    SCOPED_TRACE("host " + std::to_string(i));
    ASSERT_EQ(replies[i].size(), messagesPerHost);
    for (std::size_t j = 0; j < messagesPerHost; ++j) {
      const auto expected = request(i, j);
      const auto head = fromJSON<EnvelopeHead>(replies[i][j]);
      EXPECT_EQ(head.id, expected.id);
      EXPECT_EQ(head.type, expected.replyType);
      answered += head.id == expected.id && head.type == expected.replyType;
    }
    EXPECT_EQ(endings[i].leftOver, "") << "more replies than requests";
    EXPECT_TRUE(WIFEXITED(endings[i].status) && WEXITSTATUS(endings[i].status) == 0) << endings[i].status;
  }
  EXPECT_EQ(answered, hostCount * messagesPerHost);
  EXPECT_EQ(readFile(dir / "hosts.err"), "");
  EXPECT_FALSE(fs::exists(dir / "support/logs/host.log")) << readFile(dir / "support/logs/host.log");

  // The application saw every request exactly once.
  EXPECT_EQ(app.stop(SIGTERM), 0);
  std::map<std::string, int> seen;
  const std::string log = readFile(dir / "app.log");
  for (std::size_t at = log.find(" [h"); at != std::string::npos; at = log.find(" [h", at + 1))
    ++seen[log.substr(at + 2, log.find(']', at) - at - 2)];
  EXPECT_EQ(seen.size(), hostCount * messagesPerHost);
  for (const auto& [id, times] : seen)
    EXPECT_EQ(times, 1) << id;
}

} // namespace
