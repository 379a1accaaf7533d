// The whole road of a message with the real programs: KestoHost as a browser starts it, the
// UnixSocketServer, the reference application kesto-demo-app, and kesto-send.

#include "support/ChildProcess.hpp"
#include "support/ScriptedPeer.hpp"

#include <kesto/ipc.hpp>

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using namespace kesto::ipc;
using namespace kesto::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Json = nlohmann::json;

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

/// Whether `line` is an option's entry as help2man reads it: "  -o" or "  --option", then
/// perhaps " VALUE" in capitals, then the end of the line or two spaces or more before the text.
bool isCleanOptionEntry(std::string_view line) {
  const auto lower = [](char c) { return c >= 'a' && c <= 'z'; };
  const auto upper = [](char c) { return c >= 'A' && c <= 'Z'; };
  if (!line.starts_with("  -")) return false;
  line.remove_prefix(line.starts_with("  --") ? 4 : 3);
  if (line.empty() || !lower(line.front())) return false;
  std::size_t i = 1;
  while (i < line.size() && (lower(line[i]) || line[i] == '-'))
    ++i;
  line.remove_prefix(i);
  if (line.size() >= 2 && line[0] == ' ' && upper(line[1])) {
    i = 2;
    while (i < line.size() && (upper(line[i]) || line[i] == '_' || line[i] == '.'))
      ++i;
    line.remove_prefix(i);
  }
  if (line.empty()) return true;
  const std::size_t text = line.find_first_not_of(' ');
  return text != std::string_view::npos && text >= 2 && line[text] != '\t';
}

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
      // A value joined to its option; a negative number as the payload, not an option.
      {"joined value, negative payload", {"--timeout=30", "ping", "-1"}, "", {"pong"}},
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
      {"bad first line, nothing sent", {}, "[1,\n{\"type\":\"ping\"}\n", 2, "", "kesto-send: bad JSON in line 1: ..."},
      {"unknown option",
       {"--bogus", "ping"},
       "",
       2,
       "",
       "kesto-send: unknown option --bogus\n(kesto-send --help shows the usage)\n"},
      {"bad time limit",
       {"--timeout", "0", "ping"},
       "",
       2,
       "",
       "kesto-send: --timeout needs a number of seconds above 0 and at most 86400, not \"0\"\n..."},
      {"more than the socket takes",
       {"--direct"},
       "{\"type\":\"ping\",\"x\":\"" + std::string(1 << 20, 'x') + "\"}\n",
       2,
       "",
       "kesto-send: line 1 is longer than the application's socket takes (1048576 bytes); nothing of it was "
       "sent\n..."},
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
  // A named pipe at the lock file would hold a plain open() for good, and the program with it.
  const fs::path piped = dir_ / "piped.sock";
  ASSERT_EQ(::mkfifo((piped.native() + ".lock").c_str(), 0600), 0);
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
      {"an echo server whose lock file is a named pipe",
       {KESTO_ECHO_SERVER_PATH, piped.string()},
       piped,
       "echo_server: " + piped.string() + ".lock is a named pipe, not a regular file: " +
           std::make_error_code(std::errc::file_exists).message() + "\n"},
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

TEST_F(EndToEndTest, KestoSendSendsEachLineAsItIsRead) {
  startDemoApp();
  auto [inRead, inWrite] = makePipe();
  auto [outRead, outWrite] = makePipe();
  auto [errRead, errWrite] = makePipe();
  const pid_t pid = spawn({KESTO_SEND_PATH, "--host", KESTO_HOST_PATH}, hostEnvironment(), inRead.get(), outWrite.get(),
                          errWrite.get());
  inRead.close();
  outWrite.close();
  errWrite.close();
  const std::string first = "{\"id\":\"one\",\"type\":\"ping\"}\n";
  ASSERT_EQ(inWrite.write(first.data(), first.size()), static_cast<ssize_t>(first.size()));
  // The reply to the first line comes while the input is still open.
  std::string out;
  pollfd watched{outRead.get(), POLLIN, 0};
  while (out.find('\n') == std::string::npos && ::poll(&watched, 1, 20000) == 1) {
    char chunk[4096];
    const ssize_t n = outRead.read(chunk, sizeof chunk);
    if (n <= 0) break;
    out.append(chunk, static_cast<std::size_t>(n));
  }
  EXPECT_EQ(Json::parse(out)["id"], "one");
  const std::string second = "[1,\n";
  ASSERT_EQ(inWrite.write(second.data(), second.size()), static_cast<ssize_t>(second.size()));
  inWrite.close();
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_EQ(WEXITSTATUS(status), 2);
  char err[4096];
  const ssize_t n = errRead.read(err, sizeof err);
  EXPECT_TRUE(
      std::string_view(err, n > 0 ? static_cast<std::size_t>(n) : 0).starts_with("kesto-send: bad JSON in line 2"));
  EXPECT_TRUE(out.find('\n') == out.size() - 1) << out;
}

