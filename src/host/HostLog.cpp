#include "HostLog.hpp"

#include "detail/Platform.hpp"

#include <kesto/ipc/FileDescriptor.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <optional>
#include <system_error>

namespace kesto::host {
namespace {

std::optional<std::filesystem::path> supportDirectory() {
  if (const char* overridden = std::getenv("KESTO_SUPPORT_DIR")) return std::filesystem::path(overridden);
  auto support = ipc::platform::applicationSupportDirectory();
  if (!support) return std::nullopt;
  return *support / "Kesto";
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
    const auto directory = supportDirectory();
    if (!directory) return;
    const auto logs = *directory / "logs";
    std::error_code ignored;
    std::filesystem::create_directories(logs, ignored);

    std::string line = timestamp();
    line.push_back(' ');
    line.append(message);
    line.push_back('\n');

    // One write of the whole line at the end of the file, so lines of several hosts sharing
    // the file do not interleave.
    ipc::FileDescriptor file(::open((logs / "host.log").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
    if (!file) return;
    (void)file.write(line.data(), line.size());
  } catch (...) {
    // Logging never reaches its caller: a line that cannot be written is lost.
  }
}

} // namespace kesto::host
