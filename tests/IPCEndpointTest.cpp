#include "support/ScriptedPeer.hpp"

#include "detail/SocketLocation.hpp"
#include "platform/Platform.hpp"

#include <kesto/ipc/IPCEndpoint.hpp>
#include <kesto/ipc/UnixSocketClient.hpp>

#include <gtest/gtest.h>

#include <pwd.h>

#include <array>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace {

using kesto::ipc::FileDescriptor;
using kesto::ipc::UnixSocketClient;
namespace IPCEndpoint = kesto::ipc::IPCEndpoint;
namespace platform = kesto::platform;
namespace detail = kesto::ipc::detail;
using namespace kesto::test;

/// Sets or removes environment variables and puts back what was there before.
class EnvironmentGuard {
public:
  EnvironmentGuard(std::initializer_list<const char*> names) {
    for (const char* name : names) {
      const char* value = std::getenv(name);
      saved_[name] = value ? std::optional<std::string>(value) : std::nullopt;
    }
  }
  EnvironmentGuard(const EnvironmentGuard&) = delete;
  EnvironmentGuard& operator=(const EnvironmentGuard&) = delete;
  ~EnvironmentGuard() {
    for (const auto& [name, value] : saved_)
      set(name.c_str(), value);
  }
  static void set(const char* name, const std::optional<std::string>& value) {
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }

private:
  std::map<std::string, std::optional<std::string>> saved_;
};

std::string passwordHome() {
  std::array<char, 4096> scratch{};
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, scratch.data(), scratch.size(), &found) != 0 || found == nullptr) return "";
  return found->pw_dir;
}

/// macOS's default socket for a given HOME.
[[maybe_unused]] std::string appleDefault(const std::string& home) {
  if (const auto group = platform::applicationGroup()) return detail::groupContainerSocket(passwordHome(), *group);
  return home + "/Library/Application Support/Kesto/kesto.sock";
}

TEST(IPCEndpoint, ResolvesSocketFromEnvironmentOnEveryCall) {
  TempDir dir;
  const std::string home = (dir / "home").native();
  // The default location exists, so KESTO_SOCKET is seen to win over a real directory.
#if defined(__linux__)
  std::filesystem::create_directories(dir / "home/.local/share/Kesto");
#else
  std::filesystem::create_directories(dir / "home/Library/Application Support/Kesto");
#endif
  const std::string xdg = (dir / "xdg").native();
  const auto none = std::nullopt;
  const struct {
    std::string name;
    std::optional<std::string> socket, xdgDataHome, home;
    std::string expected;
  } cases[] = {
    {"KESTO_SOCKET wins", "/run/elsewhere/app.sock", xdg, home, "/run/elsewhere/app.sock"},
    {"KESTO_SOCKET empty is taken as it is", "", xdg, home, ""},
    {"KESTO_SOCKET relative is taken as it is", "rel/app.sock", none, home, "rel/app.sock"},
#if defined(__APPLE__)
    // Application Support below HOME, else below the password database's home; in a build
    // with an application group, that group's container below the password database's home.
    {"HOME (XDG_DATA_HOME is not read here)", // portable: set to show it is ignored
     none, xdg, home, appleDefault(home)},
    {"password database without HOME", none, none, none, appleDefault(passwordHome())},
#else
    {"absolute XDG_DATA_HOME", none, xdg, home, xdg + "/Kesto/kesto.sock"},
    {"relative XDG_DATA_HOME is ignored", none, "relative/data", home, home + "/.local/share/Kesto/kesto.sock"},
    {"empty XDG_DATA_HOME is ignored", none, "", home, home + "/.local/share/Kesto/kesto.sock"},
    {"HOME fallback", none, none, home, home + "/.local/share/Kesto/kesto.sock"},
    {"password database without HOME", none, none, none, passwordHome() + "/.local/share/Kesto/kesto.sock"},
#endif
  };
  EnvironmentGuard guard{"KESTO_SOCKET", "XDG_DATA_HOME", "HOME"}; // portable: restored on both systems
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EnvironmentGuard::set("KESTO_SOCKET", c.socket);
    EnvironmentGuard::set("XDG_DATA_HOME", c.xdgDataHome); // portable: macOS's cases show that it is ignored
    EnvironmentGuard::set("HOME", c.home);
    EXPECT_EQ(IPCEndpoint::socket().native(), c.expected);
  }
}

TEST(IPCEndpoint, RelativeSocketIsFoundFromWorkingDirectory) {
  TempDir dir;
  ScriptedPeer peer(dir / "app.sock", [](int, FileDescriptor& s) {
    (void)readFrame(s.get());
    writeAll(s.get(), frame("here"));
  });
  EnvironmentGuard guard{"KESTO_SOCKET"};
  ::setenv("KESTO_SOCKET", "app.sock", 1);
  const auto previous = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  std::string reply;
  try {
    UnixSocketClient client(IPCEndpoint::socket());
    reply = client.roundTrip("where");
    client.closeConnection();
  } catch (const std::exception& e) {
    ADD_FAILURE() << e.what();
  }
  std::filesystem::current_path(previous);
  EXPECT_EQ(reply, "here");
}

// The application group's socket (a macOS build setting) is built by a pure function, checked
// here on every system. The socket address holds 104 bytes with the final NUL.
constexpr std::string_view teamGroup = "ABCDE12345.com.pellatin.kesto";

TEST(IPCEndpoint, GroupContainerSocketOfATypicalHomeFitsTheAddress) {
  const auto path = detail::groupContainerSocket("/Users/alexandra.pellatin", teamGroup);
  EXPECT_EQ(path.native(),
            "/Users/alexandra.pellatin/Library/Group Containers/ABCDE12345.com.pellatin.kesto/Kesto/kesto.sock");
  EXPECT_LE(path.native().size() + 1, 104u) << path;
}

TEST(IPCEndpoint, ClientRefusesGroupContainerSocketPastTheAddressLimit) {
  // Homes of /Users/ and a name: the longest whose socket fits, and one byte longer.
  const std::size_t withoutName = detail::groupContainerSocket("/Users/n", teamGroup).native().size() - 1;
  ASSERT_LT(withoutName, 103u);
  const std::string longestName(103 - withoutName, 'n');
  const auto fits = detail::groupContainerSocket("/Users/" + longestName, teamGroup);
  const auto tooLong = detail::groupContainerSocket("/Users/" + longestName + "n", teamGroup);
  ASSERT_EQ(fits.native().size(), 103u);
  ASSERT_EQ(tooLong.native().size(), 104u);
  EXPECT_EQ(longestName.size(), 24u) << "user names of up to 24 bytes fit with a group of this length";

  const auto failure = [](const std::filesystem::path& path) -> std::string {
    try {
      UnixSocketClient client(path);
    } catch (const UnixSocketClient::ClientError& e) {
      return e.what();
    }
    return "(connected)";
  };
  // Nothing listens there: the one that fits gets as far as connecting.
  EXPECT_TRUE(failure(fits).starts_with("ipc-client: connect failed: ")) << failure(fits);
  EXPECT_EQ(failure(tooLong), "ipc-client: socket path too long");
}

} // namespace
