// One application however many hosts launch it: hosts that find it down at the same moment
// start it once between them, and every message is answered by that one application.

#include "support/HostFleet.hpp"

#include <kesto/ipc.hpp>

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace kesto::ipc;
using namespace kesto::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

/// The numbers in `text`, one a line.
std::vector<pid_t> pidsIn(const std::string& text) {
  std::vector<pid_t> pids;
  std::istringstream lines(text);
  for (pid_t pid; lines >> pid;)
    pids.push_back(pid);
  return pids;
}

/// Whether `pid` is a process that has not ended (a zombie has).
bool running(pid_t pid) { return processState(pid) == ProcessState::running; }

TEST(LaunchTest, HostsThatFindTheApplicationDownLaunchItOnce) {
  // Under a umask that leaves the lock file's creator alone able to read it, the lock file is
  // still the user's to open, whichever host made it.
  const struct {
    std::size_t hostCount;
    mode_t umask;
  } cases[] = {{5, 022}, {50, 022}, {20, 0277}};
  for (const auto& [hostCount, creationMask] : cases) {
    SCOPED_TRACE(std::to_string(hostCount) + " hosts, umask 0" + std::to_string(creationMask / 64) +
                 std::to_string(creationMask / 8 % 8) + std::to_string(creationMask % 8));
    TempDir dir;
    const fs::path socket = dir / "app.sock";
    // A stand-in for the system's launcher: records the launch and starts the reference
    // application a second later, in the background, as a real launcher leaves it running.
    writeStandInLauncher(dir / "bin", "echo $$ >> '" + (dir / "launches").native() +
                                          "'\nsleep 1\n'" KESTO_DEMO_APP_PATH "' 2>> '" + (dir / "app.log").native() +
                                          "' &\necho $! >> '" + (dir / "apps").native() + "'\n");

    const auto deadline = HostFleet::Clock::now() + 120s;
    {
      std::optional<Umask> mask(std::in_place, creationMask); // the hosts' only: they inherit it at their start
      HostFleet hosts(hostCount,
                      {{"KESTO_SOCKET", socket.string()},
                       {"KESTO_SUPPORT_DIR", (dir / "support").string()},
                       {"KESTO_NO_LAUNCH", std::nullopt},
                       {"PATH", (dir / "bin").string() + ":/usr/bin:/bin"}},
                      dir / "hosts.err");
      mask.reset();
      for (std::size_t i = 0; i < hostCount; ++i)
        hosts.send(i, frame(R"({"v":5,"id":"m)" + std::to_string(i) + R"(","type":"ping"})"));
      const auto replies = hosts.collectEach(1, deadline);
      hosts.closeInputs();
      const auto endings = hosts.finish(deadline);
      for (std::size_t i = 0; i < hostCount; ++i) {
        ASSERT_EQ(replies[i].size(), 1u) << "host " << i << " did not answer";
        const auto head = fromJSON<EnvelopeHead>(replies[i][0]);
        EXPECT_EQ(head.id, "m" + std::to_string(i));
        EXPECT_EQ(head.type, "pong") << "host " << i;
        EXPECT_TRUE(WIFEXITED(endings[i].status) && WEXITSTATUS(endings[i].status) == 0) << endings[i].status;
      }
    }
    const auto apps = pidsIn(readFile(dir / "apps"));
    for (const pid_t app : apps)
      ::kill(app, SIGTERM);
    EXPECT_EQ(pidsIn(readFile(dir / "launches")).size(), 1u);
    EXPECT_EQ(apps.size(), 1u);
    EXPECT_EQ(readFile(dir / "hosts.err"), "");
    const std::string log = readFile(dir / "support/logs/host.log");
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
    EXPECT_NE(log.find(" app not reachable, launching com.pellatin.kesto\n"), std::string::npos) << log;
    struct stat lock {};
    ASSERT_EQ(::lstat((dir / "support/launch.lock").c_str(), &lock), 0);
    EXPECT_EQ(lock.st_mode & 07777, 0600u);
    // The application, not ours to reap, is given a moment to go before its folder does.
    const auto gone = HostFleet::Clock::now() + 20s;
    for (const pid_t app : apps)
      while (running(app) && HostFleet::Clock::now() < gone)
        std::this_thread::sleep_for(20ms);
  }
}

TEST(LaunchTest, HostsWaitingForALaunchThatFailsAnswerWhenItEnds) {
  // The launcher fails after a second. The host that ran it answers at once, and so do the
  // hosts that waited for it, as soon as it lets go of the lock: none waits out a poll (5 s),
  // and none launches again.
  constexpr std::size_t hostCount = 5;
  TempDir dir;
  writeStandInLauncher(dir / "bin", "echo $$ >> '" + (dir / "launches").native() + "'\nsleep 1\nexit 1\n");

  HostFleet hosts(hostCount,
                  {{"KESTO_SOCKET", (dir / "app.sock").string()},
                   {"KESTO_SUPPORT_DIR", (dir / "support").string()},
                   {"KESTO_NO_LAUNCH", std::nullopt},
                   {"PATH", (dir / "bin").string() + ":/usr/bin:/bin"}},
                  dir / "hosts.err");
  const auto started = HostFleet::Clock::now();
  for (std::size_t i = 0; i < hostCount; ++i)
    hosts.send(i, frame(R"({"v":5,"id":"f)" + std::to_string(i) + R"(","type":"ping"})"));
  const auto replies = hosts.collectEach(1, started + 60s);
  const auto took = HostFleet::Clock::now() - started;
  hosts.closeInputs();
  const auto endings = hosts.finish(started + 60s);

  for (std::size_t i = 0; i < hostCount; ++i) {
    ASSERT_EQ(replies[i].size(), 1u) << "host " << i << " did not answer";
    const auto head = fromJSON<EnvelopeHead>(replies[i][0]);
    EXPECT_EQ(head.id, "f" + std::to_string(i));
    EXPECT_EQ(head.type, "app.unreachable");
    EXPECT_TRUE(WIFEXITED(endings[i].status) && WEXITSTATUS(endings[i].status) == 0) << endings[i].status;
  }
  EXPECT_LT(took, 5s); // polling alone would take 6 s
  EXPECT_EQ(pidsIn(readFile(dir / "launches")).size(), 1u);
  EXPECT_EQ(readFile(dir / "hosts.err"), "");
  const std::string log = readFile(dir / "support/logs/host.log");
  const auto count = [&log](const std::string& message) {
    std::size_t found = 0;
    for (auto at = log.find(" " + message + "\n"); at != std::string::npos; at = log.find(" " + message + "\n", at + 1))
      ++found;
    return found;
  };
  EXPECT_EQ(count("app not reachable, launching com.pellatin.kesto"), 1u) << log;
  EXPECT_EQ(count("launcher exited with status 1"), 1u) << log;
  EXPECT_EQ(count("unreachable \xE2\x80\x94 replying app.unreachable"), hostCount) << log;
}

} // namespace
