#pragma once

#include "Options.hpp"

#include <filesystem>
#include <stdexcept>
#include <string>

namespace kesto::send {

/// The application could not be asked or did not answer.
struct DeliveryError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

/// "no reply within N s", N as the command line gave it.
[[nodiscard]] std::string timeoutReason(const Options& options);

/// Why an application that is running may still leave a message unanswered.
[[nodiscard]] std::string unansweredReasons();

/// One exchange straight with the application at `socket`, on a connection of its own, within
/// the time limit of the options. Throws DeliveryError; a message too large for the socket
/// throws the codec's error, before anything is sent.
[[nodiscard]] std::string askDirectly(const std::filesystem::path& socket, const std::string& message,
                                      const Options& options);

} // namespace kesto::send
