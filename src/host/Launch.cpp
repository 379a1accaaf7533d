#include "Launch.hpp"

#include "HostLog.hpp"
#include "SupportDirectory.hpp"
#include "platform/HostPlatform.hpp"
#include "platform/Platform.hpp"

#include <kesto/ipc/FileDescriptor.hpp>
#include <kesto/ipc/IPCEndpoint.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <unistd.h>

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
// A running application whose socket refuses (its listen queue is full) is tried again for as
// long as a launched one is polled, first after busyPause, then after pauses twice as long.
constexpr auto busyWait = launchAttempts * launchPause;
constexpr auto busyPause = std::chrono::milliseconds(10);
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
      fd_ = platform::openPrivateFile(*directory / "launch.lock", O_RDONLY, true).fd;
    } catch (...) {
      // No lock file: unusable.
    }
  }

  /// Takes the lock unless another process holds it.
  [[nodiscard]] Outcome take() noexcept {
    if (!fd_) return Outcome::unusable;
    const int error = platform::tryLock(fd_.get());
    if (error == 0) return Outcome::held;
    return error == EWOULDBLOCK ? Outcome::busy : Outcome::unusable;
  }

private:
  ipc::FileDescriptor fd_;
};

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

/// What one connection attempt found: a client, or whether the socket refused the connection.
struct Attempt {
  std::optional<UnixSocketClient> client;
  bool refused = false;
};

Attempt tryConnect(const std::filesystem::path& socket) {
  try {
    return {UnixSocketClient(socket), false};
  } catch (const UnixSocketClient::ClientError& e) {
    // Connection failures are expected here and not logged.
    return {std::nullopt, e.code() == std::errc::connection_refused};
  }
}

std::optional<UnixSocketClient> attempt(const std::filesystem::path& socket) { return tryConnect(socket).client; }

/// Whether a server holds "PATH.lock" beside the socket, as it does from before it binds for
/// as long as it listens: then a socket that refuses belongs to an application that runs but
/// takes no connection now (macOS refuses when the listen queue is full, just as it does for a
/// socket nobody listens on). Found out by taking the lock shared and letting go at once; a
/// server starting at that moment tries its lock again before it gives up.
bool serverHoldsLock(const std::filesystem::path& socket) {
  const auto lock = platform::openOwnFile(socket.native() + ".lock", O_RDONLY);
  if (!lock.fd) return false;
  const int error = platform::tryLock(lock.fd.get(), true);
  if (error == 0) platform::unlock(lock.fd.get());
  return error == EWOULDBLOCK;
}

/// Tries again, in pauses growing from busyPause to launchPause and for busyWait at most, while
/// the socket refuses and its server still holds the lock. The client once one connects;
/// nothing when the application stayed busy (`busy` stays true) or has gone (`busy` false).
std::optional<UnixSocketClient> waitWhileBusy(const std::filesystem::path& socket, bool& busy) {
  const auto deadline = Clock::now() + busyWait;
  auto pause = std::chrono::duration_cast<Clock::duration>(busyPause);
  busy = true;
  for (auto left = deadline - Clock::now(); left > Clock::duration::zero(); left = deadline - Clock::now()) {
    std::this_thread::sleep_for(std::min(pause, left));
    pause = std::min<Clock::duration>(pause * 2, launchPause);
    reapEndedLaunchers();
    auto next = tryConnect(socket);
    if (next.client) return std::move(next.client);
    if (!next.refused || !serverHoldsLock(socket)) {
      busy = false;
      return std::nullopt;
    }
  }
  return std::nullopt;
}

/// An unnamed file for the launcher's error output, read back when it fails; closed when the
/// host has no folder for it (the output then goes to /dev/null). A file rather than a pipe:
/// an application the launcher starts may inherit it and write to it long after the host has
/// gone, and must neither block on it nor be ended by SIGPIPE.
ipc::FileDescriptor launcherErrorFile() {
  const auto directory = privateSupportDirectory();
  if (!directory) return {};
  std::string name = (*directory / ".launcher-XXXXXX").native();
  ipc::FileDescriptor file(::mkostemp(name.data(), O_CLOEXEC));
  if (file) (void)::unlink(name.c_str());
  return file;
}

// The most of a launcher's first line of error output that the log takes.
constexpr std::size_t launcherLineBytes = 200;

