// Black-box tests of the real KestoHost binary: a child process with pipes for its standard
// streams, a scripted application on a real socket, a stand-in launcher on PATH.

#include "support/ScriptedPeer.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using kesto::ipc::FileDescriptor;
using namespace kesto::test;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

/// What the fixture's stand-in launcher records for one launch of the application.
std::string launchRecord() {
  std::string record;
  for (const auto& argument : launcherArguments("com.pellatin.kesto"))
    record += "[" + argument + "]";
  return record + "\n";
}

const std::string launchLine = "app not reachable, launching com.pellatin.kesto";
const std::string unreachableLine = "unreachable \xE2\x80\x94 replying app.unreachable"; // U+2014 EM DASH

std::string unreachableReply(const std::string& id) {
  return "{\"v\":5,\"id\":\"" + id + "\",\"type\":\"app.unreachable\"}";
}

/// Whether `text` has the form of `pattern`, where '9' stands for a decimal digit, 'X' for an
/// upper-case hexadecimal digit, 'V' for one of 8, 9, A, B; every other character for itself.
bool hasForm(std::string_view text, std::string_view pattern) {
  if (text.size() != pattern.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool fits = pattern[i] == '9'   ? (c >= '0' && c <= '9')
                      : pattern[i] == 'X' ? ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))
                      : pattern[i] == 'V' ? (c == '8' || c == '9' || c == 'A' || c == 'B')
                                          : c == pattern[i];
    if (!fits) return false;
  }
  return true;
}

constexpr std::string_view timestampForm = "9999-99-99 99:99:99.999";
constexpr std::string_view uuidForm = "XXXXXXXX-XXXX-4XXX-VXXX-XXXXXXXXXXXX";

struct HostRun {
  int status = -1; // wait status
  std::string out;
  std::string err;
  rusage usage{};
  Clock::duration firstOutputAfter{}; // from start to the first byte on stdout
  bool timedOut = false;

  [[nodiscard]] long peakKiB() const { return peakResidentKiB(usage); }
};

/// One KestoHost child process. Its standard streams are pipes owned here; it gets no other
/// descriptor, except `inherited` as its descriptor 3 without close-on-exec, as a parent may
/// leave one open. It is killed and reaped if a test leaves it running.
class HostProcess {
public:
  explicit HostProcess(const std::map<std::string, std::string>& environment, int inherited = -1) {
    auto [childIn, in] = makePipe();
    auto [out, childOut] = makePipe();
    auto [err, childErr] = makePipe();
    stdin_ = std::move(in);
    stdout_ = std::move(out);
    stderr_ = std::move(err);

    // Everything the child needs is built before fork: after it, only async-signal-safe calls.
    std::vector<std::string> storage;
    for (const auto& [name, value] : environment)
      storage.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& entry : storage)
      envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::string program = KESTO_HOST_PATH;
    std::string origin = "chrome-extension://kestotestextension/"; // as a browser passes it
    char* argv[] = {program.data(), origin.data(), nullptr};

    // fork rather than posix_spawn: a vfork-style child would carry this process's peak
    // memory into its own ru_maxrss.
    started_ = Clock::now();
    pid_ = ::fork();
    if (pid_ < 0) throw std::system_error(errno, std::generic_category(), "fork");
    if (pid_ == 0) {
      ::dup2(childIn.get(), STDIN_FILENO);
      ::dup2(childOut.get(), STDOUT_FILENO);
      ::dup2(childErr.get(), STDERR_FILENO);
      int first = STDERR_FILENO + 1;
      if (inherited >= 0) {
        ::dup2(inherited, first);
        ::fcntl(first, F_SETFD, 0); // dup2 onto itself would keep the flag
        ++first;
      }
      closeDescriptorsFrom(first);
      ::signal(SIGPIPE, SIG_DFL);
      ::execve(argv[0], argv, envp.data());
      ::_exit(127);
    }
  }
  HostProcess(const HostProcess&) = delete;
  HostProcess& operator=(const HostProcess&) = delete;
  ~HostProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
  }

  [[nodiscard]] pid_t pid() const noexcept { return pid_; }
  [[nodiscard]] int input() const noexcept { return stdin_.get(); }
  [[nodiscard]] int output() const noexcept { return stdout_.get(); }
  void closeInput() noexcept { stdin_.close(); }
  void closeOutput() noexcept { stdout_.close(); }

  /// Reads stdout and stderr until both end, then reaps the host. A host still running after
  /// `limit` is killed and the run marked as timed out.
  HostRun finish(Clock::duration limit = 60s) {
    HostRun run;
    const auto deadline = started_ + limit;
    bool outOpen = stdout_.isOpen(), errOpen = stderr_.isOpen();
    while (outOpen || errOpen) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) {
        run.timedOut = true;
        ::kill(pid_, SIGKILL);
        break;
      }
      pollfd watched[] = {{outOpen ? stdout_.get() : -1, POLLIN, 0}, {errOpen ? stderr_.get() : -1, POLLIN, 0}};
      if (::poll(watched, 2, static_cast<int>(left)) < 0 && errno != EINTR) break;
      char chunk[65536];
      for (int i = 0; i < 2; ++i) {
        if (watched[i].revents == 0) continue;
        const ssize_t n = ::read(watched[i].fd, chunk, sizeof chunk);
        if (n <= 0) {
          (i == 0 ? outOpen : errOpen) = false;
          continue;
        }
        if (i == 0 && run.out.empty()) run.firstOutputAfter = Clock::now() - started_;
        (i == 0 ? run.out : run.err).append(chunk, static_cast<std::size_t>(n));
      }
    }
    while (::wait4(pid_, &run.status, 0, &run.usage) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return run;
  }

private:
  FileDescriptor stdin_, stdout_, stderr_;
  pid_t pid_ = -1;
  Clock::time_point started_;
};

/// Exit status 0, on its own, with nothing on stderr.
void expectQuietExit(const HostRun& run) {
  EXPECT_FALSE(run.timedOut) << "the host did not end";
  EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << "wait status " << run.status;
  EXPECT_EQ(run.err, "");
}

class HostTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    // Feeding a host that has already ended must give EPIPE here, not end the test.
    std::signal(SIGPIPE, SIG_IGN);
  }

  void SetUp() override {
    std::filesystem::create_directories(dir / "bin");
    // A stand-in for the system's launcher: records each call's arguments, one line per call,
    // and whether SIGPIPE reaches a program it starts (an ignored signal stays ignored in it).
    writeStandInLauncher(dir / "bin", "for a in \"$@\"; do printf '[%s]' \"$a\"; done >> '" + launches.native() +
                                          "'\n" + "printf '\\n' >> '" + launches.native() + "'\n" +
                                          "sh -c 'kill -PIPE $$; echo ignored' >> '" +
                                          (dir / "launcher-signals").native() + "' || echo default >> '" +
                                          (dir / "launcher-signals").native() + "'\n");

    environment = {
        {"PATH", (dir / "bin").native() + ":/usr/bin:/bin"},
        {"HOME", (dir / "home").native()},
        {"KESTO_SOCKET", socketPath.native()},
        {"KESTO_SUPPORT_DIR", supportDir.native()},
    };
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"})
      if (const char* value = std::getenv(name)) environment[name] = value;
  }

  /// Runs the host on `input` (stdin closed after it) and waits for it to end.
  HostRun run(std::string_view input) { return runWith(environment, input); }

  static HostRun runWith(const std::map<std::string, std::string>& env, std::string_view input) {
    HostProcess host(env);
    JoiningThread feeder([&] {
      writeAll(host.input(), input);
      host.closeInput();
    });
    HostRun result = host.finish();
    feeder.join();
    return result;
  }

  /// The fixture's environment with the support folder chosen as a user would: through
  /// KESTO_SUPPORT_DIR, through XDG_DATA_HOME, or neither (the default under HOME).
  [[nodiscard]] std::map<std::string, std::string>
  withSupportFolder(const std::optional<std::string>& supportOverride,
                    const std::optional<std::string>& xdgDataHome) const {
    auto env = environment;
    env.erase("KESTO_SUPPORT_DIR");
    if (supportOverride) env["KESTO_SUPPORT_DIR"] = *supportOverride;
#if defined(__linux__)
    if (xdgDataHome) env["XDG_DATA_HOME"] = *xdgDataHome;
#else
    EXPECT_FALSE(xdgDataHome) << "the XDG data home is Linux's";
#endif
    return env;
  }

  /// The messages of the log's lines; every line is checked for its form on the way.
  std::vector<std::string> logMessages() const { return logMessagesIn(supportDir); }

  static std::vector<std::string> logMessagesIn(const std::filesystem::path& support) {
    std::vector<std::string> messages;
    const std::string text = readFile(support / "logs/host.log");
    // Each line: a 23-character local timestamp, one space, the message, one line feed.
    for (std::string_view rest = text; !rest.empty();) {
      const auto end = rest.find('\n');
      const std::string_view line = rest.substr(0, end);
      if (end == std::string_view::npos || line.size() < 24 || !hasForm(line.substr(0, 23), timestampForm) ||
          line[23] != ' ' || line.find('\r') != std::string_view::npos) {
        ADD_FAILURE() << "malformed log text: " << rest;
        break;
      }
      messages.emplace_back(line.substr(24));
      rest.remove_prefix(end + 1);
    }
    return messages;
  }

  TempDir dir;
  std::filesystem::path socketPath = dir / "app.sock";
  std::filesystem::path supportDir = dir / "support";
  std::filesystem::path launches = dir / "launches";
  std::map<std::string, std::string> environment;
};

TEST_F(HostTest, RelaysBodiesByteForByteAndForwardsReplies) {
  std::string binary;
  for (int c = 0; c < 256; ++c)
    binary.push_back(static_cast<char>(c));
  const std::vector<std::string> bodies = {
      R"({"v":5,"id":"A1","type":"download.new","payload":{"url":"https://example.org/f"}})",
      binary + "not JSON",
      "{\"v\":5,\"id\":\"A2\",\"type\":\"ping\"}   ",
      std::string(1048576, 'z'),
  };
  const auto answer = [](const std::string& body) { return std::string(body.rbegin(), body.rend()); };
  std::vector<std::string> received;
  ScriptedPeer app(socketPath, [&](int, FileDescriptor& s) {
    const auto body = readFrame(s.get());
    ASSERT_TRUE(body);
    received.push_back(*body);
    writeAll(s.get(), frame(answer(*body)));
    EXPECT_EQ(readToEnd(s.get()), "") << "one exchange per connection";
  });

  std::string input, expected;
  for (const auto& body : bodies) {
    input += frame(body);
    expected += frame(answer(body));
  }
  const HostRun result = run(input);

  expectQuietExit(result);
  app.settle();
  EXPECT_EQ(app.accepted(), static_cast<int>(bodies.size()));
  EXPECT_TRUE(received == bodies) << "bodies reached the application changed or out of order";
  EXPECT_TRUE(result.out == expected) << "replies not forwarded unchanged";
  EXPECT_FALSE(std::filesystem::exists(supportDir / "logs/host.log"));
}

TEST_F(HostTest, JoinsFramesThatArriveInPieces) {
  const std::string body = R"({"v":5,"id":"slow","type":"ping"})";
  std::string received;
  ScriptedPeer app(socketPath, [&](int, FileDescriptor& s) {
    received = readFrame(s.get()).value_or("(none)");
    writeAll(s.get(), frame("pong"));
  });
  HostProcess host(environment);
  JoiningThread feeder([&] {
    for (char byte : frame(body)) {
      writeAll(host.input(), std::string_view(&byte, 1));
      std::this_thread::sleep_for(2ms);
    }
    host.closeInput();
  });
  const HostRun result = host.finish();
  feeder.join();

  expectQuietExit(result);
  app.settle();
  EXPECT_EQ(received, body);
  EXPECT_EQ(result.out, frame("pong"));
}

TEST_F(HostTest, AnswersUnreachableItselfWhenLaunchIsOff) {
  environment["KESTO_NO_LAUNCH"] = "";
  const std::string fresh = "(fresh UUID)";
  const struct {
    std::string body;
    std::string id;
  } cases[] = {
      {R"({"v":5,"id":"req-1","type":"ping"})", "req-1"},
      {R"({"type":"x","payload":{"deep":[1,{"id":"no"}]},"id":"q\"uote","v":1})", "q\\\"uote"},
      {"not JSON", fresh},
      {"not JSON", fresh},
      {R"({"v":5,"type":"ping"})", fresh},
      {R"({"v":5,"id":7,"type":"ping"})", fresh},
      {R"({"v":5,"id":"x","type":"ping"} trailing)", fresh},
  };
  std::string input;
  for (const auto& c : cases)
    input += frame(c.body);
  const HostRun result = run(input);

  expectQuietExit(result);
  const auto replies = splitFrames(result.out);
  ASSERT_EQ(replies.size(), std::size(cases));
  std::set<std::string> freshIDs;
  for (std::size_t i = 0; i < replies.size(); ++i) {
    SCOPED_TRACE(cases[i].body);
    if (cases[i].id != fresh) {
      EXPECT_EQ(replies[i], unreachableReply(cases[i].id));
      continue;
    }
    const std::string id = replies[i].substr(std::min<std::size_t>(replies[i].size(), 13), 36);
    EXPECT_EQ(replies[i], unreachableReply(id));
    EXPECT_TRUE(hasForm(id, uuidForm)) << id;
    freshIDs.insert(id);
  }
  EXPECT_EQ(freshIDs.size(), 5u) << "a fresh UUID for every message";
  EXPECT_EQ(logMessages(), std::vector<std::string>(std::size(cases), unreachableLine));
  EXPECT_FALSE(std::filesystem::exists(launches)) << "launched although KESTO_NO_LAUNCH is set";
}

TEST_F(HostTest, LaunchesOnceAndGivesUpAfterPolling) {
  const auto started = Clock::now();
  // Connection attempts leave no trace, so a preloaded connect() counts them (Linux's
  // LD_PRELOAD; the counter is built only there, and only for a dynamically linked host);
  // sanitizer runtimes must come first in a process and rule out preloading.
  const auto connects = dir / "connects";
  auto counted = environment;
#if defined(KESTO_CONNECT_COUNTER_PATH)
  const bool counting = !underSanitizer();
  if (counting) {
    counted["LD_PRELOAD"] = KESTO_CONNECT_COUNTER_PATH;
    counted["KESTO_TEST_CONNECT_LOG"] = connects.native();
  }
#else
  const bool counting = false;
#endif
  const HostRun result = runWith(counted, frame(R"({"v":5,"id":"L1","type":"app.show"})"));
  if (counting) {
    // The first attempt; one more once the host holds the launch lock, since a host that
    // launched may have let go of it just then; then one after each of the twenty pauses. All
    // to the one socket path.
    const std::string attempts = readFile(connects);
    EXPECT_EQ(std::count(attempts.begin(), attempts.end(), '\n'), 22) << attempts;
    std::string expected;
    for (int i = 0; i < 22; ++i)
      expected += environment.at("KESTO_SOCKET") + "\n";
    EXPECT_EQ(attempts, expected);
  }

  expectQuietExit(result);
  EXPECT_EQ(result.out, frame(unreachableReply("L1")));
  EXPECT_EQ(logMessages(), (std::vector<std::string>{launchLine, unreachableLine}));
  // Twenty pauses of 0.25 s after the launch; the upper bound only catches a hang.
  EXPECT_GE(result.firstOutputAfter, 5s);
  EXPECT_LT(Clock::now() - started, 30s);
  EXPECT_EQ(readFile(launches), launchRecord());
  // The launcher starts with default signal handling, not the host's ignored SIGPIPE.
  EXPECT_EQ(readFile(dir / "launcher-signals"), "default\n");
}

