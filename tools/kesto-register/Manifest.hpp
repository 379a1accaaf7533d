#pragma once

// The native-messaging host manifest: building it, writing it safely, checking it.

#include "Locations.hpp"

#include <cstddef>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace kesto::registrar {

/// The host's name as extensions pass it to connectNative and sendNativeMessage.
inline constexpr const char* hostName = "com.pellatin.kesto";

/// No manifest comes near this size (a name, a path and a list of extensions); a larger file
/// at the manifest's place is not one and is not read.
inline constexpr std::size_t maxManifestSize = 64 * 1024;

/// A manifest that could not be written, removed or read; the message says where and why.
class ManifestError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

/// The manifest file inside a manifest directory.
[[nodiscard]] std::filesystem::path manifestFile(const std::filesystem::path& directory);

/// The manifest's text: Chromium's lists `chrome-extension://ID/` origins, Firefox's add-on ids.
[[nodiscard]] std::string manifestText(Family family, const std::filesystem::path& host,
                                       const std::vector<std::string>& extensionIDs);

enum class WriteOutcome { created, updated, unchanged, replacedLink };

/// Writes `text` as the manifest in `directory`, creating the directory. The file is replaced
/// atomically; a symbolic link in its place is replaced, never written through.
WriteOutcome writeManifest(const std::filesystem::path& directory, const std::string& text);

/// Removes the manifest (or whatever stands in its place) from `directory`; false when absent.
bool removeManifest(const std::filesystem::path& directory);

/// What `--check` found in one manifest file.
struct CheckResult {
  enum class Status { ok, missing, problem } status;
  std::filesystem::path host;        ///< the host it names, when it names one
  std::vector<std::string> problems; ///< one sentence each
  std::vector<std::string> allowed;  ///< the extension ids it allows, in its order
};

/// Checks the manifest at `file` for a browser of `family`: valid, names our host with an
/// executable path, and allows every id in `extensionIDs`.
[[nodiscard]] CheckResult checkManifest(const std::filesystem::path& file, Family family,
                                        const std::vector<std::string>& extensionIDs);

/// True when `path` is an absolute path to a regular file that we may execute.
[[nodiscard]] bool isExecutableFile(const std::filesystem::path& path);

} // namespace kesto::registrar
