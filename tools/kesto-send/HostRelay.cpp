#include "HostProcess.hpp"

#include "Delivery.hpp"

#include <kesto/ipc/FrameIO.hpp>
#include <kesto/ipc/NativeMessagingCodec.hpp>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <string_view>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

extern char** environ;

namespace kesto::send {

namespace {

namespace fs = std::filesystem;
using ipc::FileDescriptor;
using ipc::NativeMessagingCodec::maxOutgoingSize;
using Clock = std::chrono::steady_clock;

bool isExecutable(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

/// A pipe as {read end, write end}. Both ends are closed on exec, so that the host holds only
/// the two it is given as standard streams and sees the end of its input when we close ours.
std::pair<FileDescriptor, FileDescriptor> makePipe() {
  int ends[2];
  if (::pipe(ends) != 0) throw DeliveryError(std::string("cannot make a pipe: ") + std::strerror(errno));
  std::pair<FileDescriptor, FileDescriptor> pipe{FileDescriptor(ends[0]), FileDescriptor(ends[1])};
  for (const int end : ends)
    if (::fcntl(end, F_SETFD, FD_CLOEXEC) != 0)
      throw DeliveryError(std::string("cannot set up a pipe: ") + std::strerror(errno));
  return pipe;
}

/// The host's standard output, read within the time limit of one reply.
struct HostOutput {
  const FileDescriptor& fd;
  Clock::time_point deadline;
  const Options& options;

  /// As read(2), once bytes are in; throws DeliveryError when none come before the deadline.
  ssize_t read(char* into, std::size_t count) const {
    for (;;) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      pollfd watched{fd.get(), POLLIN, 0};
      const int ready = left.count() > 0 ? ::poll(&watched, 1, static_cast<int>(left.count())) : 0;
      if (ready < 0 && errno == EINTR) continue;
      if (ready == 0)
        throw DeliveryError(timeoutReason(options) + ": KestoHost is still waiting for the application " +
                            unansweredReasons());
      return ready > 0 ? fd.read(into, count) : -1;
    }
  }
};

} // namespace

fs::path defaultHost(const char* argv0) {
  const std::string_view self = argv0;
  if (self.find('/') != std::string_view::npos) {
    fs::path beside = fs::path(self).parent_path() / "KestoHost";
    if (isExecutable(beside)) return beside;
  }
  return "KestoHost";
}

HostProcess::HostProcess(const fs::path& program, const Options& options) : options_(options) {
  auto [childIn, toHost] = makePipe();
  auto [fromHost, childOut] = makePipe();
  toHost_ = std::move(toHost);
  fromHost_ = std::move(fromHost);

  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry)
    if (!options.socket || !std::string_view(*entry).starts_with("KESTO_SOCKET=")) environment.emplace_back(*entry);
  if (options.socket) environment.push_back("KESTO_SOCKET=" + options.socket->string());
  std::vector<char*> envp;
  for (auto& entry : environment)
    envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::string programText = program.string();
  char* argv[] = {programText.data(), nullptr};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, childIn.get(), STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, childOut.get(), STDOUT_FILENO);
  const bool onPath = !program.has_parent_path();
  const int failed = onPath ? posix_spawnp(&pid_, argv[0], &actions, nullptr, argv, envp.data())
                            : posix_spawn(&pid_, argv[0], &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (failed == ENOENT && onPath)
    throw DeliveryError("cannot find " + programText + (options.host ? "" : " beside kesto-send or") +
                        " on PATH; give --host PATH");
  if (failed != 0) throw DeliveryError("cannot start " + programText + ": " + std::strerror(failed));
}

HostProcess::~HostProcess() {
  toHost_.close();
  fromHost_.close();
  if (pid_ > 0) {
    // A host left inside an exchange is still waiting for the application and would not see
    // the end of its input.
    if (inExchange_) ::kill(pid_, SIGTERM);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
}

std::string HostProcess::roundTrip(const std::string& message) {
  inExchange_ = true;
  if (!ipc::FrameIO::writeFrame(toHost_, message)) throw DeliveryError("KestoHost stopped reading its input");
  HostOutput output{fromHost_, Clock::now() + options_.timeout, options_};
  const auto replySize = ipc::FrameIO::readLength(output);
  if (!replySize) throw DeliveryError("KestoHost ended without a reply");
  // A browser closes the port on a larger reply; the host never writes one.
  if (*replySize > maxOutgoingSize)
    throw DeliveryError("KestoHost announced a reply of " + std::to_string(*replySize) +
                        " bytes, more than a browser accepts (" + std::to_string(maxOutgoingSize) + ")");
  auto reply = ipc::FrameIO::readBody(output, static_cast<std::size_t>(*replySize));
  if (!reply) throw DeliveryError("KestoHost ended without a reply");
  inExchange_ = false;
  return std::move(*reply);
}

} // namespace kesto::send