TEST_F(EndToEndTest, KestoSendGivesAnErrorReplyItsOwnStatus) {
  startDemoApp();
  for (const char* route : {"--direct", "--pretty"}) {
    const auto run = kestoSend({route, "no.such.type"});
    EXPECT_EQ(run.exitCode(), 3) << route;
    EXPECT_EQ(Json::parse(run.out)["type"], "error");
    EXPECT_EQ(run.err, "kesto-send: the application answered \"error\": unknown message type: no.such.type\n");
  }
}

TEST_F(EndToEndTest, KestoSendGivesUpWhenNoReplyComes) {
  // An application that never answers, as one stopped or one whose reply was too large to send.
  UnixSocketServer silent(socket_, [](std::string) -> std::optional<std::string> { return std::nullopt; });
  silent.start();
  const struct Case {
    std::vector<std::string> arguments;
    std::string err;
  } cases[] = {
      {{"--host", KESTO_HOST_PATH, "--timeout", "0.5", "ping"},
       "kesto-send: no reply within 0.5 s: KestoHost is still waiting for the application (a busy or stopped "
       "application does not answer, and a reply over 1048576 bytes is never delivered)\n"},
      {{"--direct", "--timeout", "0.5", "ping"},
       "kesto-send: no reply within 0.5 s from the application at " + socket_.string() +
           " (a busy or stopped application does not answer, and a reply over 1048576 bytes is never delivered)\n"},
  };
  for (const auto& c : cases) {
    const auto started = std::chrono::steady_clock::now();
    const auto run = kestoSend(c.arguments);
    EXPECT_EQ(run.exitCode(), 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, c.err);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
  }
}

