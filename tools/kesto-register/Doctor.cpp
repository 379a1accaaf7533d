#include "Doctor.hpp"

#include "Browsers.hpp"
#include "HostProcess.hpp"
#include "Manifest.hpp"
#include "Packages.hpp"

#include <kesto/ipc/IPCEndpoint.hpp>
#include <kesto/ipc/UnixSocketClient.hpp>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace kesto::registrar {

namespace fs = std::filesystem;
using kesto::tools::HostProcess;

namespace {

constexpr const char* pingID = "kesto-register-check";

/// How long the host may take to answer a ping: it polls a launched application for 5 s.
constexpr int chainAnswerSeconds = 15;

std::string statusText(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
  return "status " + std::to_string(status);
}

/// How long a host whose input has closed may take to end before it is killed.
constexpr std::chrono::seconds endingGrace{2};

/// What became of one run of the host.
struct HostRun {
  enum class Outcome { answered, ended, silent, notStarted } outcome;
  std::string reply;  ///< answered: the reply's body
  std::string detail; ///< ended, notStarted: how or why
};

/// `host` started as a browser starts it: with `arguments`, its own folder as the working
/// directory, our environment (without a launch, the host answers at once) and no error output.
platform::ChildSetup browserSetup(const fs::path& host, const std::vector<std::string>& arguments, bool launch) {
  platform::ChildSetup child;
  child.arguments = {host.string()};
  child.arguments.insert(child.arguments.end(), arguments.begin(), arguments.end());
  child.streams[STDERR_FILENO] = platform::nullStream;
  child.workingDirectory = host.parent_path();
  child.environment = platform::currentEnvironment();
  if (!launch) child.environment->emplace_back("KESTO_NO_LAUNCH=1");
  return child;
}

HostRun runHost(const fs::path& host, const std::vector<std::string>& arguments, const std::string& message,
                bool launch) {
  std::optional<HostProcess> process;
  try {
    process.emplace(browserSetup(host, arguments, launch));
  } catch (const HostProcess::StartError& e) {
    if (e.step != HostProcess::StartError::Step::start)
      throw std::runtime_error(std::string("pipe failed: ") + std::strerror(e.code().value()));
    return {HostRun::Outcome::notStarted, {}, std::strerror(e.code().value())};
  }
  // Like the browser, keep the host's input open until the answer is in. A ping fits a pipe's
  // buffer; a host that is already gone gives EPIPE (SIGPIPE is ignored by the caller).
  (void)process->send(message);
  auto reply = process->receive(std::chrono::steady_clock::now() + std::chrono::seconds(chainAnswerSeconds));
  process->closeInput(); // the end of its input: the host exits
  switch (reply.outcome) {
  case HostProcess::Reply::Outcome::answered:
    (void)process->wait(endingGrace);
    return {HostRun::Outcome::answered, std::move(reply.body), {}};
  case HostProcess::Reply::Outcome::ended:
    return {HostRun::Outcome::ended, {}, statusText(process->wait(endingGrace))};
  case HostProcess::Reply::Outcome::tooLarge:
    process->stop();
    (void)process->wait(endingGrace);
    return {HostRun::Outcome::ended,
            {},
            "it sent a frame of " + std::to_string(reply.announced) + " bytes, more than a browser accepts"};
  case HostProcess::Reply::Outcome::timedOut:
    break;
  }
  process->stop();
  (void)process->wait(endingGrace);
  return {HostRun::Outcome::silent, {}, {}};
}

/// The socket link, when the host could not get an answer: says what is at the socket's path,
/// and the fix when the link is broken. True when the socket takes connections.
bool reportSocket(std::ostream& out, const fs::path& socket) {
  struct stat info {};
  if (::lstat(socket.c_str(), &info) != 0) {
    out << "  socket: nothing at " << socket.string() << "\n"
        << "  fix: start the application; it listens at " << socket.string()
        << " (KESTO_SOCKET, when set, must be the same for the browser and the application)\n";
    return false;
  }
  if (!S_ISSOCK(info.st_mode)) {
    out << "  socket: " << socket.string() << " is not a socket\n"
        << "  fix: remove " << socket.string() << " and start the application\n";
    return false;
  }
  try {
    kesto::ipc::UnixSocketClient client(socket);
  } catch (const kesto::ipc::UnixSocketClient::ClientError& e) {
    out << "  socket: " << socket.string() << " takes no connections (" << e.message() << ")\n"
        << "  fix: start the application; the socket was left behind by one that has ended\n";
    return false;
  }
  out << "  socket: ok " << socket.string() << "\n";
  return true;
}

/// The host link: how the run went and, when the host cannot serve, the fix. True when the
/// host ran as a browser needs; then `reply` holds its answer, or nothing when it gave none in time.
bool reportHost(std::ostream& out, const HostRun& run, const fs::path& host, std::optional<nlohmann::json>& reply) {
  switch (run.outcome) {
  case HostRun::Outcome::notStarted:
    out << "  host: cannot be started: " << run.detail << "\n"
        << "  fix: reinstall KestoHost, or register another one with kesto-register --host PATH\n";
    return false;
  case HostRun::Outcome::ended:
    out << "  host: ended without answering (" << run.detail << ")\n"
        << "  fix: start " << host.string() << " by hand to see why; reinstall it if it does not run\n";
    return false;
  case HostRun::Outcome::silent:
    out << "  host: ok, started\n";
    return true;
  case HostRun::Outcome::answered:
    break;
  }
  try {
    reply = nlohmann::json::parse(run.reply);
  } catch (const nlohmann::json::parse_error&) {
    out << "  host: answered with something that is not JSON\n"
        << "  fix: reinstall KestoHost, or register another one with kesto-register --host PATH\n";
    return false;
  }
  out << "  host: ok, answered\n";
  return true;
}

/// The application link, behind a host that ran: what its `reply` (nothing when it gave none)
/// says of the application, after the socket link when that is in doubt. True when the
/// application answered the ping.
bool reportApplication(std::ostream& out, const std::optional<nlohmann::json>& reply, const fs::path& socket) {
  if (!reply) {
    if (!reportSocket(out, socket)) return false;
    out << "  application: no answer within " << chainAnswerSeconds << " s\n"
        << "  fix: the application takes connections but does not answer (stopped or stuck): restart it\n";
    return false;
  }
  const auto type = reply->is_object() ? reply->value("type", std::string()) : std::string();
  if (type == "app.unreachable") {
    if (!reportSocket(out, socket)) return false;
    out << "  application: takes the connection but gave the host no answer\n"
        << "  fix: restart the application and look at its log\n";
    return false;
  }
  out << "  socket: ok " << socket.string() << "\n";
  if (type != "pong") {
    out << "  application: answered a ping with \"" << type << "\"\n"
        << "  fix: the application must answer \"ping\" with \"pong\"; update it\n";
    return false;
  }
  std::string who;
  if (const auto payload = reply->find("payload"); payload != reply->end() && payload->is_object()) {
    who = payload->value("app", std::string()) + " " + payload->value("version", std::string());
  }
  out << "  application: answers" << (who.size() > 1 ? " (" + who + ")" : std::string()) << "\n";
  return true;
}

/// Starts `host`, named by a correct manifest at `manifest`, exactly as a browser of `family`
/// does for `extensionID` (its arguments, the host's folder as working directory), sends it a
/// ping and reports each further link of the chain (host, socket, application), with the fix
/// for the first broken one. True when the application answered the ping. Without `launch`
/// the host is told not to launch the application (KESTO_NO_LAUNCH) and answers at once.
bool traceChain(std::ostream& out, Family family, const fs::path& manifest, const fs::path& host,
                const std::string& extensionID, bool launch) {
  const std::string ping = std::string(R"({"v":5,"id":")") + pingID + R"(","type":"ping"})";
  // Chromium passes the caller's origin; Firefox the manifest's path and the add-on id.
  const std::vector<std::string> arguments = family == Family::chromium
                                                 ? std::vector<std::string>{"chrome-extension://" + extensionID + "/"}
                                                 : std::vector<std::string>{manifest.string(), extensionID};
  const HostRun run = runHost(host, arguments, ping, launch);
  const fs::path socket = kesto::ipc::IPCEndpoint::socket();
  std::optional<nlohmann::json> reply;
  return reportHost(out, run, host, reply) && reportApplication(out, reply, socket);
}

/// One manifest at a place where a browser reads, and what --check makes of it.
struct Found {
  fs::path file;
  bool machineWide;
  CheckResult result;
};

bool isIDOf(Family family, const std::string& id) {
  return family == Family::chromium ? isChromiumID(id) : isFirefoxID(id);
}

const std::vector<std::string>& givenIDs(const CheckRequest& request, Family family) {
  return family == Family::chromium ? request.chromiumIDs : request.firefoxIDs;
}

/// The command that writes the manifest of `location` anew, complete to paste: the ids are
/// those given, else those the browser's manifests allow, else those other browsers of the
/// family allow.
std::string registerCommand(const CheckRequest& request, const Location& location, std::vector<std::string> ids,
                            bool machineWide) {
  std::string command = machineWide ? "sudo kesto-register --system" : "kesto-register";
  command += " --browser " + location.browser;
  if (request.userDataDir) command += " --user-data-dir " + request.userDataDir->string();
  if (ids.empty()) ids.push_back(location.family == Family::chromium ? "ID" : "ID@EXAMPLE");
  for (const std::string& id : ids)
    command += " --extension-id " + id;
  return command;
}

/// The lookup that a browser makes: the manifests at the places it reads, in its order.
std::vector<Found> lookUp(const Location& location, const std::vector<std::string>& ids) {
  std::vector<fs::path> places{location.manifestDirectory};
  places.insert(places.end(), location.fallbackDirectories.begin(), location.fallbackDirectories.end());
  std::vector<Found> found;
  for (std::size_t i = 0; i < places.size(); ++i) {
    const fs::path file = manifestFile(places[i]);
    if (!present(file)) continue;
    found.push_back({file, location.machineWide || i > 0, checkManifest(file, location.family, ids)});
  }
  return found;
}

/// How a browser of `family` answers an extension that a manifest does not allow.
const char* refusalText(Family family) {
  return family == Family::firefox
             ? "Firefox answers an add-on it does not allow with \"No such native application com.pellatin.kesto\", "
               "as if there were no manifest"
             : "a Chromium-family browser answers an extension it does not allow with \"Access to the specified "
               "native messaging host is forbidden.\"";
}

/// The ids of each family for fix lines when none are given: those given, then those that the
/// manifests anywhere allow.
struct KnownIDs {
  std::vector<std::string> chromium;
  std::vector<std::string> firefox;

  explicit KnownIDs(const CheckRequest& request) : chromium(request.chromiumIDs), firefox(request.firefoxIDs) {
    for (const Location& location : request.everyLocation) {
      auto& known = location.family == Family::chromium ? chromium : firefox;
      for (const Found& found : lookUp(location, {})) {
        for (const std::string& id : found.result.allowed) {
          if (!contains(known, id) && isIDOf(location.family, id)) known.push_back(id);
        }
      }
    }
  }
  [[nodiscard]] const std::vector<std::string>& of(Family family) const {
    return family == Family::chromium ? chromium : firefox;
  }
};

/// The manifest link of a browser that reads none: not installed, sandboxed, or missing (and
/// where a stray copy lies). True when that is a fault.
bool reportMissing(std::ostream& out, const CheckRequest& request, const Location& location,
                   const std::vector<std::string>& known) {
  const std::string& browser = location.browser;
  std::vector<fs::path> strays;
  for (const fs::path& wrong : location.wrongDirectories) {
    if (present(manifestFile(wrong))) strays.push_back(manifestFile(wrong));
  }
  if (!request.named && !installed(location) && strays.empty()) {
    if (sandboxed(location)) {
      out << browser << ": sandboxed\n";
      explainSandboxes(location);
    } else if (!location.channel) {
      out << browser << ": not installed (" << notFound(location) << ")\n";
    }
    return false;
  }
  out << browser << ": missing " << manifestFile(location.manifestDirectory).string() << "\n";
  for (const fs::path& stray : strays) {
    out << "  found " << stray.string() << " in the wrong place; " << browser << " reads only "
        << location.manifestDirectory.string() << "/\n";
  }
  explainSandboxes(location);
  if (request.deep) out << "  fix: " << registerCommand(request, location, known, location.machineWide) << "\n";
  return request.named || !strays.empty();
}

/// A package's machine-wide manifests wait for browsers that are not installed: they are
/// ready, not in use, and there is nothing to trace. True when that is all there is.
bool reportWaiting(std::ostream& out, const CheckRequest& request, const Location& location,
                   const std::vector<Found>& found) {
  const bool onlyMachineWide = std::all_of(found.begin(), found.end(), [](const Found& f) { return f.machineWide; });
  if (request.named || location.machineWide || !onlyMachineWide || installed(location) || sandboxed(location))
    return false;
  if (location.channel) return true;
  const auto ready = std::find_if(found.begin(), found.end(),
                                  [](const Found& f) { return f.result.status == CheckResult::Status::ok; });
  if (ready != found.end()) {
    out << location.browser << ": not installed (machine-wide manifest ready)\n";
  } else {
    const auto& problems = found.front().result.problems;
    out << location.browser << ": not installed (machine-wide manifest " << found.front().file.string() << ": "
        << (problems.empty() ? "unusable" : problems.front()) << ")\n";
  }
  return true;
}

/// The manifest the browser reads: Chromium the first there is; Firefox passes over one that
/// is wrong or does not allow the add-on and reads the next.
std::size_t activeManifest(const Location& location, const std::vector<Found>& found) {
  if (location.family == Family::firefox) {
    for (std::size_t i = 0; i < found.size(); ++i) {
      if (found[i].result.status == CheckResult::Status::ok) return i;
    }
  }
  return 0;
}

/// The manifest link: the manifest read and its problems, those passed over or shadowed.
void reportManifest(std::ostream& out, const Location& location, const std::vector<Found>& found, std::size_t active) {
  const Found& used = found[active];
  const CheckResult& result = used.result;
  const std::string where = used.machineWide && !location.machineWide ? "(machine-wide) " : "";
  if (result.status == CheckResult::Status::ok) {
    out << location.browser << ": ok " << where << used.file.string() << " (host " << result.host.string()
        << ", allows " << (result.allowed.empty() ? "no extension" : joined(result.allowed)) << ")\n";
  } else {
    out << location.browser << ": problem " << where << used.file.string() << "\n";
    for (const std::string& problem : result.problems)
      out << "  " << problem << "\n";
    // Firefox's own message for it misleads: it speaks as if there were no manifest at all.
    if (location.family == Family::firefox &&
        std::any_of(result.problems.begin(), result.problems.end(),
                    [](const std::string& p) { return p.starts_with("does not allow "); })) {
      out << "  " << refusalText(location.family) << "\n";
    }
  }
  for (std::size_t i = 0; i < active; ++i) {
    out << "  passed over " << found[i].file.string() << ": "
        << (found[i].result.problems.empty() ? "" : found[i].result.problems.front()) << "\n";
  }
  for (std::size_t i = active + 1; i < found.size(); ++i) {
    if (!found[i].machineWide || location.machineWide) continue;
    out << "  this per-user copy shadows the machine-wide " << found[i].file.string()
        << (found[i].result.status == CheckResult::Status::ok ? ", which is ok" : "") << "\n";
  }
  explainSandboxes(location);
}

/// The fix for a manifest with problems.
void reportManifestFix(std::ostream& out, const CheckRequest& request, const Location& location,
                       const std::vector<Found>& found, std::size_t active, const std::vector<std::string>& known) {
  const Found& used = found[active];
  const CheckResult& result = used.result;
  const auto& ids = givenIDs(request, location.family);
  // A package puts its own manifest back on every install: an edit of it does not last, a
  // per-user manifest, read first, does.
  const std::optional<std::string> owner = used.machineWide ? packageOwning(used.file) : std::nullopt;
  const bool fixMachineWide = used.machineWide && !owner;
  const std::string ownerNote = owner ? "   (a per-user manifest, read before " + used.file.string() + ", which the " +
                                            *owner + " package puts back on every install)"
                                      : "";
  const auto machineWideOk = std::find_if(found.begin() + static_cast<std::ptrdiff_t>(active) + 1, found.end(),
                                          [](const Found& f) { return f.result.status == CheckResult::Status::ok; });
  const bool host = std::any_of(result.problems.begin(), result.problems.end(),
                                [](const std::string& p) { return p.starts_with("host is not an executable file"); });
  if (host) {
    // The host beside this tool is what plain registering would name; when there is none,
    // only the user knows where one is.
    const std::optional<fs::path> beside = request.hostBeside ? request.hostBeside() : std::nullopt;
    std::vector<std::string> fixIDs = ids.empty() ? result.allowed : ids;
    if (beside) {
      out << "  fix: " << registerCommand(request, location, fixIDs, fixMachineWide) << " --host " << beside->string()
          << ownerNote << "\n";
    } else {
      out << "  fix: install KestoHost at that path, or register another one with kesto-register --host PATH\n";
    }
  } else if (!used.machineWide && machineWideOk != found.end()) {
    out << "  fix: kesto-register --remove --browser " << location.browser << "\n";
  } else {
    std::vector<std::string> fixIDs = ids;
    for (const std::string& id : result.allowed) {
      if (!contains(fixIDs, id) && isIDOf(location.family, id)) fixIDs.push_back(id);
    }
    if (fixIDs.empty()) fixIDs = known;
    out << "  fix: " << registerCommand(request, location, fixIDs, fixMachineWide) << ownerNote << "\n";
  }
}

/// The links after a correct manifest (host, socket, application), traced once for each
/// manifest: browsers that read the same one start the same host.
class ChainTracer {
public:
  /// `launch`: whether the host may launch the application; tried once a run.
  explicit ChainTracer(bool launch) : launch_(launch) {}

  /// True when the application answered.
  bool trace(std::ostream& out, const CheckRequest& request, const Location& location, const std::vector<Found>& found,
             std::size_t active) {
    const Found& used = found[active];
    const CheckResult& result = used.result;
    const auto& ids = givenIDs(request, location.family);
    out << "  manifest: ok\n";
    if (ids.empty()) {
      out << "  extension ids: not judged; name yours with --extension-id (" << refusalText(location.family) << ")\n";
    }
    if (active > 0) {
      out << "  fix: kesto-register --remove --browser " << location.browser
          << "   (the per-user copy that is passed over)\n";
    }
    const std::string id = !ids.empty() ? ids.front() : result.allowed.empty() ? "" : result.allowed.front();
    bool answered = false;
    if (const auto earlier = traced_.find(used.file); earlier != traced_.end()) {
      out << "  host, socket, application: as for " << earlier->second.first << " above\n";
      answered = earlier->second.second;
    } else {
      answered = traceChain(out, location.family, used.file, result.host, id, launch_);
      traced_.emplace(used.file, std::pair{location.browser, answered});
    }
    if (!answered) launch_ = false; // tried once for this run
    return answered;
  }

private:
  bool launch_;
  std::map<fs::path, std::pair<std::string, bool>> traced_;
};

/// The launcher link: what the host needs to start the application. True when it is there.
bool reportLauncher(std::ostream& out, const LauncherState& launcher) {
  if (launcher.problems.empty()) {
    out << "launcher: ok (" << joined(launcher.found) << ")\n";
    return true;
  }
  out << "launcher: problem; the host cannot start the application\n";
  for (std::size_t i = 0; i < launcher.problems.size(); ++i) {
    out << "  " << launcher.problems[i] << "\n  fix: " << launcher.fixes[i] << "\n";
  }
  return false;
}

} // namespace

bool checkBrowsers(std::ostream& out, const CheckRequest& request) {
  const KnownIDs known(request);
  // The host launches the application when its socket is missing: what it needs is looked at
  // once, and a chain is traced without a launch when the launch cannot happen or has been
  // tried already, so that no browser waits 5 s for nothing.
  const bool launchWanted = request.deep && std::getenv("KESTO_NO_LAUNCH") == nullptr;
  const LauncherState launcher = launchWanted ? examineLauncher(homeDirectory()) : LauncherState{};
  ChainTracer chain(launchWanted && launcher.problems.empty());

  bool healthy = true;
  int ready = 0;
  for (const Location& location : request.locations) {
    const std::vector<Found> found = lookUp(location, givenIDs(request, location.family));
    if (found.empty()) {
      if (reportMissing(out, request, location, known.of(location.family))) healthy = false;
      continue;
    }
    if (reportWaiting(out, request, location, found)) continue;
    const std::size_t active = activeManifest(location, found);
    reportManifest(out, location, found, active);
    if (found[active].result.status == CheckResult::Status::ok) {
      if (request.deep && !chain.trace(out, request, location, found, active)) {
        healthy = false;
        continue;
      }
      ++ready;
      continue;
    }
    if (request.deep) reportManifestFix(out, request, location, found, active, known.of(location.family));
    healthy = false;
  }
  if (launchWanted && !reportLauncher(out, launcher)) healthy = false;
  return healthy && ready > 0;
}

} // namespace kesto::registrar
