/*
 * Answers two kinds of question for the tool's commands: whether an extension id has the form a
 * browser family takes, and whether a browdescribed by a Location is on this machine, sandboxed or
 * not. The id tests look only at the text. The install tests rest on `present`, which looks at the
 * file system afresh on each call, and nothing is cached between calls. The remaining functions
 * turn locations and lists into text for the reports.
 */
#include "Browsers.hpp"

#include "Manifest.hpp"
#include "platform/Platform.hpp"

#include <algorithm>
#include <cctype>
#include <iostream>
#include <stdexcept>
#include <system_error>

namespace kesto::registrar {

namespace fs = std::filesystem;

namespace {

// True for empty text, so callers must test the length themselves where an empty part is not
// allowed.
bool allOf(std::string_view text, bool (*allowed)(char)) { return std::all_of(text.begin(), text.end(), allowed); }

} // namespace

bool isChromiumID(std::string_view id) {
  return id.size() == 32 && allOf(id, [](char c) { return c >= 'a' && c <= 'p'; });
}

bool isFirefoxID(std::string_view id) {
  const auto word = [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '.' || c == '_' || c == '-';
  };
  // Splits at the first '@'. A second one lands in the domain, where `word` refuses it: "a@b@c"
  // fails. The name may be empty, as in "@example.org", but the domain may not.
  if (const auto at = id.find('@'); at != std::string_view::npos) {
    const std::string_view name = id.substr(0, at);
    const std::string_view domain = id.substr(at + 1);
    return allOf(name,
                 [](char c) {
                   // The cast matters: passing a negative char to std::isalnum is undefined
                   // behaviour.
                   return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '.' || c == '_' || c == '-' ||
                          c == '+';
                 }) &&
           !domain.empty() && allOf(domain, word);
  }
  // The size is tested first, which keeps front() and back() off an empty id. 38 is 36 UUID
  // characters plus two braces.
  if (id.size() != 38 || id.front() != '{' || id.back() != '}') return false;
  for (std::size_t i = 1; i < 37; ++i) {
    // Index 0 is the brace, so groups of 8, 4, 4, 4 and 12 digits put the dashes at 9, 14, 19 and
    // 24.
    const bool dash = i == 9 || i == 14 || i == 19 || i == 24;
    if (dash ? id[i] != '-' : std::isxdigit(static_cast<unsigned char>(id[i])) == 0) return false;
  }
  return true;
}

fs::path homeDirectory() {
  if (auto home = kesto::platform::homeDirectory()) return *std::move(home);
  throw std::runtime_error("cannot find the home directory: HOME is not set");
}

// With the error_code overload, a path that cannot be examined, for instance for lack of
// permission, counts as absent instead of throwing.
bool present(const fs::path& path) {
  std::error_code error;
  return fs::exists(fs::symlink_status(path, error));
}

bool sandboxed(const Location& location) {
  return std::any_of(location.sandboxes.begin(), location.sandboxes.end(),
                     [](const Sandbox& sandbox) { return present(sandbox.directory); });
}

bool installed(const Location& location) {
  // A location with no directories to look for counts as installed, as there is nothing to
  // disprove it.
  if (location.detectDirectories.empty() ||
      std::any_of(location.detectDirectories.begin(), location.detectDirectories.end(), present)) {
    return true;
  }
  // Reached only when no directory was found; homeDirectory() throws here when there is no home.
  if (browserProgram(location.browser, homeDirectory())) return true;
  // A sandboxed Firefox reaches hosts through the desktop's portal, which reads the same manifest.
  return location.family == Family::firefox && sandboxed(location);
}

void explainSandboxes(const Location& location) {
  for (const Sandbox& sandbox : location.sandboxes) {
    if (!present(sandbox.directory)) continue;
    std::cout << "  " << location.browser << " installed as a " << sandbox.kind << " (" << sandbox.directory.string()
              << ") ";
    if (location.family == Family::firefox) {
      std::cout << "can start KestoHost only through the desktop's native-messaging portal (xdg-desktop-portal), "
                   "which reads "
                << manifestFile(location.manifestDirectory).string() << "\n";
    } else {
      std::cout << "cannot start KestoHost from inside its sandbox; install " << location.browser
                << " from a package that is not sandboxed\n";
    }
  }
}

// With no directories the text is just "no "; reportMissing avoids that by asking installed()
// first, which is true for an empty list.
std::string notFound(const Location& location) {
  std::string text = "no ";
  for (std::size_t i = 0; i < location.detectDirectories.size(); ++i)
    text += (i == 0 ? "" : " or ") + location.detectDirectories[i].string();
  return text;
}

std::string joined(const std::vector<std::string>& list) {
  std::string text;
  for (const std::string& item : list)
    text += (text.empty() ? "" : ", ") + item;
  return text;
}

bool contains(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

} // namespace kesto::registrar