TEST_F(EndToEndTest, KestoSendRefusesAHugeLineWithoutHoldingIt) {
  auto [inRead, inWrite] = makePipe();
  auto [errRead, errWrite] = makePipe();
  const pid_t pid = spawn({KESTO_SEND_PATH}, hostEnvironment(), inRead.get(), errWrite.get(), errWrite.get());
  inRead.close();
  errWrite.close();
  // A 100 MiB line, made while it is written so that this process stays small: a child's peak
  // memory counts what its parent held when it was started.
  const std::string chunk(1 << 20, 'x');
  bool open = inWrite.write("{\"type\":\"ping\",\"x\":\"", 21) == 21;
  for (int i = 0; open && i < 100; ++i)
    open = inWrite.write(chunk.data(), chunk.size()) == static_cast<ssize_t>(chunk.size());
  open = open && inWrite.write("\"}\n", 3) == 3;
  inWrite.close();
  int status = 0;
  rusage usage{};
  while (::wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  char buffer[4096];
  const ssize_t n = errRead.read(buffer, sizeof buffer);
  EXPECT_TRUE(open) << "kesto-send stopped reading";
  EXPECT_EQ(WEXITSTATUS(status), 2);
  EXPECT_EQ(std::string(buffer, n > 0 ? static_cast<std::size_t>(n) : 0),
            "kesto-send: line 1 is longer than a browser sends to a host (67108864 bytes); nothing of it was sent\n"
            "(kesto-send --help shows the usage)\n");
  std::printf("peak memory of kesto-send: %ld KiB\n", peakResidentKiB(usage));
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  EXPECT_LT(peakResidentKiB(usage), 96 * 1024) << "a line is dropped once it passes 64 MiB, not held whole";
#endif
}

TEST_F(EndToEndTest, KestoSendFindsTheHostOnPath) {
  // A kesto-send without KestoHost beside it.
  const fs::path alone = dir_ / "alone" / "kesto-send";
  fs::create_directories(alone.parent_path());
  fs::create_symlink(KESTO_SEND_PATH, alone);
  auto environment = hostEnvironment();
  environment["PATH"] = fs::path(KESTO_HOST_PATH).parent_path().string();
  auto run = runToEnd({alone.string(), "--id", "p", "ping"}, environment);
  EXPECT_EQ(run.out, "{\"v\":5,\"id\":\"p\",\"type\":\"app.unreachable\"}\n") << "the host on PATH answered";
  environment["PATH"] = (dir_ / "alone").string();
  run = runToEnd({alone.string(), "ping"}, environment);
  EXPECT_EQ(run.exitCode(), 1);
  EXPECT_EQ(run.err, "kesto-send: cannot find KestoHost beside kesto-send or on PATH; give --host PATH\n");
}

TEST_F(EndToEndTest, EveryProgramAnswersHelpAndVersionAndRefusesUnknownOptions) {
  // The tools' manual pages are made from these answers: a "Usage:" line, the options listed,
  // and "NAME VERSION". Usage errors read alike in every program that takes options.
  const struct {
    std::string path;
    bool tool; // lists its options, refuses unknown ones
  } programs[] = {{KESTO_HOST_PATH, false}, {KESTO_DEMO_APP_PATH, true}, {KESTO_ECHO_SERVER_PATH, true},
                  {KESTO_SEND_PATH, true},  {KESTO_REGISTER_PATH, true}, {KESTO_CONFORMANCE_PATH, true}};
  for (const auto& [program, tool] : programs) {
    const std::string name = fs::path(program).filename().string();
    SCOPED_TRACE(name);
    const auto version = runToEnd({program, "--version"}, hostEnvironment());
    EXPECT_EQ(version.exitCode(), 0);
    EXPECT_EQ(version.out, name + " " + KESTO_VERSION + "\n");
    EXPECT_EQ(version.err, "");
    const auto help = runToEnd({program, "--help"}, hostEnvironment());
    EXPECT_EQ(help.exitCode(), 0);
    EXPECT_TRUE(help.out.starts_with("Usage: " + name + " ")) << help.out;
    EXPECT_EQ(help.err, "");
    if (name == "KestoHost") continue; // it takes what browsers pass, whatever that is
    const auto unknown = runToEnd({program, "--bogus"}, hostEnvironment());
    EXPECT_EQ(unknown.exitCode(), 2);
    EXPECT_EQ(unknown.out, "");
    EXPECT_EQ(unknown.err, name + ": unknown option --bogus\n(" + name + " --help shows the usage)\n");
    if (!tool) continue;
    for (const char* option : {"--help", "--version"})
      EXPECT_NE(help.out.find("\n  " + std::string(option) + " "), std::string::npos) << option << " not listed";
    // help2man makes an option's entry of the words up to two spaces: an option and its value
    // are followed by two spaces or the end of the line, never by the description at once.
    std::istringstream lines(help.out);
    for (std::string line; std::getline(lines, line);) {
      if (!line.starts_with("  -")) continue;
      EXPECT_TRUE(isCleanOptionEntry(line)) << "run together in the man page: " << line;
    }
  }
  EXPECT_FALSE(fs::exists(fs::symlink_status("--help"))) << "echo_server listened on ./--help";
}

TEST_F(EndToEndTest, HostIgnoresWhatBrowsersPassAndWritesOnlyFrames) {
  const std::vector<std::vector<std::string>> browserArguments = {
      {"chrome-extension://pfmceaglhlafbdpolmdaanmajllilcib/"},
      {"chrome-extension://pfmceaglhlafbdpolmdaanmajllilcib/", "--parent-window=0"},
      {"/usr/lib/mozilla/native-messaging-hosts/com.pellatin.kesto.json", // portable: only passed, and ignored
       "browser-bridge@kesto.pellatin.com"},
      {"--help", "--version"},
  };
  for (auto arguments : browserArguments) {
    arguments.insert(arguments.begin(), KESTO_HOST_PATH);
    const auto run = runToEnd(arguments, hostEnvironment(), frame(R"({"v":5,"id":"a","type":"ping"})"));
    EXPECT_EQ(run.exitCode(), 0) << arguments[1];
    EXPECT_EQ(splitFrames(run.out), std::vector<std::string>{R"({"v":5,"id":"a","type":"app.unreachable"})"});
  }
}

TEST_F(EndToEndTest, ServersSayWhyTheyCannotListenAndFail) {
  // A directory where the socket should be, with something in it.
  fs::create_directories(socket_ / "inside");
  const std::vector<std::string> servers[] = {{KESTO_DEMO_APP_PATH}, {KESTO_ECHO_SERVER_PATH, socket_.string()}};
  for (const auto& server : servers) {
    const auto run = runToEnd(server, {{"KESTO_SOCKET", socket_.string()}});
    const std::string name = fs::path(server[0]).filename().string();
    EXPECT_EQ(run.exitCode(), 1) << name;
    EXPECT_TRUE(run.err.starts_with(name + ": ") && run.err.find(socket_.string()) != std::string::npos) << run.err;
  }
  EXPECT_TRUE(fs::is_directory(socket_ / "inside"));
}

TEST_F(EndToEndTest, EchoServerAnswersWithTheSameBytes) {
  BackgroundProcess echo({KESTO_ECHO_SERVER_PATH, socket_.string()}, {}, appLog_);
  ASSERT_TRUE(waitForSocket(socket_));
  UnixSocketClient client(socket_);
  EXPECT_EQ(client.roundTrip("any bytes \x01\xFF"), "any bytes \x01\xFF");
  const int status = echo.stop(SIGINT);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST_F(EndToEndTest, ServerHoldsALargeFrameOnce) {
  // A 64 MiB frame arriving in 64 KiB writes is read into the message its handler gets, not
  // into a receive buffer first; the echo (too large to send back) is the same string.
  constexpr std::size_t bodySize = 64u << 20;
  BackgroundProcess echo({KESTO_ECHO_SERVER_PATH, socket_.string()}, {}, appLog_);
  ASSERT_TRUE(waitForSocket(socket_));
  const FileDescriptor connection = connectTo(socket_);
  ASSERT_TRUE(connection);
  const auto length = static_cast<std::uint32_t>(bodySize);
  ASSERT_TRUE(writeAll(connection.get(), std::string(reinterpret_cast<const char*>(&length), 4)));
  const std::string chunk(64 << 10, 'x');
  for (std::size_t sent = 0; sent < bodySize; sent += chunk.size())
    ASSERT_TRUE(writeAll(connection.get(), chunk));
  // The echo, too large to send, closes the connection once the large frame has been served.
  EXPECT_EQ(readToEnd(connection.get()), "");
  const int status = echo.stop(SIGINT);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  std::printf("peak memory of the server: %ld KiB\n", echo.peakKiB());
  if (underSanitizer()) GTEST_SKIP() << "sanitizer shadow memory hides the server's own footprint";
  EXPECT_LT(static_cast<double>(echo.peakKiB()), 1.3 * 65536 + 8 * 1024);
}

TEST_F(EndToEndTest, StalledPeersCostTheServerWhatTheySent) {
  // Peers that announce 4 GiB and stall: some after one byte, some after 128 KiB, enough for the
  // body to be read into a string of its own. The server's memory grows with what they sent,
  // not with what they announced. Its peak is compared with the same server's after one
  // exchange.
  constexpr std::size_t peers = 100;
  constexpr std::size_t someBytes = 128u << 10;
  const auto peakAfter = [&](bool stalled) {
    BackgroundProcess echo({KESTO_ECHO_SERVER_PATH, socket_.string()}, {}, appLog_);
    EXPECT_TRUE(waitForSocket(socket_));
    std::vector<FileDescriptor> connections;
    if (stalled) {
      const std::string announced("\xFF\xFF\xFF\xFF");
      for (std::size_t i = 0; i < 2 * peers; ++i) {
        connections.push_back(connectTo(socket_));
        EXPECT_TRUE(connections.back() &&
                    writeAll(connections.back().get(), announced + std::string(i < peers ? 1 : someBytes, 'x')));
      }
    }
    // Served in turn: once a later connection is answered, the server has read the others.
    for (int round = 0; round < 3; ++round) {
      const FileDescriptor probe = connectTo(socket_);
      EXPECT_TRUE(writeAll(probe.get(), frame("probe")));
      EXPECT_EQ(readFrame(probe.get()), "probe");
      std::this_thread::sleep_for(50ms);
    }
    const int status = echo.stop(SIGINT);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    return echo.peakKiB();
  };
  const long idle = peakAfter(false);
  const long stalled = peakAfter(true);
  const long sentKiB = static_cast<long>(peers * (1 + someBytes) / 1024);
  std::printf("peak memory of the server: %ld KiB idle, %ld KiB with %zu stalled peers that sent %ld KiB\n", idle,
              stalled, 2 * peers, sentKiB);
  if (underSanitizer()) GTEST_SKIP() << "sanitizer shadow memory hides the server's own footprint";
  // What they sent, once more for the room of each one's next read, and a few MiB.
  EXPECT_LT(stalled - idle, 2 * sentKiB + 8 * 1024);
}

} // namespace
