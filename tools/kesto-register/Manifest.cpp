#include "Manifest.hpp"

#include <kesto/ipc/FileDescriptor.hpp>
#include <kesto/ipc/FrameIO.hpp>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kesto::registrar {

namespace fs = std::filesystem;
using kesto::ipc::FileDescriptor;

namespace {

std::string systemReason() { return std::strerror(errno); }

/// What stands at a path, in words, when it is not a regular file.
std::string kindOf(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  if (S_ISLNK(mode)) return "a symbolic link";
  return "not a regular file";
}

constexpr const char* removeIt = "; remove it and run kesto-register";

std::string notAManifest(mode_t mode) { return "is " + kindOf(mode) + ", not a manifest file"; }

std::string tooLarge(std::uintmax_t size) {
  return "is " + std::to_string(size) + " bytes, more than any manifest can be (" +
         std::to_string(maxManifestSize / 1024) + " KiB)";
}

/// The content of the manifest file at `file`. Only a regular file is opened (a FIFO would
/// wait for a writer, a device may act on being opened), never through a symbolic link, and it
/// is never read beyond the largest manifest there can be. Throws ManifestError with the reason.
std::string readManifestFile(const fs::path& file) {
  struct stat info {};
  if (::lstat(file.c_str(), &info) != 0) throw ManifestError("cannot be read: " + systemReason());
  if (!S_ISREG(info.st_mode)) throw ManifestError(notAManifest(info.st_mode) + removeIt);
  // O_NONBLOCK: should a FIFO take the file's place after lstat, open does not wait for it.
  FileDescriptor fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) throw ManifestError("cannot be read: " + systemReason());
  if (::fstat(fd.get(), &info) != 0) throw ManifestError("cannot be read: " + systemReason());
  if (!S_ISREG(info.st_mode)) throw ManifestError(notAManifest(info.st_mode) + removeIt);
  if (static_cast<std::uintmax_t>(info.st_size) > maxManifestSize) {
    throw ManifestError(tooLarge(static_cast<std::uintmax_t>(info.st_size)) + removeIt);
  }
  std::string content;
  char buffer[4096];
  for (;;) {
    const ssize_t n = fd.read(buffer, sizeof buffer);
    if (n < 0) throw ManifestError("cannot be read: " + systemReason());
    if (n == 0) return content;
    content.append(buffer, static_cast<std::size_t>(n));
    // It grew while being read.
    if (content.size() > maxManifestSize) throw ManifestError(tooLarge(content.size()) + removeIt);
  }
}

/// A temporary file that is removed unless it was renamed into place.
class TemporaryFile {
public:
  explicit TemporaryFile(const fs::path& directory) {
    std::string pattern = (directory / (std::string(".") + hostName + ".json.XXXXXX")).string();
    // mkstemp opens with O_EXCL: it creates a new file and never follows a planted link.
    fd_ = FileDescriptor(::mkstemp(pattern.data()));
    if (!fd_) throw ManifestError("cannot create a file in " + directory.string() + ": " + systemReason());
    path_ = pattern;
  }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  ~TemporaryFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }

  void write(const std::string& text) {
    if (!kesto::ipc::FrameIO::writeAll(fd_, text))
      throw ManifestError("cannot write " + path_.string() + ": " + systemReason());
    // Browsers read the manifest as other processes; system-level ones as other users.
    if (::fchmod(fd_.get(), 0644) != 0 || ::fsync(fd_.get()) != 0) {
      throw ManifestError("cannot write " + path_.string() + ": " + systemReason());
    }
  }

  /// rename(2) replaces the entry itself, so a symbolic link there is replaced, not followed.
  void moveTo(const fs::path& target) {
    fd_.close();
    if (::rename(path_.c_str(), target.c_str()) != 0) {
      throw ManifestError("cannot write " + target.string() + ": " + systemReason());
    }
    path_.clear();
  }

private:
  FileDescriptor fd_;
  fs::path path_;
};

const nlohmann::json* member(const nlohmann::json& object, const char* key) {
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

/// Checks the list of allowed extensions against the ids that should be there.
void checkAllowed(const nlohmann::json& manifest, Family family, const std::vector<std::string>& extensionIDs,
                  std::vector<std::string>& problems) {
  const char* key = family == Family::chromium ? "allowed_origins" : "allowed_extensions";
  const char* otherKey = family == Family::chromium ? "allowed_extensions" : "allowed_origins";
  const nlohmann::json* list = member(manifest, key);
  if (list == nullptr) {
    if (member(manifest, otherKey) != nullptr) {
      problems.push_back(
          family == Family::chromium
              ? "this is a Firefox manifest (\"allowed_extensions\"); Chromium-family browsers need "
                "\"allowed_origins\""
              : "this is a Chromium manifest (\"allowed_origins\"); Firefox needs \"allowed_extensions\"");
    } else {
      problems.push_back(std::string("no \"") + key + "\" list");
    }
    return;
  }
  if (!list->is_array() || !std::all_of(list->begin(), list->end(), [](const auto& e) { return e.is_string(); })) {
    problems.push_back(std::string("\"") + key + "\" is not a list of strings");
    return;
  }
  if (list->empty()) problems.push_back("allows no extension");
  for (const auto& entry : *list) {
    const auto& text = entry.get_ref<const std::string&>();
    if (family == Family::chromium && text.find('*') != std::string::npos) {
      problems.push_back("wildcards are not allowed in \"allowed_origins\": " + text);
    }
  }
  for (const std::string& id : extensionIDs) {
    const std::string wanted = family == Family::chromium ? "chrome-extension://" + id + "/" : id;
    if (std::find(list->begin(), list->end(), wanted) == list->end()) {
      problems.push_back("does not allow " + wanted);
    }
  }
}

} // namespace

