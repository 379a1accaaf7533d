#include "HostProcess.hpp"

#include <kesto/ipc/FrameIO.hpp>
#include <kesto/ipc/NativeMessagingCodec.hpp>

#include <cerrno>
#include <csignal>
#include <poll.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>

namespace kesto::tools {
namespace {

using Clock = std::chrono::steady_clock;

/// The host's standard output as the frame I/O reads it: a read that finds nothing before the
/// deadline fails with ETIMEDOUT.
struct HostOutput {
  const ipc::FileDescriptor& fd;
  Clock::time_point deadline;

  [[nodiscard]] ssize_t read(char* into, std::size_t count) const {
    for (;;) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      pollfd watched{fd.get(), POLLIN, 0};
      const int ready = left.count() > 0 ? ::poll(&watched, 1, static_cast<int>(left.count())) : 0;
      if (ready < 0 && errno == EINTR) continue;
      if (ready == 0) {
        errno = ETIMEDOUT;
        return -1;
      }
      return ready > 0 ? fd.read(into, count) : -1;
    }
  }
};

std::pair<ipc::FileDescriptor, ipc::FileDescriptor> pipeForHost() {
  try {
    return platform::makePipe();
  } catch (const std::system_error& e) {
    throw HostProcess::StartError(std::string_view(e.what()).starts_with("fcntl")
                                      ? HostProcess::StartError::Step::pipeSetup
                                      : HostProcess::StartError::Step::pipe,
                                  e);
  }
}

} // namespace

HostProcess::HostProcess(platform::ChildSetup host) {
  auto [childInput, toHost] = pipeForHost();
  auto [fromHost, childOutput] = pipeForHost();
  host.streams[STDIN_FILENO] = childInput.get();
  host.streams[STDOUT_FILENO] = childOutput.get();
  try {
    pid_ = platform::spawnProcess(host);
  } catch (const std::system_error& e) {
    throw StartError(StartError::Step::start, e);
  }
  toHost_ = std::move(toHost);
  fromHost_ = std::move(fromHost);
}

HostProcess::~HostProcess() {
  toHost_.close();
  fromHost_.close();
  if (pid_ > 0) (void)platform::waitForExit(pid_);
}

bool HostProcess::send(std::string_view message) { return ipc::FrameIO::writeFrame(toHost_, message); }

HostProcess::Reply HostProcess::receive(Clock::time_point deadline) {
  HostOutput output{fromHost_, deadline};
  const auto failed = [] { return Reply{errno == ETIMEDOUT ? Reply::Outcome::timedOut : Reply::Outcome::ended, {}}; };
  const auto length = ipc::FrameIO::readLength(output);
  if (!length) return failed();
  // A browser closes the port on a larger reply.
  if (*length > ipc::NativeMessagingCodec::maxOutgoingSize) return {Reply::Outcome::tooLarge, {}, *length};
  auto body = ipc::FrameIO::readBody(output, static_cast<std::size_t>(*length));
  if (!body) return failed();
  return {Reply::Outcome::answered, std::move(*body), *length};
}

void HostProcess::stop() noexcept {
  if (pid_ > 0) ::kill(pid_, SIGTERM);
}

int HostProcess::wait(std::chrono::milliseconds grace) {
  int status = 0;
  if (pid_ <= 0) return status;
  const auto deadline = Clock::now() + grace;
  for (;;) {
    const pid_t ended = ::waitpid(pid_, &status, WNOHANG);
    if (ended == pid_ || (ended < 0 && errno != EINTR)) {
      pid_ = -1;
      return status;
    }
    if (Clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ::kill(pid_, SIGKILL);
  status = platform::waitForExit(pid_);
  pid_ = -1;
  return status;
}

} // namespace kesto::tools
