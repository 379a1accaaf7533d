#pragma once

#include <filesystem>
#include <string_view>

namespace kesto::ipc::detail {

/// The socket's path inside the container of application group `group` for the user whose
/// home is `home`: home/Library/Group Containers/<group>/Kesto/kesto.sock. Only builds the
/// path, the same on every system, so that it is checked on Linux too.
[[nodiscard]] std::filesystem::path groupContainerSocket(const std::filesystem::path& home, std::string_view group);

} // namespace kesto::ipc::detail
