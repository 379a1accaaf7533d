#pragma once

#include <cstddef>
#include <string>

namespace kesto::send {

/// What a reply was, as far as the exit status goes.
enum class Outcome { answered, unreachable, errorReply };

/// Prints one reply as a line of JSON on standard output (indented when `pretty`), says on
/// standard error when it is "app.unreachable" or the application's "error", and tells which.
/// Throws DeliveryError when the reply is not JSON.
[[nodiscard]] Outcome print(const std::string& reply, std::size_t requestSize, bool pretty);

} // namespace kesto::send