TEST_F(HostTest, RelaysToApplicationThatAppearsWhilePolling) {
  const std::string body = R"({"v":5,"id":"late","type":"ping"})";
  std::string received;
  std::optional<ScriptedPeer> app;
  HostRun result;
  JoiningThread host([&] { result = run(frame(body)); });

  // The launcher has run; the application comes up half a second later.
  const auto deadline = Clock::now() + 20s;
  while (!std::filesystem::exists(launches) && Clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(500ms);
  app.emplace(socketPath, [&](int, FileDescriptor& s) {
    received = readFrame(s.get()).value_or("(none)");
    writeAll(s.get(), frame(R"({"v":5,"id":"late","type":"pong"})"));
  });
  host.join();
  ASSERT_TRUE(app);
  app->settle();

  expectQuietExit(result);
  EXPECT_EQ(received, body);
  EXPECT_EQ(result.out, frame(R"({"v":5,"id":"late","type":"pong"})"));
  EXPECT_EQ(readFile(launches), launchRecord());
  EXPECT_EQ(logMessages(), std::vector<std::string>{launchLine});
}

TEST_F(HostTest, LogsRelayErrorsAndAnswersUnreachable) {
  std::string tooLarge = R"({"v":5,"id":"big","type":"download.new","payload":{"url":")";
  tooLarge += std::string(1048577 - tooLarge.size() - 3, 'u') + "\"}}";
  ASSERT_EQ(tooLarge.size(), 1048577u);
  const struct {
    std::string name;
    std::string body;
    ScriptedPeer::Script app;
    std::string logged;
    std::string id;
    int connections;
  } cases[] = {
      // Refused before any connection is made.
      {"message over the limit", tooLarge, [](int, FileDescriptor&) {}, "relay error: messageTooLarge(1048577)", "big",
       0},
      {"application closes without answering", R"({"v":5,"id":"c1","type":"ping"})",
       [](int, FileDescriptor& s) { (void)readFrame(s.get()); },
       "relay error: ipc-client: connection closed before a reply", "c1", 1},
      {"application closes mid-reply", R"({"v":5,"id":"c2","type":"ping"})",
       [](int, FileDescriptor& s) {
         (void)readFrame(s.get());
         writeAll(s.get(), frame("0123456789").substr(0, 7));
       },
       "relay error: ipc-client: connection closed mid-frame", "c2", 1},
      {"application announces 4000000000 bytes, sends 10 and closes", R"({"v":5,"id":"c3","type":"ping"})",
       [](int, FileDescriptor& s) {
         (void)readFrame(s.get());
         const std::uint32_t announced = 4000000000u;
         writeAll(s.get(), std::string(reinterpret_cast<const char*>(&announced), 4) + "0123456789");
       },
       "relay error: ipc-client: connection closed mid-frame", "c3", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(supportDir);
    ScriptedPeer app(socketPath, c.app);
    const HostRun result = run(frame(c.body));
    expectQuietExit(result);
    app.settle();
    EXPECT_EQ(app.accepted(), c.connections);
    EXPECT_EQ(result.out, frame(unreachableReply(c.id)));
    EXPECT_EQ(logMessages(), std::vector<std::string>{c.logged});
    // A reply's memory follows the bytes that came, not the length it announced.
    if (!underSanitizer()) {
      EXPECT_LT(result.peakKiB(), 16 * 1024);
    }
  }
}

TEST_F(HostTest, ForwardsRepliesUpToTheLimitAndDropsLarger) {
  const std::vector<std::string> replies = {std::string(1048577, 'a'), std::string(1048576, 'b'), ""};
  ScriptedPeer app(socketPath, [&](int connection, FileDescriptor& s) {
    (void)readFrame(s.get());
    writeAll(s.get(), frame(replies.at(static_cast<std::size_t>(connection))));
  });
  const HostRun result = run(frame(R"({"v":5,"id":"1","type":"ping"})") + frame(R"({"v":5,"id":"2","type":"ping"})") +
                             frame(R"({"v":5,"id":"3","type":"ping"})"));

  expectQuietExit(result);
  app.settle();
  EXPECT_EQ(app.accepted(), 3);
  // The oversize reply leaves no trace; the empty one goes out as four zero bytes.
  EXPECT_TRUE(result.out == frame(replies[1]) + std::string(4, '\0'));
  EXPECT_FALSE(std::filesystem::exists(supportDir / "logs/host.log"));
}

TEST_F(HostTest, EndsQuietlyWhenInputEnds) {
  const std::string ping = frame(R"({"v":5,"id":"1","type":"ping"})");
  const struct {
    std::string name;
    std::string input;
    int served;
  } cases[] = {
      {"empty input", "", 0},
      {"one prefix byte", "\x05", 0},
      {"two prefix bytes", std::string("\x05\x00", 2), 0},
      {"three prefix bytes", std::string("\x05\x00\x00", 3), 0},
      {"length 0 before more frames", std::string(4, '\0') + ping, 0},
      {"body cut short", ping.substr(0, ping.size() - 1), 0},
      {"frame, then length 0, then a frame", ping + std::string(4, '\0') + ping, 1},
      {"frame, then a body cut short", ping + ping.substr(0, 10), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPeer app(socketPath, [](int, FileDescriptor& s) {
      (void)readFrame(s.get());
      writeAll(s.get(), frame("ok"));
    });
    const HostRun result = run(c.input);
    expectQuietExit(result);
    app.settle();
    EXPECT_EQ(app.accepted(), c.served);
    EXPECT_EQ(result.out, c.served == 1 ? frame("ok") : "");
    EXPECT_FALSE(std::filesystem::exists(supportDir / "logs/host.log"));
  }
}

TEST_F(HostTest, EndsQuietlyWhenBrowserClosesOutput) {
  const struct {
    std::string name;
    bool reachable;
  } cases[] = {{"application's reply", true}, {"own unreachable reply", false}};
  environment["KESTO_NO_LAUNCH"] = "1";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<ScriptedPeer> app;
    if (c.reachable)
      app.emplace(socketPath, [](int, FileDescriptor& s) {
        (void)readFrame(s.get());
        writeAll(s.get(), frame("ok"));
      });
    HostProcess host(environment);
    host.closeOutput();
    // Input stays open: only the failed write to stdout can end the host.
    ASSERT_TRUE(writeAll(host.input(), frame(R"({"v":5,"id":"1","type":"ping"})")));
    const HostRun result = host.finish(30s);
    EXPECT_FALSE(result.timedOut) << "the host did not end";
    EXPECT_TRUE(WIFEXITED(result.status) && WEXITSTATUS(result.status) == 0) << "wait status " << result.status;
    EXPECT_EQ(result.err, "");
  }
}

TEST_F(HostTest, LogsInLocalTime) {
  // UTC+05:30 in POSIX form, so no zone database is needed.
  environment["TZ"] = "XYZ-5:30";
  environment["KESTO_NO_LAUNCH"] = "";
  const auto before = std::chrono::system_clock::now();
  const HostRun result = run(frame(R"({"v":5,"id":"t","type":"ping"})"));
  const auto after = std::chrono::system_clock::now();
  expectQuietExit(result);

  const std::string text = readFile(supportDir / "logs/host.log");
  ASSERT_GE(text.size(), 24u) << text;
  EXPECT_TRUE(hasForm(text.substr(0, 23), timestampForm)) << text;
  EXPECT_EQ(text.substr(23), " " + unreachableLine + "\n");

  std::tm stamp{};
  int millis = 0;
  ASSERT_EQ(std::sscanf(text.c_str(), "%d-%d-%d %d:%d:%d.%d", &stamp.tm_year, &stamp.tm_mon, &stamp.tm_mday,
                        &stamp.tm_hour, &stamp.tm_min, &stamp.tm_sec, &millis),
            7);
  stamp.tm_year -= 1900;
  stamp.tm_mon -= 1;
  const auto wallClock = std::chrono::system_clock::from_time_t(::timegm(&stamp)) + std::chrono::milliseconds(millis);
  const auto utc = wallClock - 5h - 30min;
  EXPECT_GE(utc, before - 1s);
  EXPECT_LE(utc, after + 1s);
}

TEST_F(HostTest, LogsBelowSupportDirectoryCreatingItAsNeeded) {
  const auto none = std::nullopt;
  const struct {
    std::string name;
    std::optional<std::string> supportOverride, xdgDataHome;
    std::filesystem::path support;
  } cases[] = {
    {"KESTO_SUPPORT_DIR not there yet", (dir / "not/yet/there").native(), none, dir / "not/yet/there"},
#if defined(__linux__)
    {"XDG data home", none, (dir / "xdg").native(), dir / "xdg/Kesto"},
    {"home", none, none, dir / "home/.local/share/Kesto"},
#else
    {"home", none, none, dir / "home/Library/Application Support/Kesto"},
#endif
  };
  environment["KESTO_NO_LAUNCH"] = "";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expectQuietExit(
        runWith(withSupportFolder(c.supportOverride, c.xdgDataHome), frame(R"({"v":5,"id":"d","type":"ping"})")));
    EXPECT_EQ(logMessagesIn(c.support), std::vector<std::string>{unreachableLine});
  }
}

