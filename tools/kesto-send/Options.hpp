#pragma once

#include "CommandLine.hpp"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kesto::send {

/// The exit status when every message got a reply, but one was the application's "error".
inline constexpr int exitErrorReply = 3;

/// kesto-send's name and usage text.
extern const tools::Program program;

/// The command line.
struct Options {
  bool direct = false;
  bool pretty = false;
  std::optional<std::filesystem::path> socket;
  std::optional<std::filesystem::path> host;
  std::optional<std::string> id;
  std::optional<std::string> envelope;
  std::chrono::milliseconds timeout{30000};
  std::string timeoutText = "30";
  std::vector<std::string> positional;
};

/// The options of the command line. Throws tools::UsageError.
[[nodiscard]] Options parse(int argc, char** argv);

} // namespace kesto::send
