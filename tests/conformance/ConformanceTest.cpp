// kesto-conformance against real applications: the reference application passes every check,
// and each deliberately faulty application fails exactly the check that its fault breaks, with
// a line that says what was sent, what came back and what the protocol wants.

#include "support/ChildProcess.hpp"
#include "support/ScriptedPeer.hpp"

#include <kesto/ipc.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <sstream>
#include <thread>

namespace {

using namespace kesto::test;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

const std::vector<std::string> allChecks = {"catalogue", "order",       "many-connections", "limits",
                                            "bad-input", "peer-faults", "privacy",          "latency"};

/// Starts an application and waits until its socket takes connections.
class Application {
public:
  Application(const std::vector<std::string>& argv, const fs::path& socket, const EnvironmentChanges& environment,
              const fs::path& log)
      : process_((raiseLimit(), argv), environment, log) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!connectTo(socket)) {
      if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("no socket at " + socket.string());
      std::this_thread::sleep_for(20ms);
    }
  }
  [[nodiscard]] pid_t pid() const { return process_.pid(); }

private:
  // The checker opens a thousand connections at once; the application inherits our limit.
  static void raiseLimit() {
    if (!kesto::test::raiseDescriptorLimit(2048))
      ADD_FAILURE() << "open descriptors are limited below 2048: raise the limit (ulimit -n 4096)";
  }

  static bool connectTo(const fs::path& socket) {
    const kesto::ipc::FileDescriptor fd = kesto::test::unixStreamSocket();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, socket.c_str(), socket.native().size() + 1);
    return ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  }

  BackgroundProcess process_;
};

struct Report {
  int exitCode;
  std::string out;
  std::string err;
  std::map<std::string, std::string> lines; // check name -> its whole line
  std::set<std::string> failed;
};

Report check(const fs::path& socket, std::vector<std::string> arguments = {}) {
  std::vector<std::string> argv = {KESTO_CONFORMANCE_PATH, "--socket", socket.string()};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  const auto run = runToEnd(argv, {});
  Report report{run.exitCode(), run.out, run.err, {}, {}};
  std::istringstream lines(run.out);
  for (std::string line; std::getline(lines, line);) {
    const auto name = line.substr(5, line.find(':') == std::string::npos ? std::string::npos : line.find(':') - 5);
    if (line.starts_with("PASS ") || line.starts_with("SKIP ") || line.starts_with("FAIL ")) report.lines[name] = line;
    if (line.starts_with("FAIL ")) report.failed.insert(name);
  }
  return report;
}

TEST(ConformanceTest, ReferenceApplicationPassesEveryCheck) {
  TempDir dir;
  const fs::path socket = dir / "app/kesto.sock";
  const Application app({KESTO_DEMO_APP_PATH}, socket, {{"KESTO_SOCKET", socket.string()}}, dir / "app.log");
  Report report = check(socket, {"--pid", std::to_string(app.pid())});
  EXPECT_EQ(report.exitCode, 0) << report.out << report.err;
  EXPECT_THAT(report.out, ::testing::EndsWith("\n8 passed, 0 failed\n"));
  for (const auto& name : allChecks)
    EXPECT_THAT(report.lines[name], ::testing::StartsWith("PASS " + name)) << report.out;
  // The descriptors were counted, and as root the other user's connection was tried.
  EXPECT_THAT(report.lines["peer-faults"], HasSubstr("open descriptors: "));
  if (::geteuid() == 0) {
    EXPECT_THAT(report.lines["privacy"], HasSubstr("from another user (as nobody) was closed without a reply"));
  }
  EXPECT_THAT(report.lines["latency"], ::testing::MatchesRegex(".*p50 [0-9.]+ ms, p99 [0-9.]+ ms.*"));
}

struct FaultCase {
  const char* fault;
  std::set<std::string> failingChecks;
  const char* says; // part of each failure line
  /// The fault ends the application, so every check runs on an application of its own.
  bool ends = false;
  bool skipsLatency = false;
};

void PrintTo(const FaultCase& c, std::ostream* out) { *out << c.fault; }

class FaultyApplicationTest : public ::testing::TestWithParam<FaultCase> {};

TEST_P(FaultyApplicationTest, FailsExactlyTheCheckItsFaultBreaks) {
  const FaultCase& c = GetParam();
  TempDir dir;
  const fs::path socket = dir / "app.sock";
  const auto start = [&] {
    return Application({KESTO_FAULTY_APP_PATH, c.fault, socket.string()}, socket, {}, dir / "app.log");
  };
  std::set<std::string> failed;
  std::map<std::string, std::string> lines;
  const auto collect = [&](const Report& report) {
    EXPECT_EQ(report.exitCode, report.failed.empty() ? 0 : 1) << report.out << report.err;
    failed.insert(report.failed.begin(), report.failed.end());
    lines.insert(report.lines.begin(), report.lines.end());
  };
  if (c.ends) {
    for (const auto& name : allChecks) {
      const Application app = start();
      const Report report = check(socket, {"--only", name, "--pid", std::to_string(app.pid())});
      EXPECT_EQ(report.lines.size(), 1u) << report.out;
      collect(report);
    }
  } else {
    const Application app = start();
    collect(check(socket, {"--pid", std::to_string(app.pid())}));
  }
  EXPECT_EQ(failed, c.failingChecks);
  EXPECT_EQ(lines.size(), allChecks.size());
  for (const auto& name : c.failingChecks) {
    const std::string line = lines[name];
    EXPECT_THAT(line, HasSubstr("sent ")) << line;
    EXPECT_THAT(line, HasSubstr("; got ")) << line;
    EXPECT_THAT(line, HasSubstr(c.says)) << line;
  }
  // Latency is reported, never failed: measured where replies come, skipped where none do.
  EXPECT_THAT(lines["latency"], ::testing::StartsWith(c.skipsLatency ? "SKIP latency" : "PASS latency"));
}