TEST_F(HostTest, RelaysWhenLogCannotBeWritten) {
  // The support directory is a regular file: neither "logs" nor the log can be made.
  writeFile(supportDir, "in the way");
  environment["KESTO_NO_LAUNCH"] = "";
  ScriptedPeer app(socketPath, [](int connection, FileDescriptor& s) {
    (void)readFrame(s.get());
    if (connection == 0) writeAll(s.get(), frame("ok"));
  });
  const HostRun result = run(frame(R"({"v":5,"id":"1","type":"ping"})") + frame(R"({"v":5,"id":"2","type":"ping"})"));
  expectQuietExit(result);
  EXPECT_EQ(result.out, frame("ok") + frame(unreachableReply("2")));
  EXPECT_EQ(readFile(supportDir), "in the way");
}

TEST_F(HostTest, MemoryFollowsArrivingBytesNotAnnouncedLength) {
  environment["KESTO_NO_LAUNCH"] = "";
  const std::uint32_t announced = 4000000000u;
  std::string input(reinterpret_cast<const char*>(&announced), sizeof announced);
  input += "0123456789";
  const auto started = Clock::now();
  const HostRun result = run(input);

  expectQuietExit(result);
  EXPECT_EQ(result.out, "");
  EXPECT_LT(Clock::now() - started, 10s);
  std::printf("peak memory of the host: %ld KiB\n", result.peakKiB());
  if (underSanitizer()) GTEST_SKIP() << "sanitizer shadow memory hides the host's own footprint";
  EXPECT_LT(result.peakKiB(), 16 * 1024);
}

TEST_F(HostTest, RefusesOversizeBodyWithinMemoryBound) {
  constexpr std::size_t bodySize = 64u << 20;
  const std::string head = R"({"v":5,"id":"huge","type":"download.new","payload":{"url":")";
  const std::string tail = "\"}}";
  ScriptedPeer app(socketPath, [](int, FileDescriptor&) {});

  // The body is generated while it is written, so this process stays small.
  HostProcess host(environment);
  JoiningThread feeder([&] {
    const auto length = static_cast<std::uint32_t>(bodySize);
    const std::string chunk(1 << 20, 'x');
    bool open = writeAll(host.input(), std::string(reinterpret_cast<const char*>(&length), 4) + head);
    for (std::size_t left = bodySize - head.size() - tail.size(); open && left > 0;) {
      const std::size_t n = std::min(left, chunk.size());
      open = writeAll(host.input(), std::string_view(chunk).substr(0, n));
      left -= n;
    }
    if (open) writeAll(host.input(), tail);
    host.closeInput();
  });
  const HostRun result = host.finish();
  feeder.join();

  expectQuietExit(result);
  EXPECT_EQ(result.out, frame(unreachableReply("huge")));
  EXPECT_EQ(logMessages(), std::vector<std::string>{"relay error: messageTooLarge(67108864)"});
  app.settle();
  EXPECT_EQ(app.accepted(), 0) << "an oversize message is refused before it is sent";
  std::printf("peak memory of the host: %ld KiB\n", result.peakKiB());
  if (underSanitizer()) GTEST_SKIP() << "sanitizer shadow memory hides the host's own footprint";
  EXPECT_LT(static_cast<double>(result.peakKiB()), 1.3 * 65536 + 8 * 1024);
}

mode_t modeOf(const std::filesystem::path& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) throw std::system_error(errno, std::generic_category(), path.string());
  return status.st_mode & 07777;
}

/// Replaces the stand-in launcher with a script of `body`.
void writeLauncher(const std::filesystem::path& bin, const std::string& body) { writeStandInLauncher(bin, body); }

/// Waits for a file to appear, at most 20 s.
bool waitForFile(const std::filesystem::path& path) {
  const auto deadline = Clock::now() + 20s;
  while (!std::filesystem::exists(path) && Clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  return std::filesystem::exists(path);
}

/// One frame's body from `fd`, or nothing when none is whole within `limit`.
std::optional<std::string> readFrameWithin(int fd, Clock::duration limit) {
  pollfd watched{fd, POLLIN, 0};
  if (::poll(&watched, 1, static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(limit).count())) <= 0)
    return std::nullopt;
  return readFrame(fd);
}

TEST_F(HostTest, KeepsItsFilesPrivateWhateverTheUmask) {
  // An older host left its log open to others; the folders above it are left as they are.
  std::filesystem::create_directories(dir / "older/logs");
  writeFile(dir / "older/logs/host.log", "");
  std::filesystem::permissions(dir / "older/logs/host.log", std::filesystem::perms(0644));
  const auto none = std::nullopt;
  const struct {
    std::string name;
    std::optional<std::string> supportOverride, xdgDataHome;
    std::vector<std::filesystem::path> madeDirectories;
    std::filesystem::path log;
  } cases[] = {
      {"support directory named",
       (dir / "made/support").native(),
       none,
       {dir / "made", dir / "made/support", dir / "made/support/logs"},
       dir / "made/support/logs/host.log"},
      {"application support folder",
       none,
       (dir / "xdg").native(),
       {dir / "xdg", dir / "xdg/Kesto", dir / "xdg/Kesto/logs"},
       dir / "xdg/Kesto/logs/host.log"},
      {"log of an older host", (dir / "older").native(), none, {}, dir / "older/logs/host.log"},
  };
  environment["KESTO_NO_LAUNCH"] = "";
  const Umask permissive(0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expectQuietExit(
        runWith(withSupportFolder(c.supportOverride, c.xdgDataHome), frame(R"({"v":5,"id":"p","type":"ping"})")));
    for (const auto& made : c.madeDirectories)
      EXPECT_EQ(modeOf(made), 0700u) << made;
    EXPECT_EQ(modeOf(c.log), 0600u);
    EXPECT_EQ(readFile(c.log).substr(std::min<std::size_t>(24, readFile(c.log).size())), unreachableLine + "\n");
  }
}

