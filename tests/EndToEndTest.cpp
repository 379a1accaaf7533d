// The whole road of a message with the real programs: KestoHost as a browser starts it, the
// UnixSocketServer, the reference application kesto-demo-app, and kesto-send.

#include "support/ChildProcess.hpp"
#include "support/ScriptedPeer.hpp"

#include <kesto/ipc.hpp>

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace kesto::ipc;
using namespace kesto::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Json = nlohmann::json;

/// True once something accepts connections at `path`; gives up after 20 s.
bool waitForSocket(const fs::path& path) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    try {
      UnixSocketClient probe(path);
      return true;
    } catch (const UnixSocketClient::ClientError&) {
      std::this_thread::sleep_for(20ms);
    }
  }
  return false;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> result;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    result.push_back(line);
  return result;
}

class EndToEndTest : public ::testing::Test {
protected:
  /// The host's environment: our socket, our log directory, and never a launcher.
  [[nodiscard]] EnvironmentChanges hostEnvironment() const {
    return {{"KESTO_SOCKET", socket_.string()}, {"KESTO_SUPPORT_DIR", dir_.path().string()}, {"KESTO_NO_LAUNCH", "1"}};
  }

  /// Runs KestoHost with `messages` framed on its input; returns the reply bodies it wrote.
  std::vector<std::string> throughHost(const std::vector<std::string>& messages) {
    std::string input;
    for (const auto& m : messages)
      input += frame(m);
    const auto run = runToEnd({KESTO_HOST_PATH}, hostEnvironment(), input);
    EXPECT_EQ(run.exitCode(), 0);
    return splitFrames(run.out);
  }

  /// Starts kesto-demo-app on our socket and waits until it accepts connections.
  BackgroundProcess& startDemoApp() {
    demoApp_.emplace(std::vector<std::string>{KESTO_DEMO_APP_PATH},
                     EnvironmentChanges{{"KESTO_SOCKET", socket_.string()}}, appLog_);
    if (!waitForSocket(socket_)) throw std::runtime_error("kesto-demo-app did not start listening");
    return *demoApp_;
  }

  Finished kestoSend(std::vector<std::string> arguments, std::string_view input = {}) {
    arguments.insert(arguments.begin(), KESTO_SEND_PATH);
    return runToEnd(arguments, hostEnvironment(), input);
  }

  TempDir dir_;
  fs::path socket_ = dir_ / "run" / "app.sock";
  fs::path appLog_ = dir_ / "app.log";
  std::optional<BackgroundProcess> demoApp_;
};

TEST_F(EndToEndTest, HostRelaysThroughTheServerByteForByte) {
  std::mutex mutex;
  std::vector<std::string> received;
  UnixSocketServer server(socket_, [&](std::string message) -> std::optional<std::string> {
    const std::lock_guard lock(mutex);
    received.push_back(message);
    return "{\"v\":5, \"id\":\"" + fromJSON<EnvelopeHead>(message).id + "\",\"type\":\"pong\" , \"echo\":" + message +
           "}";
  });
  server.start();
  const std::vector<std::string> messages = {
      R"({"v":5,"id":"1","type":"ping"})",
      "{ \"v\" : 5 ,\n \"id\":\"2\", \"type\":\"download.new\", \"payload\":{\"url\":\"https://example.org/\xC3\xA9\"} "
      "}",
      R"({"type":"ping","id":"3","v":5,"extra":[1,2.50,null]})",
  };
  const auto replies = throughHost(messages);
  {
    const std::lock_guard lock(mutex);
    EXPECT_EQ(received, messages);
  }
  ASSERT_EQ(replies.size(), messages.size());
  for (std::size_t i = 0; i < messages.size(); ++i)
    EXPECT_EQ(replies[i],
              "{\"v\":5, \"id\":\"" + std::to_string(i + 1) + "\",\"type\":\"pong\" , \"echo\":" + messages[i] + "}");
}

TEST_F(EndToEndTest, HostAnswersUnreachableWhenTheHandlerThrows) {
  UnixSocketServer server(socket_, [](std::string message) -> std::optional<std::string> {
    if (fromJSON<EnvelopeHead>(message).id == "boom") throw std::runtime_error("the application failed");
    return message;
  });
  server.start();
  const std::vector<std::string> messages = {R"({"v":5,"id":"boom","type":"ping"})",
                                             R"({"v":5,"id":"fine","type":"ping"})"};
  EXPECT_EQ(throughHost(messages),
            (std::vector<std::string>{R"({"v":5,"id":"boom","type":"app.unreachable"})", messages[1]}));
}

