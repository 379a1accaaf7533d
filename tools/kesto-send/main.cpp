// kesto-send: sends messages to the application as the browser would, and prints each reply
// as one line of JSON on standard output.

#include "Delivery.hpp"
#include "HostRelay.hpp"
#include "Messages.hpp"
#include "Options.hpp"
#include "Replies.hpp"

#include <kesto/ipc/IPCEndpoint.hpp>
#include <kesto/ipc/NativeMessagingCodec.hpp>

#include <csignal>
#include <cstddef>
#include <exception>
#include <filesystem>
#include <iostream>
#include <memory>

namespace {
/// Chromium's renderer refuses a message to a host over 64 MiB, so a browser never sends one.
constexpr std::size_t browserMessageLimit = 64 * 1024 * 1024;
} // namespace

int main(int argc, char** argv) {
  using namespace kesto::send;
  namespace tools = kesto::tools;
  // A host that dies must show up as EPIPE on its pipe, not end this program.
  std::signal(SIGPIPE, SIG_IGN);
  Options options;
  try {
    options = parse(argc, argv);
  } catch (const tools::UsageError& e) {
    return tools::usageFailure(program, e);
  }

  const std::size_t limit = options.direct ? static_cast<std::size_t>(kesto::ipc::NativeMessagingCodec::maxOutgoingSize)
                                           : browserMessageLimit;
  MessageSource source(options, limit);
  bool unreachable = false;
  bool errorReply = false;
  try {
    const std::filesystem::path socket = options.direct
                                             ? (options.socket ? *options.socket : kesto::ipc::IPCEndpoint::socket())
                                             : std::filesystem::path();
    std::unique_ptr<HostRelay> host; // started with the first message, so that bad input starts nothing
    while (const auto message = source.next()) {
      std::string reply;
      if (options.direct) {
        reply = askDirectly(socket, *message, options);
      } else {
        if (!host) host = std::make_unique<HostRelay>(options.host ? *options.host : defaultHost(argv[0]), options);
        reply = host->roundTrip(*message);
      }
      const Outcome outcome = print(reply, message->size(), options.pretty);
      unreachable = unreachable || outcome == Outcome::unreachable;
      errorReply = errorReply || outcome == Outcome::errorReply;
    }
  } catch (const tools::UsageError& e) {
    return tools::usageFailure(program, e);
  } catch (const std::exception& e) {
    std::cerr << "kesto-send: " << e.what() << "\n";
    return tools::exitFailure;
  }
  if (unreachable) return tools::exitFailure;
  return errorReply ? exitErrorReply : tools::exitSuccess;
}