fs::path manifestFile(const fs::path& directory) { return directory / (std::string(hostName) + ".json"); }

std::string manifestText(Family family, const fs::path& host, const std::vector<std::string>& extensionIDs) {
  nlohmann::ordered_json manifest;
  manifest["name"] = hostName;
  manifest["description"] = "Kesto browser bridge";
  manifest["path"] = host.string();
  manifest["type"] = "stdio";
  nlohmann::ordered_json allowed = nlohmann::ordered_json::array();
  for (const std::string& id : extensionIDs) {
    allowed.push_back(family == Family::chromium ? "chrome-extension://" + id + "/" : id);
  }
  manifest[family == Family::chromium ? "allowed_origins" : "allowed_extensions"] = std::move(allowed);
  return manifest.dump(2) + "\n";
}

WriteOutcome writeManifest(const fs::path& directory, const std::string& text) {
  std::error_code error;
  fs::create_directories(directory, error);
  if (error) throw ManifestError("cannot create " + directory.string() + ": " + error.message());

  const fs::path target = manifestFile(directory);
  WriteOutcome outcome = WriteOutcome::created;
  struct stat info {};
  if (::lstat(target.c_str(), &info) == 0) {
    if (S_ISLNK(info.st_mode)) {
      outcome = WriteOutcome::replacedLink;
    } else if (!S_ISREG(info.st_mode)) {
      // Not ours to remove: someone put it there.
      throw ManifestError(target.string() + " " + notAManifest(info.st_mode) + removeIt + " again");
    } else {
      outcome = WriteOutcome::updated;
      try {
        if (readManifestFile(target) == text) return WriteOutcome::unchanged;
      } catch (const ManifestError&) {
        // Unreadable or oversized: it is replaced like any outdated manifest.
      }
    }
  }
  TemporaryFile temporary(directory);
  temporary.write(text);
  temporary.moveTo(target);
  return outcome;
}

bool removeManifest(const fs::path& directory) {
  const fs::path target = manifestFile(directory);
  if (::unlink(target.c_str()) == 0) return true;
  if (errno == ENOENT || errno == ENOTDIR) return false;
  throw ManifestError("cannot remove " + target.string() + ": " + systemReason());
}

bool isExecutableFile(const fs::path& path) {
  struct stat info {};
  return path.is_absolute() && ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
         ::access(path.c_str(), X_OK) == 0;
}

CheckResult checkManifest(const fs::path& file, Family family, const std::vector<std::string>& extensionIDs) {
  CheckResult result{CheckResult::Status::problem, {}, {}, {}};
  struct stat info {};
  if (::lstat(file.c_str(), &info) != 0) {
    result.status = CheckResult::Status::missing;
    return result;
  }
  if (S_ISLNK(info.st_mode)) {
    result.problems.push_back("is a symbolic link; run kesto-register to replace it with a file");
    return result;
  }
  std::string text;
  try {
    text = readManifestFile(file);
  } catch (const ManifestError& e) {
    result.problems.push_back(e.what());
    return result;
  }
  nlohmann::json manifest;
  try {
    manifest = nlohmann::json::parse(text);
  } catch (const nlohmann::json::parse_error&) {
    result.problems.push_back("is not valid JSON");
    return result;
  }
  if (!manifest.is_object()) {
    result.problems.push_back("is not a JSON object");
    return result;
  }

  const nlohmann::json* name = member(manifest, "name");
  if (name == nullptr || *name != hostName) {
    result.problems.push_back(std::string("\"name\" is not \"") + hostName + "\"");
  }
  const nlohmann::json* type = member(manifest, "type");
  if (type == nullptr || *type != "stdio") result.problems.push_back("\"type\" is not \"stdio\"");
  const nlohmann::json* path = member(manifest, "path");
  if (path == nullptr || !path->is_string()) {
    result.problems.push_back("no \"path\" to the host");
  } else {
    result.host = path->get<std::string>();
    if (!result.host.is_absolute()) {
      result.problems.push_back("\"path\" is not absolute: " + result.host.string());
    } else if (!isExecutableFile(result.host)) {
      result.problems.push_back("host is not an executable file: " + result.host.string());
    }
  }
  checkAllowed(manifest, family, extensionIDs, result.problems);
  if (const nlohmann::json* list =
          member(manifest, family == Family::chromium ? "allowed_origins" : "allowed_extensions");
      list != nullptr && list->is_array()) {
    for (const auto& entry : *list) {
      if (!entry.is_string()) continue;
      std::string id = entry.get<std::string>();
      if (family == Family::chromium && id.starts_with("chrome-extension://") && id.ends_with("/")) {
        id = id.substr(19, id.size() - 20);
      }
      result.allowed.push_back(std::move(id));
    }
  }
  if (result.problems.empty()) result.status = CheckResult::Status::ok;
  return result;
}

} // namespace kesto::registrar
