#include "platform/HostPlatform.hpp"

#include "platform/Process.hpp"

#include <cerrno>
#include <sys/mman.h>
#include <system_error>

#if defined(__APPLE__)
#include <stdlib.h> // arc4random_buf
#else
#include <sys/random.h>
#endif

namespace kesto::platform {
namespace {

#if defined(__APPLE__)
// Anonymous memory is backed as it is touched, and there is no reservation to opt out of.
constexpr int lazyMappingFlags = MAP_PRIVATE | MAP_ANON;
#else
constexpr int lazyMappingFlags = MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE;
#endif

} // namespace

#if defined(__APPLE__)

LaunchCommand launcher(std::string_view applicationID) {
#if defined(KESTO_TEST_LAUNCHER)
  // A build for the tests: they put a stand-in of this name on PATH, and no test can start
  // the real application.
  return {KESTO_TEST_LAUNCHER, {"-g", "-b", std::string(applicationID)}, true};
#else
  return {"/usr/bin/open", {"-g", "-b", std::string(applicationID)}, false};
#endif
}

void fillRandom(std::span<std::uint8_t> bytes) { arc4random_buf(bytes.data(), bytes.size()); }

#else

LaunchCommand launcher(std::string_view applicationID) {
  // There are no bundle ids here; the freedesktop equivalent is the desktop-entry id, which
  // gtk-launch starts. /usr/bin/open is openvt or xdg-open on Linux and must never be run.
  return {"gtk-launch", {std::string(applicationID)}, true};
}

void fillRandom(std::span<std::uint8_t> bytes) {
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    const ssize_t n = getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "getrandom");
    }
    filled += static_cast<std::size_t>(n);
  }
}

#endif

void* reserveAddressSpace(std::size_t size) noexcept {
  void* data = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, lazyMappingFlags, -1, 0);
  return data == MAP_FAILED ? nullptr : data;
}

void releaseAddressSpace(void* data, std::size_t size) noexcept { (void)::munmap(data, size); }

pid_t startLauncher(const LaunchCommand& command, int errorOutput) {
  ChildSetup child;
  child.arguments.push_back(command.program);
  child.arguments.insert(child.arguments.end(), command.arguments.begin(), command.arguments.end());
  child.searchPath = command.searchPath;
  // The launcher must not see the frame stream (the browser reads our stdout as lengths),
  // nor the application's socket or anything else the host holds.
  child.streams = {nullStream, nullStream, errorOutput >= 0 ? errorOutput : nullStream};
  child.onlyStandardStreams = true;
  // The host ignores SIGPIPE for itself; the launcher (and an application it starts as its
  // child) must not inherit that.
  child.defaultSigpipe = true;
  return spawnProcess(child);
}

} // namespace kesto::platform
