// Who can reach the application, and what the host lets out: the socket is the user's alone,
// the host's log holds only its fixed texts, and the launcher gets fixed arguments, no shell.

#include "support/ChildProcess.hpp"
#include "support/ScriptedPeer.hpp"

#include <kesto/ipc.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <string_view>
#include <thread>

namespace {

using namespace kesto::ipc;
using namespace kesto::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

mode_t modeOf(const fs::path& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) throw std::system_error(errno, std::generic_category(), path.string());
  return status.st_mode & 07777;
}

/// Connects to `path` from a child process running as the user "nobody" and returns the
/// connect error (0 when it connected, then it also sends a frame and waits to be closed).
int connectAsNobody(const fs::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.native().size() + 1);
  const std::string request = frame("from nobody");
  const pid_t child = ::fork();
  if (child < 0) throw std::system_error(errno, std::generic_category(), "fork");
  if (child == 0) {
    // Only async-signal-safe calls in the child of a threaded process.
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(200);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) ::_exit(errno);
    (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    char byte;
    ::_exit(::read(fd, &byte, 1) > 0 ? 201 : 0);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 202;
}

TEST(SecurityTest, SocketIsReachableOnlyByItsUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  TempDir dir;
  // Everyone may pass through the temporary directory and list "shared", and the umask takes
  // nothing away: the server alone makes its socket private.
  fs::permissions(dir.path(), fs::perms(0755));
  fs::create_directory(dir / "shared");
  fs::permissions(dir / "shared", fs::perms(0755));
  const Umask permissive(0);
  const struct {
    const char* name;
    fs::path socket;
  } cases[] = {{"in a directory the server creates", dir / "made/by/server/app.sock"},
               {"in a directory open to everyone to read", dir / "shared/app.sock"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> calls{0};
    UnixSocketServer server(c.socket, [&](std::string message) -> std::optional<std::string> {
      ++calls;
      return message;
    });
    server.start();
    EXPECT_EQ(modeOf(c.socket) & 0777, 0600u);
    EXPECT_EQ(connectAsNobody(c.socket), EACCES) << "200: cannot become nobody; 0 or 201: connected";
    EXPECT_EQ(calls.load(), 0);
    server.stop();
  }
  for (const char* made : {"made", "made/by", "made/by/server"})
    EXPECT_EQ(modeOf(dir / made), 0700u) << made;
}

class HostSecurityTest : public ::testing::Test {
protected:
  [[nodiscard]] EnvironmentChanges environment() const {
    return {{"KESTO_SOCKET", socket_.string()},
            {"KESTO_SUPPORT_DIR", (dir_ / "support").string()},
            {"KESTO_NO_LAUNCH", "1"}};
  }

  [[nodiscard]] std::string log() const { return readFile(dir_ / "support/logs/host.log"); }

  TempDir dir_;
  fs::path socket_ = dir_ / "app.sock";
};

// What a page may put in a message: a URL with a token, cookies, headers.
const std::string secret = "S3CR3T-7f1c";
const std::string hostileMessage =
    R"({"v":5,"id":"id-)" + secret + R"(","type":"download.new","payload":{"url":"https://bank.example/)" + secret +
    R"(?q=1","cookies":"session=)" + secret + R"(","headers":{"Authorization":"Bearer )" + secret + R"("}}})";

TEST_F(HostSecurityTest, LogHoldsOnlyFixedTextsWhateverTheMessages) {
  // Every path that logs: the application missing, closing mid-exchange, a message over the
  // limit; and bodies that are no envelope at all.
  std::string tooLarge = hostileMessage;
  tooLarge.insert(tooLarge.size() - 4, std::string(1048577, 'x'));
  const std::vector<std::string> messages = {hostileMessage, "not json " + secret, tooLarge};
  const std::string input = frame(messages[0]) + frame(messages[1]) + frame(messages[2]);

  const auto unreachable = runToEnd({KESTO_HOST_PATH}, environment(), input);
  EXPECT_EQ(unreachable.exitCode(), 0);
  {
    ScriptedPeer closing(socket_, [](int, FileDescriptor& s) { (void)readFrame(s.get()); });
    const auto relayError = runToEnd({KESTO_HOST_PATH}, environment(), input);
    EXPECT_EQ(relayError.exitCode(), 0);
    EXPECT_EQ(relayError.err, "");
  }
  const std::string text = log();
  EXPECT_EQ(text.find(secret), std::string::npos) << text;
  EXPECT_EQ(text.find("bank.example"), std::string::npos) << text;
  // Each line: a timestamp of 23 characters, a space, and one of the host's fixed messages.
  const auto fixed = [](std::string_view message) {
    constexpr std::string_view tooLarge = "relay error: messageTooLarge(";
    if (message.starts_with(tooLarge) && message.ends_with(")"))
      return message.substr(tooLarge.size(), message.size() - tooLarge.size() - 1).find_first_not_of("0123456789") ==
             std::string_view::npos;
    return message == "unreachable \xE2\x80\x94 replying app.unreachable" ||
           message == "relay error: ipc-client: connection closed before a reply";
  };
  std::size_t lines = 0;
  for (std::string_view rest = text; !rest.empty(); ++lines) {
    const auto end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    EXPECT_TRUE(line.size() > 24 && line[23] == ' ' && fixed(line.substr(24))) << line;
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
  }
  EXPECT_EQ(lines, 6u);
  EXPECT_EQ(unreachable.err, "");
}