INSTANTIATE_TEST_SUITE_P(
    Faults, FaultyApplicationTest,
    ::testing::Values(
        FaultCase{
            "wrong-id", {"catalogue"}, "; wants the reply to carry the request's id \"catalogue-media.resolve-1\""},
        FaultCase{
            "wrong-type",
            {"catalogue"},
            R"(\"type\":\"app.shown\"}"; wants a "media.qualities" reply, the catalogue's answer to "media.resolve")"},
        FaultCase{"reversed-replies", {"order"}, "; wants the replies in the order of the requests"},
        FaultCase{"close-after-reply",
                  {"order", "many-connections"},
                  "; wants every request on a connection answered: an application serves any number of frames on one "
                  "connection"},
        FaultCase{
            "exit-on-bad-json", {"bad-input"}, "; wants the application to go on serving its other connections", true},
        FaultCase{"oversized-reply",
                  {"limits"},
                  "; wants a reply of at most 1048576 bytes (the host drops a larger one, and the extension never "
                  "hears back)"},
        FaultCase{"keeps-connections", {"peer-faults"}, "; wants no descriptor kept for a connection that has ended"},
        FaultCase{"big-endian",
                  {"catalogue", "order", "many-connections", "limits", "bad-input", "peer-faults"},
                  " bytes (read in the other byte order, the prefix would announce ",
                  false,
                  true}),
    [](const auto& info) {
      std::string name;
      for (const char ch : std::string(info.param.fault))
        if (ch != '-') name.push_back(ch);
      return name;
    });

TEST(ConformanceTest, AnApplicationServingPartOfTheCatalogueIsJudgedOnWhatItServes) {
  // This application serves "ping", "app.show" and "download.new", and answers every other
  // request with "app.shown". Left out, those are judged only for their answer and its id, and
  // the check says which it left out.
  TempDir dir;
  const fs::path socket = dir / "app.sock";
  struct Case {
    const char* fault;
    std::vector<std::string> serves;
    std::string line;
  };
  const std::vector<Case> cases{
      {"wrong-type",
       {"--serves", "ping,app.show", "--serves", "download.new"},
       "PASS catalogue: left out (--serves), only their answer and its id judged: media.resolve, media.download, "
       "media.found, probe.prefetch"},
      {"wrong-type",
       {"--serves", "ping,app.show,download.new,media.found"},
       R"(; wants a "media.accepted" reply, the catalogue's answer to "media.found")"},
      {"wrong-id",
       {"--serves", "ping,app.show,download.new"},
       "; wants the reply to carry the request's id \"catalogue-media.resolve-1\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault + (" " + c.serves.back()));
    const Application app({KESTO_FAULTY_APP_PATH, c.fault, socket.string()}, socket, {}, dir / "app.log");
    std::vector<std::string> arguments{"--only", "catalogue"};
    arguments.insert(arguments.end(), c.serves.begin(), c.serves.end());
    Report report = check(socket, arguments);
    const bool passes = c.line.starts_with("PASS");
    EXPECT_EQ(report.exitCode, passes ? 0 : 1);
    if (passes) {
      EXPECT_THAT(report.lines["catalogue"], ::testing::StartsWith(c.line)) << report.out;
    } else {
      EXPECT_THAT(report.lines["catalogue"],
                  ::testing::AllOf(::testing::StartsWith("FAIL catalogue: "), HasSubstr(c.line)))
          << report.out;
    }
  }
}

TEST(ConformanceTest, CommandLine) {
  TempDir dir;
  const struct {
    std::vector<std::string> arguments;
    int exitCode;
    std::string says; // on standard output, or on standard error for status 2
  } cases[] = {
      {{"--list"}, 0, "bad-input         bodies that are no valid request"},
      {{"--only", "nothing"}, 2, "no check named \"nothing\""},
      {{"--pid", "x"}, 2, "--pid needs a process id"},
      {{"--serves", "app.show"}, 2, "--serves must include ping: the other checks send it"},
      {{"--serves", "ping,pong"},
       2,
       "--serves: \"pong\" is not a request type (one of ping, app.show, download.new, media.resolve, media.download, "
       "media.found, probe.prefetch)"},
      {{"--socket"}, 2, "--socket needs a value"},
      {{"--socket=" + (dir / "none.sock").string()},
       2,
       "cannot connect to " + (dir / "none.sock").string() + ": No such file or directory"},
      {{"--socket", (dir / "none.sock").string()},
       2,
       "cannot connect to " + (dir / "none.sock").string() + ": No such file or directory"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {KESTO_CONFORMANCE_PATH};
    argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
    const auto run = runToEnd(argv, {{"KESTO_SOCKET", (dir / "default.sock").string()}});
    SCOPED_TRACE(argv.back());
    EXPECT_EQ(run.exitCode(), c.exitCode);
    EXPECT_THAT(c.exitCode == 2 ? run.err : run.out, HasSubstr(c.says));
  }
  // The default socket is the library's: KESTO_SOCKET moves it.
  const auto run = runToEnd({KESTO_CONFORMANCE_PATH}, {{"KESTO_SOCKET", (dir / "default.sock").string()}});
  EXPECT_EQ(run.exitCode(), 2);
  EXPECT_THAT(run.err, HasSubstr((dir / "default.sock").string()));
}

} // namespace