/// The first line of `text` as the log may hold it: cut, at a character, once launcherLineBytes
/// are written; every control character (C0, DEL, C1) and every byte that is not UTF-8 written
/// as \xNN.
std::string printableFirstLine(std::string_view text) {
  text = text.substr(0, text.find('\n'));
  if (text.ends_with('\r')) text.remove_suffix(1);
  std::string line;
  const auto escape = [&line](unsigned char byte) {
    static constexpr char digits[] = "0123456789ABCDEF";
    line += "\\x";
    line.push_back(digits[byte >> 4]);
    line.push_back(digits[byte & 0x0F]);
  };
  std::size_t at = 0;
  while (at < text.size() && line.size() < launcherLineBytes) {
    const auto lead = static_cast<unsigned char>(text[at]);
    const std::size_t length = lead < 0x80             ? 1
                               : (lead & 0xE0) == 0xC0 ? 2
                               : (lead & 0xF0) == 0xE0 ? 3
                               : (lead & 0xF8) == 0xF0 ? 4
                                                       : 0;
    bool whole = length != 0 && at + length <= text.size();
    std::uint32_t point = length == 1 ? lead : length == 2 ? lead & 0x1Fu : length == 3 ? lead & 0x0Fu : lead & 0x07u;
    for (std::size_t i = 1; whole && i < length; ++i) {
      const auto next = static_cast<unsigned char>(text[at + i]);
      whole = (next & 0xC0) == 0x80;
      point = (point << 6) | (next & 0x3Fu);
    }
    // Overlong forms, surrogates and points beyond Unicode are not UTF-8 either.
    constexpr std::uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    whole = whole && point >= least[length] && point <= 0x10FFFF && (point < 0xD800 || point > 0xDFFF);
    if (!whole || point < 0x20 || (point >= 0x7F && point < 0xA0)) {
      for (std::size_t i = 0; i < (whole ? length : 1); ++i)
        escape(static_cast<unsigned char>(text[at + i]));
      at += whole ? length : 1;
      continue;
    }
    line.append(text.substr(at, length));
    at += length;
  }
  if (at < text.size()) line += "...";
  return line;
}

/// Whether a launcher that ended with wait status `status` launched; when not, logs why, and
/// the first line of what it wrote to `errorOutput`.
bool succeeded(int status, const ipc::FileDescriptor& errorOutput) {
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;
  if (WIFEXITED(status))
    log("launcher exited with status " + std::to_string(WEXITSTATUS(status)));
  else if (WIFSIGNALED(status))
    log("launcher ended by signal " + std::to_string(WTERMSIG(status)));
  if (errorOutput) {
    char text[2 * launcherLineBytes];
    ssize_t n;
    do
      n = ::pread(errorOutput.get(), text, sizeof text, 0);
    while (n < 0 && errno == EINTR);
    if (n > 0) {
      const std::string line = printableFirstLine(std::string_view(text, static_cast<std::size_t>(n)));
      if (!line.empty()) log("launcher error output: " + line);
    }
  }
  return false;
}

/// Starts the system's launcher for the application and waits for its verdict, at most
/// launcherWait. False when the launch did not happen: the launcher could not be started, or
/// it failed. A launcher still running when the wait ends is left to it, and polling decides.
bool launch() {
  pid_t pid = -1;
  const ipc::FileDescriptor errorOutput = launcherErrorFile();
  try {
    pid = platform::startLauncher(platform::launcher(bundleID), errorOutput ? errorOutput.get() : -1);
    launcherStarted = true;
  } catch (const std::exception& e) {
    log(std::string("launcher could not be started: ") + e.what());
    return false;
  }
  const auto deadline = Clock::now() + launcherWait;
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) return succeeded(status, errorOutput);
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
  auto first = tryConnect(socket);
  if (first.client) return std::move(first.client);
  if (first.refused && serverHoldsLock(socket)) {
    bool busy = true;
    if (auto client = waitWhileBusy(socket, busy)) return client;
    if (busy) {
      log("app busy, not accepting connections");
      return std::nullopt;
    }
    // It has gone meanwhile: down, as if so found.
  }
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
  // A last look after a failed launch: the application may have come up all the same (it was
  // starting already, or the launcher started it and then failed).
  if (!launch()) return attempt(socket);
  return pollSocket(socket, launchAttempts, [] { return false; });
}

} // namespace kesto::host
