#include "HostLog.hpp"

#include "SupportDirectory.hpp"

#include "platform/Platform.hpp"

#include <kesto/ipc/FileDescriptor.hpp>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace kesto::host {
namespace {

/// Moves the full log `held` aside as host.log.1, replacing the one before. Hosts that find it
/// full at the same moment move it once between them: each moves it only under the file's
/// lock and while the path still names that file. A lock held elsewhere (by a host that is
/// rotating, or by anything else) skips the turn rather than wait for it.
void rotate(const ipc::FileDescriptor& held, const std::filesystem::path& file) {
  if (platform::tryLock(held.get()) != 0) return;
  struct stat mine {
  }, named{};
  if (::fstat(held.get(), &mine) == 0 && ::lstat(file.c_str(), &named) == 0 && mine.st_dev == named.st_dev &&
      mine.st_ino == named.st_ino)
    (void)::rename(file.c_str(), (file.native() + ".1").c_str()); // failing, the line is dropped below
  platform::unlock(held.get());
}

} // namespace

std::string timestamp() {
  using namespace std::chrono;
  const auto now = system_clock::now();
  const std::time_t seconds = system_clock::to_time_t(now);
  const auto millis = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
  ::tzset(); // pick up TZ as it is now
  std::tm local{};
  ::localtime_r(&seconds, &local);
  char text[64];
  // Digits only, so the locale cannot change the form.
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d.%03d", local.tm_year + 1900, local.tm_mon + 1,
                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, static_cast<int>(millis));
  return text;
}

void log(std::string_view message) noexcept {
  try {
    const auto logs = privateSupportDirectory("logs");
    if (!logs) return;

    std::string line = timestamp();
    line.push_back(' ');
    line.append(message);
    line.push_back('\n');

    const auto file = *logs / "host.log";
    // Only a file of the user's with no other name, so that no one can lead the lines elsewhere.
    const auto open = [&file] { return platform::openPrivateFile(file, O_WRONLY | O_APPEND, true); };
    platform::PrivateFile log = open();
    const auto full = [&] { return static_cast<std::size_t>(log.status.st_size) + line.size() > logRotationSize; };
    if (!log.fd) return;
    // Bounded: a full log makes room for the line by becoming host.log.1. When it cannot (the
    // turn is another's, or host.log.1 cannot be made), the line is dropped: the log never
    // grows past its size.
    if (full()) {
      rotate(log.fd, file);
      log = open();
      if (!log.fd || full()) return;
    }

    // One write of the whole line at the end of the file, so lines of several hosts sharing
    // the file do not interleave.
    (void)log.fd.write(line.data(), line.size());
  } catch (...) {
    // Logging never reaches its caller: a line that cannot be written is lost.
  }
}

} // namespace kesto::host
