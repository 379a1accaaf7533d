#pragma once

#include "Options.hpp"

#include <kesto/ipc/FileDescriptor.hpp>

#include <filesystem>
#include <string>
#include <sys/types.h>

namespace kesto::send {

/// KestoHost beside this program (when started by a path and the host is there), else the name
/// alone, which is looked up on PATH.
[[nodiscard]] std::filesystem::path defaultHost(const char* argv0);

/// A started KestoHost, as a browser starts it: frames go to its standard input, replies come
/// from its standard output. Ending it closes its input, so that it ends too.
class HostProcess {
public:
  /// Starts `program`, with KESTO_SOCKET set to the options' socket when they name one.
  /// Throws DeliveryError.
  HostProcess(const std::filesystem::path& program, const Options& options);
  HostProcess(const HostProcess&) = delete;
  HostProcess& operator=(const HostProcess&) = delete;
  ~HostProcess();

  /// Sends one message and returns the host's reply, within the options' time limit. Throws
  /// DeliveryError.
  [[nodiscard]] std::string roundTrip(const std::string& message);

private:
  const Options& options_;
  ipc::FileDescriptor toHost_;
  ipc::FileDescriptor fromHost_;
  pid_t pid_ = -1;
  bool inExchange_ = false;
};

} // namespace kesto::send