TEST_F(HostTest, WritesTheLogOnlyToAFileOfItsOwn) {
  // What may be planted at the log's path: a link, through which the host would write into
  // another file, or a FIFO, whose open() would wait for a reader for good. Each is left as
  // it is, and the line is lost.
  const auto target = dir / "target";
  const auto logFile = supportDir / "logs/host.log";
  const struct {
    std::string name;
    std::optional<std::string> target; // the linked file's content, or none when it is missing
    std::function<void()> plant;
    std::function<bool()> leftAsItWas;
  } cases[] = {
      {"symbolic link to a file", "the user's own file\n", [&] { std::filesystem::create_symlink(target, logFile); },
       [&] { return std::filesystem::is_symlink(logFile); }},
      {"symbolic link to nothing yet", std::nullopt, [&] { std::filesystem::create_symlink(target, logFile); },
       [&] { return std::filesystem::is_symlink(logFile); }},
      {"hard link to a file", "the user's own file\n", [&] { std::filesystem::create_hard_link(target, logFile); },
       [&] { return std::filesystem::hard_link_count(target) == 2; }},
      {"FIFO", std::nullopt, [&] { ASSERT_EQ(::mkfifo(logFile.c_str(), 0600), 0); },
       [&] { return std::filesystem::is_fifo(logFile); }},
  };
  environment["KESTO_NO_LAUNCH"] = "";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(supportDir);
    std::filesystem::create_directories(supportDir / "logs");
    std::filesystem::remove(target);
    if (c.target) writeFile(target, *c.target);
    c.plant();

    HostProcess host(environment);
    ASSERT_TRUE(writeAll(host.input(), frame(R"({"v":5,"id":"s","type":"ping"})")));
    host.closeInput();
    const HostRun result = host.finish(20s);
    expectQuietExit(result);
    EXPECT_EQ(result.out, frame(unreachableReply("s")));
    EXPECT_TRUE(c.leftAsItWas());
    if (c.target)
      EXPECT_EQ(readFile(target), *c.target);
    else
      EXPECT_FALSE(std::filesystem::exists(target)) << "created through the link";
  }
}

TEST_F(HostTest, RotatesAFullLogKeepingTheNewestLines) {
  // A log a little short of full, of lines as the host writes them, and an older one beside it.
  std::filesystem::create_directories(supportDir / "logs");
  const std::string filler = "2025-01-01 00:00:00.000 " + unreachableLine + "\n";
  std::string before;
  while (before.size() + filler.size() < (1u << 20) - 100)
    before += filler;
  writeFile(supportDir / "logs/host.log", before);
  writeFile(supportDir / "logs/host.log.1", "2024-01-01 00:00:00.000 the oldest line\n");
  environment["KESTO_NO_LAUNCH"] = "";
  constexpr std::size_t messages = 5;
  std::string input;
  for (std::size_t i = 0; i < messages; ++i)
    input += frame(R"({"v":5,"id":"r","type":"ping"})");

  expectQuietExit(run(input));
  const std::string previous = readFile(supportDir / "logs/host.log.1");
  const std::string current = readFile(supportDir / "logs/host.log");
  EXPECT_LE(previous.size(), 1u << 20);
  EXPECT_LE(current.size(), 1u << 20);
  // Nothing but the oldest file is given up: the full log moved aside whole, and the new
  // lines follow in order, each whole, the newest in host.log.
  EXPECT_TRUE(previous.starts_with(before)) << "the full log was not kept as host.log.1";
  EXPECT_FALSE(current.empty());
  const std::string added = (previous + current).substr(before.size());
  std::vector<std::string> lines;
  for (std::string_view rest = added; !rest.empty();) {
    const auto end = rest.find('\n');
    ASSERT_NE(end, std::string_view::npos) << "a line cut short";
    EXPECT_TRUE(hasForm(rest.substr(0, 23), timestampForm)) << rest.substr(0, end);
    lines.emplace_back(rest.substr(24, end - 24));
    rest.remove_prefix(end + 1);
  }
  EXPECT_EQ(lines, std::vector<std::string>(messages, unreachableLine));
}

/// Descriptor number -> what it names and whether it is close-on-exec, for every descriptor of
/// process `pid` above its standard streams.
std::map<int, std::pair<std::string, bool>> descriptorsBeyondStreams(pid_t pid) {
  std::map<int, std::pair<std::string, bool>> found;
  for (const auto& [fd, descriptor] : descriptorsOf(pid))
    if (fd > STDERR_FILENO) found[fd] = {descriptor.names, descriptor.closeOnExec};
  return found;
}

TEST_F(HostTest, HoldsOnlyCloseOnExecDescriptorsWhileItWaits) {
  // Caught in the two places where a host waits on others: in a round trip, with the socket
  // open, and in a launch, holding the launch lock. What it holds there, a program it starts
  // must not inherit.
  const std::string go = (dir / "go").native();
  writeLauncher(dir / "bin",
                "touch '" + (dir / "launching").native() + "'\nwhile [ ! -e '" + go + "' ]; do sleep 0.05; done\n");
  const struct {
    std::string name;
    bool launching;
    std::string held; // what one of the descriptors must name
  } cases[] = {{"in a round trip", false, "socket:"}, {"waiting for its launcher", true, "launch.lock"}};
  const Umask permissive(0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> asked{false}, answer{false};
    const auto app = [&] {
      return std::make_unique<ScriptedPeer>(socketPath, [&](int, FileDescriptor& s) {
        (void)readFrame(s.get());
        asked = true;
        asked.notify_all();
        answer.wait(false);
        writeAll(s.get(), frame("pong"));
      });
    };
    std::unique_ptr<ScriptedPeer> peer;
    if (!c.launching) peer = app();
    HostProcess host(environment);
    ASSERT_TRUE(writeAll(host.input(), frame(R"({"v":5,"id":"w","type":"ping"})")));
    if (c.launching)
      ASSERT_TRUE(waitForFile(dir / "launching"));
    else
      asked.wait(false);

    const auto held = descriptorsBeyondStreams(host.pid());
    bool found = false;
    for (const auto& [fd, what] : held) {
      EXPECT_TRUE(what.second) << "descriptor " << fd << " (" << what.first << ") is inherited by what the host starts";
      found = found || what.first.find(c.held) != std::string::npos;
    }
    EXPECT_TRUE(found) << "the host holds no " << c.held;
    if (c.launching) {
      EXPECT_EQ(modeOf(supportDir), 0700u);
      EXPECT_EQ(modeOf(supportDir / "launch.lock"), 0600u);
      writeFile(go, "");
      peer = app();
    }
    answer = true;
    answer.notify_all();
    host.closeInput();
    const HostRun result = host.finish();
    expectQuietExit(result);
    EXPECT_EQ(result.out, frame("pong"));
  }
}

TEST_F(HostTest, StartsTheLauncherWithOnlyItsStandardStreams) {
  // The launcher lists what it holds, leaving out the script it runs from; the host itself
  // was left a descriptor without close-on-exec, as a careless parent might.
  // Names first: the listing's own descriptor is gone once it is done.
  writeLauncher(dir / "bin", shellListingOwnDescriptors() + " > '" + (dir / "held.tmp").native() + "'\nmv '" +
                                 (dir / "held.tmp").native() + "' '" + (dir / "held").native() + "'\n");
  writeFile(dir / "left-open", "");
  const FileDescriptor leftOpen(::open((dir / "left-open").c_str(), O_RDONLY | O_CLOEXEC));
  HostProcess host(environment, leftOpen.get());
  ASSERT_TRUE(writeAll(host.input(), frame(R"({"v":5,"id":"l","type":"app.show"})")));
  ASSERT_TRUE(waitForFile(dir / "held"));
  const ScriptedPeer app(socketPath, [](int, FileDescriptor& s) {
    (void)readFrame(s.get());
    writeAll(s.get(), frame("shown"));
  });
  host.closeInput();
  const HostRun result = host.finish();
  expectQuietExit(result);
  EXPECT_EQ(result.out, frame("shown"));
  // Its error output goes to an unnamed file of the host's, read back should it fail: a plain
  // file, and nothing else of the host's.
  EXPECT_EQ(readFile(dir / "held"), "0 /dev/null;1 /dev/null;2 file;\n");
}

