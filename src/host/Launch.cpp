#include "Launch.hpp"

#include "HostLog.hpp"
#include "platform/HostPlatform.hpp"
#include "platform/Platform.hpp"

#include <kesto/ipc/FileDescriptor.hpp>
#include <kesto/ipc/IPCEndpoint.hpp>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>

namespace kesto::host {
namespace {

using ipc::UnixSocketClient;
using Clock = std::chrono::steady_clock;

constexpr int launchAttempts = 20;
constexpr auto launchPause = std::chrono::milliseconds(250);
// A launcher that hangs must not hang the host: polling starts after this at the latest.
constexpr auto launcherWait = std::chrono::seconds(5);
// How often a launcher that has not ended is looked at while the host waits for its verdict.
constexpr auto launcherCheck = std::chrono::milliseconds(5);
// How many pauses a host waits for an application that another host launches: as long as
// that host may wait for its launcher and then poll, and a little more.
constexpr int launchByAnotherAttempts =
    static_cast<int>((launcherWait + std::chrono::seconds(2)) / launchPause) + launchAttempts;

/// The lock file "launch.lock" in the support directory. The lock is the system's (flock): it
/// is let go when its holder closes it or ends, however that happens.
class LaunchLock {
public:
  enum class Outcome {
    held,     // taken here
    busy,     // another process holds it
    unusable, // there is no lock file to coordinate with
  };

  /// Opens the lock file, creating it and its folder as needed (privately). Read-only, so that
  /// a mode the umask narrowed does not shut out the next host.
  LaunchLock() noexcept {
    try {
      const auto directory = privateSupportDirectory();
      if (!directory) return;
      struct stat status {};
      fd_ = openOwnFile(*directory / "launch.lock", O_RDONLY, status);
    } catch (...) {
      // No lock file: unusable.
    }
  }

  /// Takes the lock unless another process holds it.
  [[nodiscard]] Outcome take() noexcept {
    if (!fd_) return Outcome::unusable;
    int rc;
    do
      rc = ::flock(fd_.get(), LOCK_EX | LOCK_NB);
    while (rc != 0 && errno == EINTR);
    if (rc == 0) return Outcome::held;
    return errno == EWOULDBLOCK ? Outcome::busy : Outcome::unusable;
  }

private:
  ipc::FileDescriptor fd_;
};

std::optional<UnixSocketClient> attempt(const std::filesystem::path& socket) {
  try {
    return UnixSocketClient(socket);
  } catch (const UnixSocketClient::ClientError&) {
    return std::nullopt; // connection failures are expected here and not logged
  }
}

/// Whether this host has started a launcher: until it has, it has no child to reap, and a
/// message costs no call for it.
bool launcherStarted = false;

/// Reaps every child that has ended. The host's only children are its launchers; those it
/// stopped waiting for are not killed (one may still be starting the application), and must
/// not stay behind as zombies for as long as the host lives.
void reapEndedLaunchers() noexcept {
  if (!launcherStarted) return;
  for (;;) {
    const pid_t done = ::waitpid(-1, nullptr, WNOHANG);
    if (done > 0 || (done < 0 && errno == EINTR)) continue;
    return;
  }
}

/// Whether a launcher that ended with wait status `status` launched; when not, logs why.
bool succeeded(int status) {
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;
  if (WIFEXITED(status))
    log("launcher exited with status " + std::to_string(WEXITSTATUS(status)));
  else if (WIFSIGNALED(status))
    log("launcher ended by signal " + std::to_string(WTERMSIG(status)));
  return false;
}

/// Starts the system's launcher for the application and waits for its verdict, at most
/// launcherWait. False when the launch did not happen: the launcher could not be started, or
/// it failed. A launcher still running when the wait ends is left to it, and polling decides.
bool launch() {
  pid_t pid = -1;
  try {
    pid = platform::startLauncher(platform::launcher(bundleID));
    launcherStarted = true;
  } catch (const std::exception& e) {
    log(std::string("launcher could not be started: ") + e.what());
    return false;
  }
  const auto deadline = Clock::now() + launcherWait;
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) return succeeded(status);
    if (done < 0 && errno != EINTR) return true; // its status is not ours to read: polling decides
    if (Clock::now() >= deadline) return true;
    std::this_thread::sleep_for(launcherCheck);
  }
}

/// Tries to connect after each of up to `attempts` pauses; when `stop` says so, makes one
/// last attempt and ends.
template <class Stop>
std::optional<UnixSocketClient> pollSocket(const std::filesystem::path& socket, int attempts, Stop stop) {
  for (int i = 0; i < attempts; ++i) {
    std::this_thread::sleep_for(launchPause);
    reapEndedLaunchers();
    if (auto client = attempt(socket)) return client;
    if (stop()) return attempt(socket);
  }
  return std::nullopt;
}

} // namespace

std::optional<UnixSocketClient> connectWithRetry() {
  reapEndedLaunchers();
  std::filesystem::path socket;
  try {
    socket = ipc::IPCEndpoint::socket();
  } catch (const std::exception&) {
    return std::nullopt; // no place for a socket: nothing to connect to or wait for
  }
  if (auto client = attempt(socket)) return client;
  if (std::getenv("KESTO_NO_LAUNCH") != nullptr) return std::nullopt;

  // The holder of the lock launches and polls, keeping the lock until it is done; the others
  // wait for it to let go (it has reached the application, or given up on it). Without a lock
  // file nothing can be coordinated, and the host launches as if alone: a launcher asked twice
  // starts one application, whereas not launching would leave it down for good.
  LaunchLock lock;
  switch (lock.take()) {
  case LaunchLock::Outcome::busy:
    return pollSocket(socket, launchByAnotherAttempts, [&lock] { return lock.take() != LaunchLock::Outcome::busy; });
  case LaunchLock::Outcome::held:
    // The host that launched lets go only once the application answers, or it gave up.
    if (auto client = attempt(socket)) return client;
    break;
  case LaunchLock::Outcome::unusable:
    log("launch.lock unusable, launching without it");
    break;
  }

  log("app not reachable, launching " + std::string(bundleID));
  if (!launch()) return std::nullopt;
  return pollSocket(socket, launchAttempts, [] { return false; });
}

} // namespace kesto::host
