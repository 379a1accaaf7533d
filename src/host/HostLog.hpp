#pragma once

#include <string>
#include <string_view>

namespace kesto::host {

/// Appends "yyyy-MM-dd HH:mm:ss.SSS <message>\n" (local time) to host.log in the "logs" folder
/// of the support directory: `KESTO_SUPPORT_DIR`, else the application support directory +
/// "Kesto". Everything is resolved afresh for every line; every failure loses the line quietly.
void log(std::string_view message) noexcept;

/// The current local time as "yyyy-MM-dd HH:mm:ss.SSS".
[[nodiscard]] std::string timestamp();

} // namespace kesto::host
