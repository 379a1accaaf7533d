#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kesto::host {

/// The size at which host.log is moved to host.log.1 (replacing the one before), so that the
/// two files together hold at most twice this.
inline constexpr std::size_t logRotationSize = std::size_t{1} << 20;

/// Appends "yyyy-MM-dd HH:mm:ss.SSS <message>\n" (local time) to host.log in the "logs" folder
/// of the support directory. Everything is resolved afresh for every line; every failure loses
/// the line quietly.
void log(std::string_view message) noexcept;

/// The current local time as "yyyy-MM-dd HH:mm:ss.SSS".
[[nodiscard]] std::string timestamp();

} // namespace kesto::host
