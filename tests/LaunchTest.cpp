// One application however many hosts launch it: hosts that find it down at the same moment
// start it once between them, and every message is answered by that one application.

#include "support/HostFleet.hpp"

#include <kesto/ipc.hpp>

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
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
bool running(pid_t pid) {
  const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  const auto state = stat.rfind(") ");
  return state != std::string::npos && stat[state + 2] != 'Z';
}

TEST(LaunchTest, HostsThatFindTheApplicationDownLaunchItOnce) {
  for (const std::size_t hostCount : {5u, 50u}) {
    SCOPED_TRACE(std::to_string(hostCount) + " hosts");
    TempDir dir;
    const fs::path socket = dir / "app.sock";
    // A stand-in for the system's launcher: records the launch and starts the reference
    // application a second later, in the background, as a real launcher leaves it running.
    fs::create_directories(dir / "bin");
    writeFile(dir / "bin/gtk-launch", "#!/bin/sh\necho $$ >> '" + (dir / "launches").native() +
                                          "'\nsleep 1\n'" KESTO_DEMO_APP_PATH "' 2>> '" + (dir / "app.log").native() +
                                          "' &\necho $! >> '" + (dir / "apps").native() + "'\n");
    fs::permissions(dir / "bin/gtk-launch", fs::perms::owner_all);

    const auto deadline = HostFleet::Clock::now() + 120s;
    {
      HostFleet hosts(hostCount,
                      {{"KESTO_SOCKET", socket.string()},
                       {"KESTO_SUPPORT_DIR", (dir / "support").string()},
                       {"KESTO_NO_LAUNCH", std::nullopt},
                       {"PATH", (dir / "bin").string() + ":/usr/bin:/bin"}},
                      dir / "hosts.err");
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
    // The application, not ours to reap, is given a moment to go before its folder does.
    const auto gone = HostFleet::Clock::now() + 20s;
    for (const pid_t app : apps)
      while (running(app) && HostFleet::Clock::now() < gone)
        std::this_thread::sleep_for(20ms);
  }
}

} // namespace