TEST_F(HostTest, AnswersWhenTheLauncherHangs) {
  // Both side by side: a launcher that never ends, and one that ends while the host polls,
  // which the host reaps rather than leave it a zombie for as long as the host lives.
  const struct {
    std::string name;
    std::string tail; // after the launcher has written its pid
  } cases[] = {{"never ends", "exec sleep 600\n"}, {"ends while the host polls", "sleep 7\n"}};
  std::vector<pid_t> launchers(std::size(cases), -1);
  std::vector<JoiningThread> runs;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    runs.emplace_back([&, i] {
      const auto own = dir / ("case" + std::to_string(i));
      writeLauncher(own / "bin", "echo $$ > '" + (own / "pid.tmp").native() + "'\nmv '" + (own / "pid.tmp").native() +
                                     "' '" + (own / "pid").native() + "'\n" + cases[i].tail);
      auto env = environment;
      env["PATH"] = (own / "bin").native() + ":/usr/bin:/bin";
      env["KESTO_SUPPORT_DIR"] = (own / "support").native();
      HostProcess host(env);
      const auto started = Clock::now();
      ASSERT_TRUE(writeAll(host.input(), frame(R"({"v":5,"id":"h","type":"ping"})")));
      const auto reply = readFrameWithin(host.output(), 60s);
      const auto took = Clock::now() - started;
      ASSERT_TRUE(waitForFile(own / "pid"));
      launchers[i] = std::stoi(readFile(own / "pid"));
      SCOPED_TRACE(cases[i].name);
      ASSERT_TRUE(reply) << "no answer within 60 s";
      EXPECT_EQ(*reply, unreachableReply("h"));
      // Five seconds at most for the launcher, then five of polling; the upper bound only
      // catches a host that waits for the launcher to end.
      EXPECT_GE(took, 5s);
      EXPECT_LT(took, 30s);
      // The host is still running, waiting for its next message.
      EXPECT_NE(processState(launchers[i]), ProcessState::zombie) << "a zombie: launcher " << launchers[i];
      host.closeInput();
      expectQuietExit(host.finish());
      EXPECT_EQ(logMessagesIn(own / "support"), (std::vector<std::string>{launchLine, unreachableLine}));
    });
  }
  runs.clear();
  for (const pid_t pid : launchers)
    if (pid > 0) ::kill(pid, SIGKILL);
}

TEST_F(HostTest, KeepsTheLogWithinItsSizeWhenItCannotRotate) {
  // Rotation waits for nobody: a lock on the log held elsewhere skips the turn. A turn that
  // cannot move the log aside drops the line rather than grow the log.
  const auto logFile = supportDir / "logs/host.log";
  const struct {
    std::string name;
    std::function<FileDescriptor()> hinder; // what it returns is held while the host runs
  } cases[] = {
      {"log locked by another process",
       [&] {
         FileDescriptor held(::open(logFile.c_str(), O_RDONLY | O_CLOEXEC));
         EXPECT_EQ(::flock(held.get(), LOCK_EX), 0);
         return held;
       }},
      {"host.log.1 cannot be made",
       [&] {
         std::filesystem::create_directories(supportDir / "logs/host.log.1/in-the-way");
         return FileDescriptor();
       }},
  };
  // Full: one more line of the host's would take it past 1 MiB.
  const std::string filler = "2025-01-01 00:00:00.000 " + unreachableLine + "\n";
  std::string full;
  while (full.size() + filler.size() <= (1u << 20))
    full += filler;
  environment["KESTO_NO_LAUNCH"] = "";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(supportDir);
    std::filesystem::create_directories(supportDir / "logs");
    writeFile(logFile, full);
    const FileDescriptor held = c.hinder();

    HostProcess host(environment);
    ASSERT_TRUE(writeAll(host.input(),
                         frame(R"({"v":5,"id":"1","type":"ping"})") + frame(R"({"v":5,"id":"2","type":"ping"})")));
    host.closeInput();
    const HostRun result = host.finish(20s);
    expectQuietExit(result);
    EXPECT_EQ(result.out, frame(unreachableReply("1")) + frame(unreachableReply("2")));
    EXPECT_TRUE(readFile(logFile) == full) << "the log grew to " << std::filesystem::file_size(logFile) << " bytes";
  }
}