TEST_F(EndToEndTest, DemoAppAnswersEveryRequestOnceThroughTheHost) {
  const struct Case {
    std::string request;
    std::string replyID;
    std::string replyType;
    Json payload; // the expected payload; null: none; "*": any
  } cases[] = {
      {R"({"v":5,"id":"p","type":"ping"})", "p", "pong", {{"app", "kesto-demo-app"}, {"version", KESTO_VERSION}}},
      {R"({"v":5,"id":"s","type":"app.show"})", "s", "app.shown", nullptr},
      {R"({"v":5,"id":"d1","type":"download.new","payload":{"url":"https://example.org/a.zip"}})", "d1",
       "download.accepted", "*"},
      {R"({"v":5,"id":"d2","type":"download.new","payload":{"filename":"a.zip"}})",
       "d2",
       "download.rejected",
       {{"reason", "payload.url: required key is missing"}}},
      {R"({"v":5,"id":"r","type":"media.resolve","payload":{"url":"https://example.org/v"}})", "r", "media.qualities",
       "*"},
      {R"({"v":5,"id":"md","type":"media.download","payload":{"url":"u","id":"720p","label":"720p","selector":"s"}})",
       "md", "media.accepted", nullptr},
      {R"({"v":5,"id":"mf","type":"media.found","payload":{"url":"u"}})", "mf", "media.accepted", nullptr},
      {R"({"v":5,"id":"pp","type":"probe.prefetch","payload":{"url":"https://example.org/"}})", "pp",
       "probe.prefetch.ack", nullptr},
      {R"({"v":5,"id":"u","type":"no.such.type"})", "u", "error", {{"reason", "unknown message type: no.such.type"}}},
      {R"({"v":5,"id":"bad","type":"media.resolve","payload":{}})",
       "bad",
       "error",
       {{"reason", "payload.url: required key is missing"}}},
      {R"({"v":"5","id":"v","type":"ping"})",
       "v",
       "error",
       {{"reason", "not a readable envelope: v: expected an integer, found string"}}},
      {"not json at all", "", "error", "*"},
      // A pong carrying this id would be too large to send: answered without the id instead.
      {R"({"v":5,"id":")" + std::string(1048500, 'i') + R"(","type":"ping"})",
       "",
       "error",
       {{"reason", "the reply would exceed 1048576 bytes"}}},
  };
  startDemoApp();
  std::vector<std::string> requests;
  for (const auto& c : cases)
    requests.push_back(c.request);
  const auto replies = throughHost(requests);
  ASSERT_EQ(replies.size(), std::size(cases));
  for (std::size_t i = 0; i < replies.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.request.substr(0, 100));
    const auto reply = Json::parse(replies[i]);
    EXPECT_EQ(reply["v"], 5);
    EXPECT_EQ(reply["id"], c.replyID);
    EXPECT_EQ(reply["type"], c.replyType);
    if (c.payload.is_null()) {
      EXPECT_FALSE(reply.contains("payload"));
    } else if (c.payload != "*") {
      EXPECT_EQ(reply["payload"], c.payload);
    }
  }
  const auto qualities = fromJSON<Envelope<MediaQualitiesPayload>>(replies[4]);
  ASSERT_TRUE(qualities.payload);
  EXPECT_FALSE(qualities.payload->qualities.empty());
  EXPECT_FALSE(fromJSON<Envelope<DownloadAcceptedPayload>>(replies[2]).payload->downloadId.empty());

  const int status = demoApp_->stop(SIGTERM);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_FALSE(fs::exists(fs::symlink_status(socket_)));
  // One line per message, besides the lines for listening and stopping.
  const auto logged = lines(readFile(appLog_));
  EXPECT_EQ(logged.size(), std::size(cases) + 2) << readFile(appLog_);
  EXPECT_EQ(logged.back(), "kesto-demo-app: stopping on SIGTERM");
}

