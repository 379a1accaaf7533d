#include "Replies.hpp"

#include "Delivery.hpp"

#include <kesto/ipc/Envelope.hpp>

#include <nlohmann/json.hpp>

#include <iostream>
#include <string_view>

namespace kesto::send {

namespace {
/// The application's own answer to a request it cannot serve; not a type of the catalogue.
constexpr std::string_view errorType = "error";
} // namespace

Outcome print(const std::string& reply, std::size_t requestSize, bool pretty) {
  using Json = nlohmann::ordered_json;
  using ipc::NativeMessagingCodec::maxOutgoingSize;
  Json document;
  try {
    document = Json::parse(reply);
  } catch (const Json::exception&) {
    throw DeliveryError("the reply is not JSON: " + reply.substr(0, 200));
  }
  std::cout << (pretty ? document.dump(2) : reply) << std::endl;
  const auto type = document.is_object() ? document.find("type") : document.end();
  if (type == document.end() || !type->is_string()) return Outcome::answered;
  if (*type == ipc::MessageType::appUnreachable) {
    std::cerr << "kesto-send: the application is unreachable (KestoHost answered \"app.unreachable\")\n";
    if (requestSize > static_cast<std::size_t>(maxOutgoingSize))
      std::cerr << "kesto-send: the message is " << requestSize << " bytes; KestoHost relays none over "
                << maxOutgoingSize << "\n";
    return Outcome::unreachable;
  }
  if (type->get<std::string>() == errorType) {
    const auto payload = document.find("payload");
    const bool hasReason = payload != document.end() && payload->is_object() && payload->contains("reason") &&
                           (*payload)["reason"].is_string();
    std::cerr << "kesto-send: the application answered \"error\""
              << (hasReason ? ": " + (*payload)["reason"].get<std::string>() : std::string()) << "\n";
    return Outcome::errorReply;
  }
  return Outcome::answered;
}

} // namespace kesto::send
