#pragma once

// What kesto-register knows of the browsers on this machine and of the extension ids they take,
// shared by registering, checking and removing.

#include "Locations.hpp"

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace kesto::registrar {

/// Chromium's ids are 32 letters a-p (a hash written in base 16 with the digits a-p).
[[nodiscard]] bool isChromiumID(std::string_view id);

/// Firefox add-on ids are an email-like name@domain or a braced UUID.
[[nodiscard]] bool isFirefoxID(std::string_view id);

/// The user's home directory. Throws std::runtime_error when there is none.
[[nodiscard]] std::filesystem::path homeDirectory();

/// True when something stands at `path`; a symbolic link counts even if it dangles.
[[nodiscard]] bool present(const std::filesystem::path& path);

/// True when the browser is installed in a sandbox of its own (Flatpak, Snap).
[[nodiscard]] bool sandboxed(const Location& location);

/// True when the browser is installed for this user: one of its directories exists, or its
/// program does (installed, never started yet).
[[nodiscard]] bool installed(const Location& location);

/// Says, for each sandboxed install of the browser, what it needs to reach KestoHost.
void explainSandboxes(const Location& location);

/// "no A" or "no A or B": what was looked for and not found.
[[nodiscard]] std::string notFound(const Location& location);

/// The ids in `list` joined by ", ".
[[nodiscard]] std::string joined(const std::vector<std::string>& list);

[[nodiscard]] bool contains(const std::vector<std::string>& list, const std::string& item);

} // namespace kesto::registrar