TEST_F(EndToEndTest, KestoSendReachesTheAppThroughTheHostAndStraight) {
  const struct Case {
    const char* name;
    std::vector<std::string> arguments;
    std::string input;
    std::vector<std::string> replyTypes;
  } forms[] = {
      {"type", {"ping"}, "", {"pong"}},
      {"type and payload", {"download.new", R"({"url":"https://example.org/a.zip"})"}, "", {"download.accepted"}},
      {"whole envelope", {"--envelope", R"({"id":"e","type":"app.show"})"}, "", {"app.shown"}},
      {"JSON lines",
       {},
       "{\"type\":\"ping\"}\n\n{\"v\":5,\"id\":\"x\",\"type\":\"probe.prefetch\",\"payload\":{\"url\":\"u\"}}\n",
       {"pong", "probe.prefetch.ack"}},
  };
  startDemoApp();
  for (const std::vector<std::string>& route :
       {std::vector<std::string>{"--host", KESTO_HOST_PATH}, std::vector<std::string>{"--direct"}}) {
    for (const auto& form : forms) {
      SCOPED_TRACE(route[0] + " with " + form.name);
      auto arguments = route;
      arguments.insert(arguments.end(), form.arguments.begin(), form.arguments.end());
      const auto run = kestoSend(arguments, form.input);
      EXPECT_EQ(run.exitCode(), 0) << run.err;
      const auto printed = lines(run.out);
      ASSERT_EQ(printed.size(), form.replyTypes.size()) << run.out;
      for (std::size_t i = 0; i < printed.size(); ++i)
        EXPECT_EQ(Json::parse(printed[i])["type"], form.replyTypes[i]) << printed[i];
    }
  }
  const auto withID = kestoSend({"--direct", "--id", "mine", "ping"});
  EXPECT_EQ(Json::parse(withID.out)["id"], "mine");
}

TEST_F(EndToEndTest, KestoSendReportsFailuresClearly) {
  const std::string unreachable =
      "kesto-send: the application is unreachable (KestoHost answered \"app.unreachable\")\n";
  const struct Case {
    const char* name;
    std::vector<std::string> arguments;
    std::string input;
    int exitCode;
    std::string out; // exact, or a prefix when it ends in "..."
    std::string err;
  } cases[] = {
      {"bad payload JSON",
       {"download.new", "{url:}"},
       "",
       2,
       "",
       "kesto-send: bad JSON in PAYLOAD: [json.exception.parse_error.101]..."},
      {"bad line, nothing sent", {}, "{\"type\":\"ping\"}\n[1,\n", 2, "", "kesto-send: bad JSON in line 2: ..."},
      {"envelope without a type",
       {"--envelope", "{\"id\":\"x\"}"},
       "",
       2,
       "",
       "kesto-send: bad envelope in --envelope: no \"type\"\n(kesto-send --help shows the usage)\n"},
      {"no app, through the host",
       {"--host", KESTO_HOST_PATH, "--id", "q", "ping"},
       "",
       1,
       "{\"v\":5,\"id\":\"q\",\"type\":\"app.unreachable\"}\n",
       unreachable},
      {"no app, straight",
       {"--direct", "ping"},
       "",
       1,
       "",
       "kesto-send: cannot reach the application at " + socket_.string() +
           ": ipc-client: connect failed: No such file or directory\n"},
      {"no host",
       {"--host", (dir_ / "missing").string(), "ping"},
       "",
       1,
       "",
       "kesto-send: cannot start " + (dir_ / "missing").string() + ": No such file or directory\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto run = kestoSend(c.arguments, c.input);
    EXPECT_EQ(run.exitCode(), c.exitCode);
    for (const auto& [expected, actual] : {std::pair{c.out, run.out}, std::pair{c.err, run.err}}) {
      if (expected.ends_with("..."))
        EXPECT_TRUE(actual.starts_with(expected.substr(0, expected.size() - 3))) << actual;
      else
        EXPECT_EQ(actual, expected);
    }
  }
}

TEST_F(EndToEndTest, ProgramsRefuseAPathTheyMustNotTakeAndSayWhy) {
  startDemoApp();
  const fs::path file = dir_ / "notes.txt";
  writeFile(file, "the user's own notes");
  const std::string inUse = std::make_error_code(std::errc::address_in_use).message();
  const struct Case {
    const char* name;
    std::vector<std::string> argv;
    fs::path socket;
    std::string error;
  } cases[] = {
      {"a second demo app",
       {KESTO_DEMO_APP_PATH},
       socket_,
       "kesto-demo-app: another server is listening on " + socket_.string() + ": " + inUse + "\n"},
      {"an echo server",
       {KESTO_ECHO_SERVER_PATH, socket_.string()},
       socket_,
       "echo_server: another server is listening on " + socket_.string() + ": " + inUse + "\n"},
      {"a demo app on a regular file",
       {KESTO_DEMO_APP_PATH},
       file,
       "kesto-demo-app: " + file.string() +
           " is a regular file, not a socket: " + std::make_error_code(std::errc::file_exists).message() + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto run = runToEnd(c.argv, {{"KESTO_SOCKET", c.socket.string()}});
    EXPECT_EQ(run.exitCode(), 1);
    EXPECT_EQ(run.err, c.error);
  }
  EXPECT_EQ(readFile(file), "the user's own notes");
  // The first application still has its socket and answers.
  const auto ping = kestoSend({"--direct", "ping"});
  EXPECT_EQ(ping.exitCode(), 0) << ping.err;
  EXPECT_NE(ping.out.find("kesto-demo-app"), std::string::npos) << ping.out;
}

TEST_F(EndToEndTest, EchoServerAnswersWithTheSameBytes) {
  BackgroundProcess echo({KESTO_ECHO_SERVER_PATH, socket_.string()}, {}, appLog_);
  ASSERT_TRUE(waitForSocket(socket_));
  UnixSocketClient client(socket_);
  EXPECT_EQ(client.roundTrip("any bytes \x01\xFF"), "any bytes \x01\xFF");
  const int status = echo.stop(SIGINT);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

} // namespace
