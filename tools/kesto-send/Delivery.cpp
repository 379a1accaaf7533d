#include "Delivery.hpp"

#include <kesto/ipc/NativeMessagingCodec.hpp>
#include <kesto/ipc/UnixSocketClient.hpp>

namespace kesto::send {

std::string timeoutReason(const Options& options) { return "no reply within " + options.timeoutText + " s"; }

std::string unansweredReasons() {
  return "(a busy or stopped application does not answer, and a reply over " +
         std::to_string(ipc::NativeMessagingCodec::maxOutgoingSize) + " bytes is never delivered)";
}

std::string askDirectly(const std::filesystem::path& socket, const std::string& message, const Options& options) {
  using ipc::UnixSocketClient;
  // One limit for the whole exchange, the connect included.
  const auto deadline = UnixSocketClient::Deadline::clock::now() + options.timeout;
  try {
    UnixSocketClient client(socket, deadline);
    std::string reply = client.roundTrip(message, deadline);
    client.closeConnection();
    return reply;
  } catch (const UnixSocketClient::ClientError& e) {
    if (e.timedOut())
      throw DeliveryError(timeoutReason(options) + " from the application at " + socket.string() + " " +
                          unansweredReasons());
    throw DeliveryError("cannot reach the application at " + socket.string() + ": " + std::string(e.what()));
  }
}

} // namespace kesto::send
