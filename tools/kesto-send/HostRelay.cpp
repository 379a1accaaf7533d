#include "HostRelay.hpp"

#include "Delivery.hpp"

#include <kesto/ipc/NativeMessagingCodec.hpp>

#include <chrono>
#include <cstring>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace kesto::send {

namespace {

namespace fs = std::filesystem;
using ipc::NativeMessagingCodec::maxOutgoingSize;
using tools::HostProcess;

bool isExecutable(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

/// `program` as kesto-send starts it: by itself, with our environment and KESTO_SOCKET set to the
/// options' socket when they name one.
platform::ChildSetup hostSetup(const fs::path& program, const Options& options) {
  platform::ChildSetup host;
  host.arguments = {program.string()};
  host.searchPath = !program.has_parent_path();
  host.environment.emplace();
  for (std::string& entry : platform::currentEnvironment())
    if (!options.socket || !std::string_view(entry).starts_with("KESTO_SOCKET="))
      host.environment->push_back(std::move(entry));
  if (options.socket) host.environment->push_back("KESTO_SOCKET=" + options.socket->string());
  return host;
}

HostProcess startHost(const fs::path& program, const Options& options) {
  try {
    return HostProcess(hostSetup(program, options));
  } catch (const HostProcess::StartError& e) {
    const char* reason = std::strerror(e.code().value());
    switch (e.step) {
    case HostProcess::StartError::Step::pipe:
      throw DeliveryError(std::string("cannot make a pipe: ") + reason);
    case HostProcess::StartError::Step::pipeSetup:
      throw DeliveryError(std::string("cannot set up a pipe: ") + reason);
    case HostProcess::StartError::Step::start:
      break;
    }
    if (e.code().value() == ENOENT && !program.has_parent_path())
      throw DeliveryError("cannot find " + program.string() + (options.host ? "" : " beside kesto-send or") +
                          " on PATH; give --host PATH");
    throw DeliveryError("cannot start " + program.string() + ": " + reason);
  }
}

} // namespace

fs::path defaultHost(const char* argv0) {
  const std::string_view self = argv0;
  if (self.find('/') != std::string_view::npos) {
    fs::path beside = fs::path(self).parent_path() / "KestoHost";
    if (isExecutable(beside)) return beside;
  }
  return "KestoHost";
}

HostRelay::HostRelay(const fs::path& program, const Options& options)
    : options_(options), host_(startHost(program, options)) {}

HostRelay::~HostRelay() {
  host_.closeInput();
  // A host left inside an exchange is still waiting for the application and would not see
  // the end of its input.
  if (inExchange_) host_.stop();
}

std::string HostRelay::roundTrip(const std::string& message) {
  inExchange_ = true;
  if (!host_.send(message)) throw DeliveryError("KestoHost stopped reading its input");
  auto reply = host_.receive(std::chrono::steady_clock::now() + options_.timeout);
  switch (reply.outcome) {
  case HostProcess::Reply::Outcome::answered:
    break;
  case HostProcess::Reply::Outcome::ended:
    throw DeliveryError("KestoHost ended without a reply");
  case HostProcess::Reply::Outcome::timedOut:
    throw DeliveryError(timeoutReason(options_) + ": KestoHost is still waiting for the application " +
                        unansweredReasons());
  case HostProcess::Reply::Outcome::tooLarge:
    // A browser closes the port on a larger reply; the host never writes one.
    throw DeliveryError("KestoHost announced a reply of " + std::to_string(reply.announced) +
                        " bytes, more than a browser accepts (" + std::to_string(maxOutgoingSize) + ")");
  }
  inExchange_ = false;
  return std::move(reply.body);
}

} // namespace kesto::send
