#pragma once

// Which machine-wide manifests belong to an installed package, and so are put back by it.

#include <filesystem>
#include <optional>
#include <string>

namespace kesto::registrar {

/// The Debian package that owns the machine-wide manifest `file` or copies it into place on
/// every install ("kesto"), or nothing when the manifest is nobody's but the admin's. An edit of
/// a package's manifest lasts only until the package is installed again.
[[nodiscard]] std::optional<std::string> packageOwning(const std::filesystem::path& file);

} // namespace kesto::registrar