TEST_F(HostSecurityTest, LauncherGetsFixedArgumentsAndNoShell) {
  // A stand-in launcher on PATH records its arguments, its parent and its descriptors.
  const fs::path record = dir_ / "launch";
  std::string script = shellListingOwnDescriptors() + R"( > 'RECORD.streams'
{ for a in "$@"; do printf '[%s]' "$a"; done; echo
  PARENT
  cat 'RECORD.streams'
} > 'RECORD.tmp' && mv 'RECORD.tmp' 'RECORD'
)";
  for (auto at = script.find("RECORD"); at != std::string::npos; at = script.find("RECORD", at + 1))
    script.replace(at, 6, record.native());
  script.replace(script.find("PARENT"), 6, shellPrintingParentName());
  writeStandInLauncher(dir_ / "bin", script);
  auto environment = this->environment();
  environment["KESTO_NO_LAUNCH"] = std::nullopt;
  environment["PATH"] = (dir_ / "bin").string() + ":/usr/bin:/bin";

  // Shell syntax in every part of the message, should anything of it reach a command line.
  const std::string body = R"({"v":5,"id":"$(touch pwned-id);`touch pwned-tick`","type":"app.show",)"
                           R"("payload":{"url":"https://x/';touch pwned-url;'"}})";
  Finished run;
  std::thread host([&] { run = runToEnd({KESTO_HOST_PATH}, environment, frame(body)); });
  // The application comes up once the launcher has run, as a launched one would.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!fs::exists(record) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  std::string received;
  std::optional<ScriptedPeer> app;
  if (fs::exists(record)) {
    app.emplace(socket_, [&](int, FileDescriptor& s) {
      received = readFrame(s.get()).value_or("");
      writeAll(s.get(), frame(R"({"v":5,"id":"x","type":"app.shown"})"));
    });
  }
  host.join();
  ASSERT_TRUE(app) << "the launcher never ran";
  app->settle();

  EXPECT_EQ(run.exitCode(), 0);
  EXPECT_EQ(received, body);
  // Its arguments are fixed, the application's id last; the host itself started it (a shell
  // would sit in between), with neither end of the frame stream nor anything else of its own
  // (its error output goes to the host's unnamed file).
  std::string arguments;
  for (const auto& argument : launcherArguments("com.pellatin.kesto"))
    arguments += "[" + argument + "]";
  EXPECT_EQ(readFile(record), arguments + "\nKestoHost\n0 /dev/null;1 /dev/null;2 file;\n");
  for (const char* name : {"pwned-id", "pwned-tick", "pwned-url"}) {
    EXPECT_FALSE(fs::exists(dir_ / name)) << name;
    EXPECT_FALSE(fs::exists(name)) << name;
  }
}

TEST_F(HostSecurityTest, SendsNothingToAListenerOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
  // Someone else got to the path first: "nobody" listens in a folder open to everyone.
  fs::permissions(dir_.path(), fs::perms(0755));
  fs::create_directory(dir_ / "shared");
  fs::permissions(dir_ / "shared", fs::perms(0777));
  socket_ = dir_ / "shared/app.sock";
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, socket_.c_str(), socket_.native().size() + 1);
  const auto [readyRead, readyWrite] = kesto::test::makePipe();
  const auto [receivedRead, receivedWrite] = kesto::test::makePipe();
  const pid_t listener = ::fork();
  ASSERT_GE(listener, 0);
  if (listener == 0) {
    // Only async-signal-safe calls in the child of a threaded process. It reports how many
    // bytes the first read on the one connection it takes gives (0: the connection ended).
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(200);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 4) != 0)
      ::_exit(201);
    (void)::write(readyWrite.get(), "r", 1);
    const int connection = ::accept(fd, nullptr, nullptr);
    char chunk[4096];
    const long total = ::read(connection, chunk, sizeof chunk);
    (void)::write(receivedWrite.get(), &total, sizeof total);
    ::_exit(0);
  }
  char byte = 0;
  const bool listening = ::read(readyRead.get(), &byte, 1) == 1;

  const auto run = listening ? runToEnd({KESTO_HOST_PATH}, environment(), frame(hostileMessage)) : Finished{};
  pollfd watched{receivedRead.get(), POLLIN, 0};
  long total = -1;
  if (::poll(&watched, 1, 10000) == 1) (void)::read(receivedRead.get(), &total, sizeof total);
  ::kill(listener, SIGKILL);
  while (::waitpid(listener, nullptr, 0) < 0 && errno == EINTR) {
  }

  ASSERT_TRUE(listening) << "nobody could not listen";
  EXPECT_EQ(total, 0) << "bytes of the message reached the other user (-1: no connection or no report)";
  EXPECT_EQ(run.exitCode(), 0);
  EXPECT_EQ(run.out, frame(R"({"v":5,"id":"id-)" + secret + R"(","type":"app.unreachable"})"));
  const std::string text = log();
  EXPECT_EQ(text.substr(std::min<std::size_t>(23, text.size())),
            " relay error: ipc-client: listener belongs to another user (uid 65534)\n");
}

} // namespace
