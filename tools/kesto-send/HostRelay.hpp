#pragma once

#include "HostProcess.hpp"
#include "Options.hpp"

#include <filesystem>
#include <string>

namespace kesto::send {

/// KestoHost beside this program (when started by a path and the host is there), else the name
/// alone, which is looked up on PATH.
[[nodiscard]] std::filesystem::path defaultHost(const char* argv0);

/// Messages relayed through a started KestoHost, as a browser relays them. Ending it closes the
/// host's input, so that it ends too.
class HostRelay {
public:
  /// Starts `program`, with KESTO_SOCKET set to the options' socket when they name one.
  /// Throws DeliveryError.
  HostRelay(const std::filesystem::path& program, const Options& options);
  HostRelay(const HostRelay&) = delete;
  HostRelay& operator=(const HostRelay&) = delete;
  ~HostRelay();

  /// Sends one message and returns the host's reply, within the options' time limit. Throws
  /// DeliveryError.
  [[nodiscard]] std::string roundTrip(const std::string& message);

private:
  const Options& options_;
  tools::HostProcess host_;
  bool inExchange_ = false;
};

} // namespace kesto::send
