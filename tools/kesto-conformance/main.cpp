// kesto-conformance: checks that an application speaks the protocol on its socket, whatever it
// is written in, and prints one line per check and a summary.

#include "Checks.hpp"
#include "CommandLine.hpp"
#include "Requests.hpp"
#include "TimedConnection.hpp"

#include <kesto/ipc/IPCEndpoint.hpp>

#include <algorithm>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace kesto::conformance;
namespace fs = std::filesystem;

using kesto::tools::exitUsage;
using kesto::tools::UsageError;

constexpr const char* usageText =
    R"(Usage: kesto-conformance [--socket PATH] [--only NAME] [--pid PID] [--serves TYPE]...
   or: kesto-conformance --list | --help | --version

Connects to an application's socket and checks that it speaks the protocol: every request of
the catalogue answered once with its id, replies in order, many connections, size limits, bad
input, faults of the peer, the socket's privacy, and the latency of a ping. Prints one line per
check (PASS, FAIL or SKIP, its name; for a failure what was sent, what came back and what the
protocol wants) and a summary line.

  --socket PATH   the application's socket (default: KESTO_SOCKET, else the usual place)
  --only NAME     run one check (--list names them)
  --pid PID       the application's process: its open descriptors are then counted (Linux)
  --serves TYPE   the application serves this request type (repeatable, or a list joined
                  by commas; it must include ping, which the other checks send); the
                  catalogue check judges the others only for being answered once with their
                  id, and names them (default: every type)
  --list          name the checks and say what each one does
  --version       print the version
  --help          show this text

Exit status: 0 when no check failed, 1 when one did, 2 for a bad command line or when nothing
can be reached at the socket.
)";

struct Options {
  std::optional<fs::path> socket;
  std::optional<std::string> only;
  std::optional<pid_t> pid;
  std::optional<std::vector<std::string>> serves;
  bool list = false;
};

const Check* findCheck(std::string_view name) {
  for (const auto& check : checks())
    if (check.name == name) return &check;
  return nullptr;
}

const kesto::tools::Program program{"kesto-conformance", usageText};

Options parse(int argc, char** argv) {
  Options options;
  kesto::tools::CommandLine line(program, argc, argv);
  while (line.next()) {
    if (line.flag("--list")) {
      options.list = true;
    } else if (line.is("--socket")) {
      options.socket = line.value();
      if (options.socket->empty()) throw UsageError("--socket needs a path");
    } else if (line.is("--only")) {
      options.only = line.value();
      if (findCheck(*options.only) == nullptr)
        throw UsageError("no check named \"" + *options.only + "\" (--list names them)");
    } else if (line.is("--serves")) {
      if (!options.serves) options.serves.emplace();
      const std::string list = line.value();
      for (std::size_t start = 0; start <= list.size();) {
        const std::size_t comma = std::min(list.find(',', start), list.size());
        const std::string type = list.substr(start, comma - start);
        start = comma + 1;
        const auto& types = requestTypes();
        if (std::find(types.begin(), types.end(), type) == types.end()) {
          std::string known;
          for (const auto& t : types)
            known += (known.empty() ? "" : ", ") + t;
          throw UsageError("--serves: \"" + type + "\" is not a request type (one of " + known + ")");
        }
        options.serves->push_back(type);
      }
    } else if (line.is("--pid")) {
      const std::string text = line.value();
      pid_t pid = 0;
      const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), pid);
      if (error != std::errc() || end != text.data() + text.size() || pid <= 0)
        throw UsageError("--pid needs a process id, not \"" + text + "\"");
      options.pid = pid;
    } else {
      line.unknown();
    }
  }
  if (options.serves && std::find(options.serves->begin(), options.serves->end(), "ping") == options.serves->end())
    throw UsageError("--serves must include ping: the other checks send it");
  return options;
}

const char* statusWord(Outcome::Status status) {
  switch (status) {
  case Outcome::Status::pass:
    return "PASS";
  case Outcome::Status::fail:
    return "FAIL";
  case Outcome::Status::skip:
    return "SKIP";
  }
  return "?";
}

} // namespace

int main(int argc, char** argv) {
  Options options;
  try {
    options = parse(argc, argv);
  } catch (const UsageError& e) {
    return kesto::tools::usageFailure(program, e);
  }
  if (options.list) {
    for (const auto& check : checks())
      std::printf("%-17s %s\n", check.name.c_str(), check.summary.c_str());
    return 0;
  }

  // A peer that closes must show up as EPIPE on our socket, not end the checker.
  std::signal(SIGPIPE, SIG_IGN);
  Settings settings;
  settings.pid = options.pid;
  settings.serves = options.serves;
  try {
    settings.socket = options.socket ? *options.socket : kesto::ipc::IPCEndpoint::socket();
    (void)TimedConnection::open(settings.socket, after(std::chrono::seconds(5)));
  } catch (const std::exception& e) {
    std::cerr << "kesto-conformance: cannot connect to " << settings.socket.string() << ": " << e.what() << "\n";
    return exitUsage;
  }

  int passed = 0;
  int failed = 0;
  int skipped = 0;
  try {
    for (const auto& check : checks()) {
      if (options.only && check.name != *options.only) continue;
      const Outcome outcome = check.run(settings, check.limit);
      (outcome.status == Outcome::Status::pass ? passed : outcome.status == Outcome::Status::fail ? failed : skipped)++;
      std::cout << statusWord(outcome.status) << ' ' << check.name << (outcome.detail.empty() ? "" : ": ")
                << outcome.detail << std::endl;
    }
  } catch (const std::exception& e) {
    std::cerr << "kesto-conformance: " << e.what() << "\n";
    return exitUsage;
  }
  std::cout << passed << " passed, " << failed << " failed";
  if (skipped > 0) std::cout << ", " << skipped << " skipped";
  std::cout << std::endl;
  return failed > 0 ? kesto::tools::exitFailure : kesto::tools::exitSuccess;
}
