#pragma once

#include <kesto/ipc/UnixSocketClient.hpp>

#include <optional>
#include <string_view>

namespace kesto::host {

/// The application's identifier: what the launcher starts it by.
inline constexpr std::string_view bundleID = "com.pellatin.kesto";

/// A client connected to the application's socket (`IPCEndpoint::socket()`) for one message,
/// or nothing when the application cannot be reached. A socket that refuses while its server
/// holds "PATH.lock" belongs to an application that runs but is busy: it is tried again, in
/// growing pauses, for as long as a launch is polled (5 s), and never launched. When it is down
/// and `KESTO_NO_LAUNCH` is not set, it is launched first: of the hosts that find it down at the
/// same moment, the one that holds "launch.lock" starts the launcher, waits for its verdict (5 s
/// at most) and then polls the socket 20 times, 0.25 s apart; the others poll until that host
/// lets go of the lock. A launcher that could not be started or that failed ends the launch at
/// once, after one last attempt (and the log says why, with the first line of the launcher's
/// error output). Launchers the host stopped waiting for are reaped once they have ended.
[[nodiscard]] std::optional<ipc::UnixSocketClient> connectWithRetry();

} // namespace kesto::host
