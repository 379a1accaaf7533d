// Builds against the installed library only: writes a ping and frames it.

#include <kesto/ipc.hpp>

#include <iostream>

int main() {
  using namespace kesto::ipc;
  const std::string body = toJSON(Envelope<EmptyPayload>({.id = "install-check", .type = MessageType::ping}));
  const std::string frame = NativeMessagingCodec::encode(body);
  std::cout << body << " " << frame.size() << "\n";
  return frame.size() == body.size() + 4 ? 0 : 1;
}
