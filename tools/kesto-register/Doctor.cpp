#include "Doctor.hpp"

#include <kesto/ipc/FileDescriptor.hpp>
#include <kesto/ipc/IPCEndpoint.hpp>
#include <kesto/ipc/NativeMessagingCodec.hpp>
#include <kesto/ipc/UnixSocketClient.hpp>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

extern char** environ;

namespace kesto::registrar {

namespace fs = std::filesystem;
namespace codec = kesto::ipc::NativeMessagingCodec;
using kesto::ipc::FileDescriptor;

namespace {

constexpr const char* pingID = "kesto-register-check";

/// A pipe whose ends no other child inherits.
std::pair<FileDescriptor, FileDescriptor> makePipe() {
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error(std::string("pipe failed: ") + std::strerror(errno));
  FileDescriptor readEnd(fds[0]);
  FileDescriptor writeEnd(fds[1]);
  ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
  return {std::move(readEnd), std::move(writeEnd)};
}

std::string statusText(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
  return "status " + std::to_string(status);
}

/// Waits for the child; one that has not ended two seconds after its input closed is killed.
int reap(pid_t pid) {
  int status = 0;
  for (int i = 0; i < 20; ++i) {
    const pid_t ended = ::waitpid(pid, &status, WNOHANG);
    if (ended == pid || (ended < 0 && errno != EINTR)) return status;
    ::usleep(100'000);
  }
  ::kill(pid, SIGKILL);
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

/// What became of one run of the host.
struct HostRun {
  enum class Outcome { answered, ended, silent, notStarted } outcome;
  std::string reply;  ///< answered: the reply's body
  std::string detail; ///< ended, notStarted: how or why
};

HostRun runHost(const fs::path& host, const std::vector<std::string>& arguments, const std::string& frame,
                bool launch) {
  auto [childInput, toHost] = makePipe();
  auto [fromHost, childOutput] = makePipe();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, childInput.get(), 0);
  posix_spawn_file_actions_adddup2(&actions, childOutput.get(), 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // Browsers start the host with its own folder as the working directory.
  const std::string folder = host.parent_path().string();
  posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
  std::vector<std::string> words{host.string()};
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& word : words)
    argv.push_back(word.data());
  argv.push_back(nullptr);
  // Our own environment, as the browser's; without a launch the host answers at once.
  std::vector<std::string> variables;
  for (char** variable = environ; *variable != nullptr; ++variable)
    variables.emplace_back(*variable);
  if (!launch) variables.emplace_back("KESTO_NO_LAUNCH=1");
  std::vector<char*> envp;
  for (std::string& variable : variables)
    envp.push_back(variable.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, host.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return {HostRun::Outcome::notStarted, {}, std::strerror(spawned)};
  childInput.close();
  childOutput.close();

  // Like the browser, keep the host's input open until the answer is in. A ping fits a pipe's
  // buffer; a host that is already gone gives EPIPE (SIGPIPE is ignored by the caller).
  (void)toHost.write(frame.data(), frame.size());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(chainAnswerSeconds);
  std::string received;
  std::optional<std::int64_t> length;
  bool ended = false;
  while (!length || static_cast<std::int64_t>(received.size()) < 4 + *length) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) break;
    pollfd ready{fromHost.get(), POLLIN, 0};
    const int polled = ::poll(&ready, 1, static_cast<int>(left));
    if (polled < 0 && errno == EINTR) continue;
    if (polled <= 0) break;
    char buffer[4096];
    const ssize_t n = fromHost.read(buffer, sizeof buffer);
    if (n <= 0) {
      ended = true;
      break;
    }
    received.append(buffer, static_cast<std::size_t>(n));
    if (!length && received.size() >= codec::prefixSize) {
      length = codec::decodeLength(received);
      if (*length > codec::maxOutgoingSize) {
        toHost.close();
        ::kill(pid, SIGTERM);
        reap(pid);
        return {HostRun::Outcome::ended,
                {},
                "it sent a frame of " + std::to_string(*length) + " bytes, more than a browser accepts"};
      }
    }
  }
  toHost.close(); // the end of its input: the host exits
  if (length && static_cast<std::int64_t>(received.size()) >= 4 + *length) {
    reap(pid);
    return {HostRun::Outcome::answered, received.substr(codec::prefixSize, static_cast<std::size_t>(*length)), {}};
  }
  if (ended) return {HostRun::Outcome::ended, {}, statusText(reap(pid))};
  ::kill(pid, SIGTERM);
  reap(pid);
  return {HostRun::Outcome::silent, {}, {}};
}

/// The socket link, when the host could not get an answer: says what is at the socket's path,
/// and the fix when the link is broken. True when the socket takes connections.
bool examineSocket(std::ostream& out, const fs::path& socket) {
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

} // namespace

bool traceChain(std::ostream& out, Family family, const fs::path& manifest, const fs::path& host,
                const std::string& extensionID, bool launch) {
  const std::string frame = codec::encode(std::string(R"({"v":5,"id":")") + pingID + R"(","type":"ping"})");
  // Chromium passes the caller's origin; Firefox the manifest's path and the add-on id.
  const std::vector<std::string> arguments = family == Family::chromium
                                                 ? std::vector<std::string>{"chrome-extension://" + extensionID + "/"}
                                                 : std::vector<std::string>{manifest.string(), extensionID};
  const HostRun run = runHost(host, arguments, frame, launch);
  const fs::path socket = kesto::ipc::IPCEndpoint::socket();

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
    if (!examineSocket(out, socket)) return false;
    out << "  application: no answer within " << chainAnswerSeconds << " s\n"
        << "  fix: the application takes connections but does not answer (stopped or stuck): restart it\n";
    return false;
  case HostRun::Outcome::answered:
    break;
  }

  nlohmann::json reply;
  try {
    reply = nlohmann::json::parse(run.reply);
  } catch (const nlohmann::json::parse_error&) {
    out << "  host: answered with something that is not JSON\n"
        << "  fix: reinstall KestoHost, or register another one with kesto-register --host PATH\n";
    return false;
  }
  const auto type = reply.is_object() ? reply.value("type", std::string()) : std::string();
  out << "  host: ok, answered\n";
  if (type == "app.unreachable") {
    if (!examineSocket(out, socket)) return false;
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
  if (const auto payload = reply.find("payload"); payload != reply.end() && payload->is_object()) {
    who = payload->value("app", std::string()) + " " + payload->value("version", std::string());
  }
  out << "  application: answers" << (who.size() > 1 ? " (" + who + ")" : std::string()) << "\n";
  return true;
}

} // namespace kesto::registrar