TEST_F(HostTest, EndsTheLaunchAtOnceWhenTheLauncherFails) {
  // Each but the first stand-in records that it ran. A launcher that reports success is
  // polled after as before (LaunchesOnceAndGivesUpAfterPolling).
  const std::string record = "echo ran >> '" + launches.native() + "'\n";
  environment["PATH"] = (dir / "bin").native(); // no system launcher to fall back on
  const struct {
    std::string name;
    std::optional<std::string> launcher; // the stand-in's script; none: there is no launcher
    bool executable;
    std::string logged;
  } cases[] = {
      {"launcher missing", std::nullopt, true,
       "launcher could not be started: " + launcherProgram + ": No such file or directory"},
      {"launcher not executable", "exit 0\n", false,
       "launcher could not be started: " + launcherProgram + ": Permission denied"},
      {"launcher fails", record + "exit 3\n", true, "launcher exited with status 3"},
      {"launcher killed", record + "kill -KILL $$\n", true, "launcher ended by signal 9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir / "bin");
    std::filesystem::remove_all(supportDir);
    std::filesystem::remove(launches);
    std::filesystem::create_directories(dir / "bin");
    if (c.launcher) {
      writeLauncher(dir / "bin", *c.launcher);
      if (!c.executable)
        std::filesystem::permissions(dir / "bin" / launcherProgram,
                                     std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    }
    const HostRun result = run(frame(R"({"v":5,"id":"f","type":"app.show"})"));
    expectQuietExit(result);
    EXPECT_EQ(result.out, frame(unreachableReply("f")));
    // Polling alone would take 5 s.
    EXPECT_LT(result.firstOutputAfter, 4s);
    EXPECT_EQ(logMessages(), (std::vector<std::string>{launchLine, c.logged, unreachableLine}));
    EXPECT_EQ(std::filesystem::exists(launches), c.launcher && c.executable);
  }
}

TEST_F(HostTest, LaunchesWithoutALockFileItCannotUse) {
  // Nothing to coordinate with: the host still launches, and answers as soon as the launcher
  // has failed. What was planted at the lock's path is left as it is.
  writeLauncher(dir / "bin", "echo ran >> '" + launches.native() + "'\nexit 1\n");
  const auto lockFile = supportDir / "launch.lock";
  const auto target = dir / "target";
  const struct {
    std::string name;
    std::function<void()> plant;
    std::function<bool()> leftAsItWas;
  } cases[] = {
      {"FIFO", [&] { ASSERT_EQ(::mkfifo(lockFile.c_str(), 0600), 0); },
       [&] { return std::filesystem::is_fifo(lockFile); }},
      {"symbolic link", [&] { std::filesystem::create_symlink(target, lockFile); },
       [&] { return std::filesystem::is_symlink(lockFile) && modeOf(target) == 0644; }},
      {"hard link", [&] { std::filesystem::create_hard_link(target, lockFile); },
       [&] { return modeOf(target) == 0644; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(supportDir);
    std::filesystem::remove(launches);
    std::filesystem::remove(target);
    writeFile(target, "");
    std::filesystem::permissions(target, std::filesystem::perms(0644));
    std::filesystem::create_directories(supportDir);
    c.plant();

    const HostRun result = run(frame(R"({"v":5,"id":"k","type":"ping"})"));
    expectQuietExit(result);
    EXPECT_EQ(result.out, frame(unreachableReply("k")));
    EXPECT_LT(result.firstOutputAfter, 4s);
    EXPECT_EQ(readFile(launches), "ran\n");
    EXPECT_EQ(logMessages(), (std::vector<std::string>{"launch.lock unusable, launching without it", launchLine,
                                                       "launcher exited with status 1", unreachableLine}));
    EXPECT_TRUE(c.leftAsItWas());
  }
}

TEST_F(HostTest, RefusesAnOversizeMessageBeforeConnectingOrLaunching) {
  std::string tooLarge = R"({"v":5,"id":"big","type":"ping","pad":")";
  tooLarge += std::string(1048577 - tooLarge.size() - 2, 'p') + "\"}";
  ASSERT_EQ(tooLarge.size(), 1048577u);
  const auto connects = dir / "connects";
#if defined(KESTO_CONNECT_COUNTER_PATH)
  if (!underSanitizer()) {
    environment["LD_PRELOAD"] = KESTO_CONNECT_COUNTER_PATH;
    environment["KESTO_TEST_CONNECT_LOG"] = connects.native();
  }
#endif
  // The application is down and launching allowed: only the size may keep the host from both.
  const HostRun result = run(frame(tooLarge));
  expectQuietExit(result);
  EXPECT_EQ(result.out, frame(unreachableReply("big")));
  EXPECT_LT(result.firstOutputAfter, 4s);
  EXPECT_EQ(logMessages(), std::vector<std::string>{"relay error: messageTooLarge(1048577)"});
  EXPECT_FALSE(std::filesystem::exists(launches)) << "launched for a message it cannot send";
  EXPECT_FALSE(std::filesystem::exists(connects)) << readFile(connects);
}

TEST_F(HostTest, UsesItsFoldersOnlyWhenNoOneElseCanChangeThem) {
  // The support folder and its "logs" are checked from the root as the socket's folder is: a
  // folder that someone else owns or may write to, or a link of theirs on the way, could lead
  // the log, its rotation and the launch lock into a folder of the user's choosing. Nothing is
  // then written, and the host still answers. The launcher fails, so the lock is looked for.
  const bool root = ::geteuid() == 0;
  constexpr uid_t nobody = 65534;
  const auto ours = dir / "ours"; // where a planted link leads
  const auto perms = [](const std::filesystem::path& path, unsigned mode) {
    std::filesystem::permissions(path, std::filesystem::perms(mode));
  };
  const auto own = [](const std::filesystem::path& path, uid_t user) {
    ASSERT_EQ(::lchown(path.c_str(), user, static_cast<gid_t>(-1)), 0) << path;
  };
  const struct {
    std::string name;
    bool needsRoot;
    std::filesystem::path support; // KESTO_SUPPORT_DIR
    std::function<void()> plant;
    std::vector<std::filesystem::path> untouched; // folders that must get no file of the host's
  } cases[] = {
      {"support folder open to others, its logs a link to ours",
       false,
       supportDir,
       [&] {
         std::filesystem::create_directories(supportDir);
         perms(supportDir, 0777);
         std::filesystem::create_directory_symlink(ours, supportDir / "logs");
       },
       {ours, supportDir}},
      {"support folder of another user, its logs their link to ours",
       true,
       supportDir,
       [&] {
         std::filesystem::create_directories(supportDir);
         std::filesystem::create_directory_symlink(ours, supportDir / "logs");
         own(supportDir / "logs", nobody);
         own(supportDir, nobody);
       },
       {ours, supportDir}},
      {"folder above open to others",
       false,
       dir / "open/support",
       [&] {
         std::filesystem::create_directories(dir / "open/support/logs");
         perms(dir / "open", 0777);
       },
       {dir / "open/support", dir / "open/support/logs"}},
      {"logs folder writable by its group",
       false,
       supportDir,
       [&] {
         std::filesystem::create_directories(supportDir / "logs");
         perms(supportDir / "logs", 0770);
       },
       {supportDir / "logs"}},
      {"link of another user on the way",
       true,
       dir / "theirs",
       [&] {
         std::filesystem::create_directory_symlink(ours, dir / "theirs");
         own(dir / "theirs", nobody);
       },
       {ours}},
  };
  writeLauncher(dir / "bin", "exit 1\n");
#if defined(__APPLE__)
  environment["KESTO_NO_LAUNCH"] = ""; // the stand-in launcher is gtk-launch on PATH; macOS runs /usr/bin/open
  const std::vector<std::string> logged = {unreachableLine};
#else
  const std::vector<std::string> logged = {launchLine, "launcher exited with status 1", unreachableLine};
#endif
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needsRoot && !root) continue; // another user's files need root to make
    for (const auto& made : {supportDir, ours, dir / "open", dir / "theirs"})
      std::filesystem::remove_all(made);
    std::filesystem::create_directories(ours);
    c.plant();
    auto env = environment;
    env["KESTO_SUPPORT_DIR"] = c.support.native();
    const HostRun result = runWith(env, frame(R"({"v":5,"id":"u","type":"ping"})"));
    expectQuietExit(result);
    EXPECT_EQ(result.out, frame(unreachableReply("u")));
    for (const auto& folder : c.untouched)
      for (const char* name : {"host.log", "launch.lock"})
        EXPECT_FALSE(std::filesystem::exists(folder / name)) << (folder / name);
  }

  // A link of the user's own on the way is followed, and the files go where it leads.
  std::filesystem::create_directories(dir / "real");
  std::filesystem::create_directory_symlink(dir / "real", dir / "mine");
  const HostRun result =
      runWith(withSupportFolder((dir / "mine").native(), std::nullopt), frame(R"({"v":5,"id":"m","type":"ping"})"));
  expectQuietExit(result);
  EXPECT_EQ(logMessagesIn(dir / "real"), logged);
#if !defined(__APPLE__)
  EXPECT_EQ(modeOf(dir / "real/launch.lock"), 0600u);
#endif
}

TEST_F(HostTest, WritesNothingThroughANameTakenAwayOnceOpened) {
  // A second name for another file of the user's is at the log's path when the host opens it,
  // and is taken away before the host looks at what it opened: the file then has one name
  // again, so only the path, which no longer names it, tells that it is not the log. The name
  // goes from inside the host (a preloaded open()), between the open and the checks.
#if !defined(KESTO_CONNECT_COUNTER_PATH)
  GTEST_SKIP() << "needs a library preloaded into a dynamically linked host (Linux)";
#else
  if (underSanitizer()) GTEST_SKIP() << "sanitizer runtimes rule out preloading";
  const auto target = dir / "target";
  const auto log = supportDir / "logs" / "host.log";
  const std::string content = "the user's own file\n";
  writeFile(target, content);
  std::filesystem::permissions(target, std::filesystem::perms(0644));
  std::filesystem::create_directories(log.parent_path());
  ASSERT_EQ(::link(target.c_str(), log.c_str()), 0);
  environment["KESTO_NO_LAUNCH"] = "";
  environment["LD_PRELOAD"] = KESTO_CONNECT_COUNTER_PATH;
  environment["KESTO_TEST_UNLINK_AFTER_OPEN"] = log.native();

  const HostRun result = run(frame(R"({"v":5,"id":"h","type":"ping"})"));
  expectQuietExit(result);
  EXPECT_EQ(result.out, frame(unreachableReply("h")));
  EXPECT_EQ(readFile(target), content);
  EXPECT_EQ(modeOf(target), 0644u);
#endif
}

TEST_F(HostTest, WaitsForABusyApplicationAndLaunchesOnlyADeadOne) {
  KESTO_LINUX_ONLY("the stand-in launcher is gtk-launch on PATH (macOS runs /usr/bin/open)");
  // A refusal staged as macOS gives it when a listener's queue is full: a socket file nobody
  // listens on, while the lock beside it, which a server holds for as long as it listens, is
  // held here. Then either a listener is put in the socket's place, or the lock let go (the
  // application has died), or neither. A lock nobody holds means dead from the start.
  writeLauncher(dir / "bin", "echo ran >> '" + launches.native() + "'\nexit 1\n");
  enum class Then { listener, lockLetGo, nothing, deadFromTheStart };
  const struct {
    std::string name;
    Then then;
    bool launched;
    std::vector<std::string> logged;
  } cases[] = {
      {"a listener comes", Then::listener, false, {}},
      {"the lock is let go", Then::lockLetGo, true, {launchLine, "launcher exited with status 1", unreachableLine}},
      {"busy throughout", Then::nothing, false, {"app busy, not accepting connections", unreachableLine}},
      {"lock free from the start",
       Then::deadFromTheStart,
       true,
       {launchLine, "launcher exited with status 1", unreachableLine}},
  };
  const auto lockFile = socketPath.native() + ".lock";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(supportDir);
    std::filesystem::remove(launches);
    std::filesystem::remove(socketPath);
    (void)bindSocket(socketPath, false); // closed at once: the file stays, and refuses
    FileDescriptor lock(::open(lockFile.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(lock);
    if (c.then != Then::deadFromTheStart) {
      ASSERT_EQ(::flock(lock.get(), LOCK_EX | LOCK_NB), 0);
    }

    std::string received;
    std::unique_ptr<ScriptedPeer> app;
    HostProcess host(environment);
    const auto started = Clock::now();
    ASSERT_TRUE(writeAll(host.input(), frame(R"({"v":5,"id":"b","type":"ping"})")));
    std::this_thread::sleep_for(1s);
    if (c.then == Then::listener) {
      app = std::make_unique<ScriptedPeer>(dir / "next.sock", [&](int, FileDescriptor& s) {
        received = readFrame(s.get()).value_or("(none)");
        writeAll(s.get(), frame("pong"));
      });
      ASSERT_EQ(::rename((dir / "next.sock").c_str(), socketPath.c_str()), 0);
    } else if (c.then == Then::lockLetGo) {
      lock.close();
    }
    const auto reply = readFrameWithin(host.output(), 60s);
    const auto took = Clock::now() - started;
    host.closeInput();
    const HostRun result = host.finish();
    expectQuietExit(result);
    if (app && reply == "pong") app->waitFinished(1); // its script has run to the end

    ASSERT_TRUE(reply) << "no answer within 60 s";
    if (c.then == Then::listener) {
      EXPECT_EQ(*reply, "pong");
      EXPECT_EQ(received, R"({"v":5,"id":"b","type":"ping"})");
      EXPECT_GE(took, 1s);
    } else {
      EXPECT_EQ(*reply, unreachableReply("b"));
    }
    if (c.then == Then::nothing) {
      EXPECT_GE(took, 5s) << "busy for as long as a launch is polled";
    }
    if (c.then == Then::deadFromTheStart) {
      EXPECT_LT(took, 1s + 4s);
    }
    EXPECT_LT(took, 30s);
    EXPECT_EQ(std::filesystem::exists(launches), c.launched);
    if (c.logged.empty())
      EXPECT_FALSE(std::filesystem::exists(supportDir / "logs/host.log")) << readFile(supportDir / "logs/host.log");
    else
      EXPECT_EQ(logMessages(), c.logged);
  }
}

TEST_F(HostTest, TakesALastLookWhenTheLauncherFails) {
  KESTO_LINUX_ONLY("the stand-in launcher is gtk-launch on PATH (macOS runs /usr/bin/open)");
  // The launcher brings the application up (here: has the test do it) and then fails all the
  // same; the host connects once more before it gives up, and relays.
  const auto up = dir / "up";
  writeLauncher(dir / "bin", "touch '" + launches.native() + "'\nwhile [ ! -e '" + up.native() +
                                 "' ]; do sleep 0.05; done\necho 'gtk-launch: failed, but started it' >&2\nexit 2\n");
  std::string received;
  HostProcess host(environment);
  ASSERT_TRUE(writeAll(host.input(), frame(R"({"v":5,"id":"z","type":"app.show"})")));
  ASSERT_TRUE(waitForFile(launches));
  const ScriptedPeer app(socketPath, [&](int, FileDescriptor& s) {
    received = readFrame(s.get()).value_or("(none)");
    writeAll(s.get(), frame("shown"));
  });
  writeFile(up, "");
  const auto reply = readFrameWithin(host.output(), 60s);
  host.closeInput();
  const HostRun result = host.finish();
  expectQuietExit(result);
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, "shown");
  if (*reply == "shown") app.waitFinished(1);
  EXPECT_EQ(received, R"({"v":5,"id":"z","type":"app.show"})");
  EXPECT_EQ(logMessages(), (std::vector<std::string>{launchLine, "launcher exited with status 2",
                                                     "launcher error output: gtk-launch: failed, but started it"}));
}

TEST_F(HostTest, LogsTheFirstLineOfAFailedLaunchersErrorOutput) {
  KESTO_LINUX_ONLY("the stand-in launcher is gtk-launch on PATH (macOS runs /usr/bin/open)");
  const std::string longLine(300, 'w');
  const struct {
    std::string name;
    std::string script;              // after "#!/bin/sh"
    std::vector<std::string> logged; // between the launch line and the unreachable line
  } cases[] = {
      {"one line",
       "echo 'gtk-launch: cannot open display: :0' >&2\nexit 1\n",
       {"launcher exited with status 1", "launcher error output: gtk-launch: cannot open display: :0"}},
      {"several lines, the first without its end",
       "printf 'first\\r\\nsecond\\nthird' >&2\nexit 4\n",
       {"launcher exited with status 4", "launcher error output: first"}},
      {"control characters and bytes not UTF-8",
       "printf '\\033[31mred\\tgr\\303\\274n \\302\\233 \\377 \\303 end' >&2\nexit 1\n",
       {"launcher exited with status 1",
        "launcher error output: \\x1B[31mred\\x09gr\xC3\xBCn \\xC2\\x9B \\xFF \\xC3 end"}},
      {"a line too long",
       "printf '" + longLine + "\\n' >&2\nexit 1\n",
       {"launcher exited with status 1", "launcher error output: " + std::string(200, 'w') + "..."}},
      {"killed after writing",
       "echo 'about to go' >&2\nkill -KILL $$\n",
       {"launcher ended by signal 9", "launcher error output: about to go"}},
      {"nothing written", "exit 1\n", {"launcher exited with status 1"}},
      {"succeeds, writing", "echo 'a warning only' >&2\nexit 0\n", {}}, // then polled in vain
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(supportDir);
    writeLauncher(dir / "bin", c.script);
    const HostRun result = run(frame(R"({"v":5,"id":"e","type":"app.show"})"));
    expectQuietExit(result);
    EXPECT_EQ(result.out, frame(unreachableReply("e")));
    std::vector<std::string> expected{launchLine};
    expected.insert(expected.end(), c.logged.begin(), c.logged.end());
    expected.push_back(unreachableLine);
    EXPECT_EQ(logMessages(), expected);
    // The launcher's output is not kept in the support folder.
    for (const auto& entry : std::filesystem::directory_iterator(supportDir))
      EXPECT_TRUE(entry.path().filename() == "logs" || entry.path().filename() == "launch.lock") << entry.path();
  }
}

} // namespace
