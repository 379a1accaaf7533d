// kesto-register: writes, checks and removes the native-messaging host manifest that lets
// browsers start KestoHost for the given extensions.

#include "Browsers.hpp"
#include "CommandLine.hpp"
#include "Doctor.hpp"
#include "Locations.hpp"
#include "Manifest.hpp"
#include "Packages.hpp"

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <string>
#include <tuple>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace kesto::registrar;

using kesto::tools::exitFailure;
using kesto::tools::UsageError;

constexpr const char* usageText = R"(Usage: kesto-register [--check | --remove] [options]

Registers KestoHost as the native-messaging host "com.pellatin.kesto" for the current user,
for every browser whose configuration directory exists.

  --extension-id ID   allow this extension (repeatable); a Chromium id is 32 letters a-p,
                      a Firefox add-on id looks like name@example.com or {uuid}
  --host PATH         absolute path of KestoHost, kept as given (default: KestoHost beside
                      this tool, in the folder it was started from)
  --browser NAME      only this browser (repeatable): chrome, chrome-beta, chrome-dev,
                      chrome-canary, chromium, edge, edge-beta, edge-dev, edge-canary, brave,
                      vivaldi, firefox; registers even if its directory does not exist yet
  --user-data-dir DIR
                      a custom Chromium-family user-data directory (--user-data-dir=DIR)
  --system            the machine-wide locations of Chrome, Chromium, Edge and Firefox, for
                      browsers installed now and later (writing them needs root; --check
                      --system does not)
  --replace-ids       allow only the extensions named now; without it a manifest that is
                      there already keeps the extensions it allows, and registering without
                      --extension-id keeps them all
  --check             report, per browser, the manifest it reads (per-user, else
                      machine-wide), whether it is correct and which extensions it allows
  --deep              with --check: start the host as each browser would, send it a ping,
                      and report each link (manifest, host, socket, application, launcher)
                      with the fix for the first broken one
  --remove            remove the manifest, and name a machine-wide one that stays in use
                      and what removes it
  --help              show this text
  --version           show the version

Machine-wide folders (on macOS /Applications too) are looked up below KESTO_REGISTER_ROOT
when it is set to an absolute folder (a staging tree).
)";

enum class Mode { registering, checking, removing };

struct Options {
  Mode mode = Mode::registering;
  std::optional<fs::path> host;
  std::vector<std::string> chromiumIDs;
  std::vector<std::string> firefoxIDs;
  std::vector<std::string> browsers;
  std::optional<fs::path> userDataDir;
  bool system = false;
  bool deep = false;
  bool replaceIDs = false;
};

/// Sorts an extension id into the family that uses its form.
void addExtensionID(Options& options, std::string id) {
  constexpr std::string_view originPrefix = "chrome-extension://";
  std::string_view bare = id;
  if (bare.starts_with(originPrefix)) {
    bare.remove_prefix(originPrefix.size());
    if (bare.ends_with('/')) bare.remove_suffix(1);
  }
  if (isChromiumID(bare)) {
    options.chromiumIDs.emplace_back(bare);
  } else if (isFirefoxID(id)) {
    options.firefoxIDs.push_back(id);
  } else {
    throw UsageError("not an extension id: " + id +
                     " (a Chromium id is 32 letters a-p; a Firefox add-on id looks like name@example.com or {uuid})");
  }
}

const kesto::tools::Program program{"kesto-register", usageText};

Options parse(int argc, char** argv) {
  Options options;
  bool modeGiven = false;
  const auto setMode = [&](Mode mode) {
    if (modeGiven) throw UsageError("--check and --remove cannot be combined");
    modeGiven = true;
    options.mode = mode;
  };
  kesto::tools::CommandLine line(program, argc, argv);
  while (line.next()) {
    if (line.flag("--check")) {
      setMode(Mode::checking);
    } else if (line.flag("--remove")) {
      setMode(Mode::removing);
    } else if (line.flag("--system")) {
      options.system = true;
    } else if (line.flag("--deep")) {
      options.deep = true;
    } else if (line.flag("--replace-ids")) {
      options.replaceIDs = true;
    } else if (line.is("--host")) {
      options.host = line.value();
    } else if (line.is("--extension-id")) {
      addExtensionID(options, line.value());
    } else if (line.is("--browser")) {
      std::string name = line.value();
      const auto& names = browserNames();
      if (std::find(names.begin(), names.end(), name) == names.end()) {
        std::string known;
        for (const std::string& n : names)
          known += (known.empty() ? "" : ", ") + n;
        throw UsageError("unknown browser: " + name + " (one of " + known + ")");
      }
      options.browsers.push_back(std::move(name));
    } else if (line.is("--user-data-dir")) {
      options.userDataDir = fs::absolute(line.value()).lexically_normal();
    } else {
      line.unknown();
    }
  }
  if (options.deep && options.mode != Mode::checking) throw UsageError("--deep goes with --check");
  if (options.replaceIDs &&
      (options.mode != Mode::registering || (options.chromiumIDs.empty() && options.firefoxIDs.empty()))) {
    throw UsageError("--replace-ids goes with --extension-id, when registering");
  }
  if (options.userDataDir) {
    if (options.system) throw UsageError("--user-data-dir and --system cannot be combined");
    if (options.browsers.size() > 1) throw UsageError("--user-data-dir belongs to one browser");
    if (!options.browsers.empty() && familyOf(options.browsers.front()) == Family::firefox) {
      throw UsageError("--user-data-dir is for Chromium-family browsers; Firefox reads manifests only from its "
                       "fixed locations");
    }
  }
  return options;
}

/// The locations to act on, and whether the user named them (then they need not exist yet).
std::pair<std::vector<Location>, bool> selectLocations(const Options& options) {
  if (options.userDataDir) {
    const std::string browser = options.browsers.empty() ? "chromium" : options.browsers.front();
    return {{userDataLocation(browser, *options.userDataDir)}, true};
  }
  if (options.system && options.browsers.empty()) return {systemLocations(), false};
  const std::vector<Location> all = options.system ? std::vector<Location>{} : userLocations(homeDirectory());
  if (options.browsers.empty()) return {all, false};
  std::vector<Location> chosen;
  for (const std::string& browser : options.browsers) {
    if (options.system) {
      if (auto location = systemLocation(browser)) {
        chosen.push_back(std::move(*location));
      } else {
        std::cout << browser << ": skipped, no documented system-level location\n";
      }
      continue;
    }
    const auto it = std::find_if(all.begin(), all.end(), [&](const Location& l) { return l.browser == browser; });
    if (it == all.end()) {
      std::cout << browser << ": skipped, not available on this platform\n";
    } else {
      chosen.push_back(*it);
    }
  }
  return {chosen, true};
}

const char* familyName(Family family) { return family == Family::chromium ? "Chromium" : "Firefox"; }

/// KestoHost beside this tool. A tool started through a symbolic link (Homebrew's bin/ links
/// into a versioned folder) names the host beside the link, so that the manifest stays valid
/// when an upgrade replaces the versioned folder.
fs::path defaultHost(std::string_view argv0) {
  const auto self = executablePath();
  if (!self) throw std::runtime_error("cannot find KestoHost; name it with --host");
  const fs::path besideSelf = self->parent_path() / "KestoHost";
  const auto invoked = invokedPath(argv0);
  if (!invoked || invoked->parent_path() == self->parent_path()) return besideSelf;
  std::error_code error;
  if (!fs::equivalent(*invoked, *self, error)) return besideSelf;
  const fs::path besideLink = invoked->parent_path() / "KestoHost";
  if (!isExecutableFile(besideLink)) return besideSelf;
  // A different host beside the link is not ours to pick.
  if (present(besideSelf) && !fs::equivalent(besideLink, besideSelf, error)) return besideSelf;
  return besideLink;
}

/// The extension ids a readable manifest at `file` allows, in their form for `family`; entries
/// that are no extension id of that family (a wildcard) are not carried on.
std::optional<std::vector<std::string>> allowedIn(const fs::path& file, Family family) {
  const CheckResult result = checkManifest(file, family, {});
  if (result.status == CheckResult::Status::missing) return std::nullopt;
  if (std::any_of(result.problems.begin(), result.problems.end(), [](const std::string& p) {
        return p.starts_with("is not") || p.starts_with("cannot") || p.starts_with("is a") || p.starts_with("is ");
      })) {
    return std::nullopt;
  }
  std::vector<std::string> ids;
  for (const std::string& id : result.allowed) {
    if (family == Family::chromium ? isChromiumID(id) : isFirefoxID(id)) ids.push_back(id);
  }
  return ids;
}

int registerHost(const Options& options, std::string_view argv0) {
  // Links in the host's path are kept: the manifest names the host as the user does.
  const fs::path host = options.host ? *options.host : defaultHost(argv0);
  if (!host.is_absolute()) throw std::runtime_error("host path must be absolute: " + host.string());
  if (!isExecutableFile(host)) throw std::runtime_error("host is not an executable file: " + host.string());
  const bool idsGiven = !options.chromiumIDs.empty() || !options.firefoxIDs.empty();

  const auto [locations, named] = selectLocations(options);
  bool failed = false;
  int registered = 0;
  for (const Location& location : locations) {
    const std::string& browser = location.browser;
    const auto& given = location.family == Family::chromium ? options.chromiumIDs : options.firefoxIDs;
    if (!named && !installed(location)) {
      if (sandboxed(location)) {
        std::cout << browser << ": skipped, sandboxed\n";
        explainSandboxes(location);
      } else if (!location.channel) {
        std::cout << browser << ": skipped, not installed (" << notFound(location) << ")\n";
      }
      continue;
    }
    const fs::path file = manifestFile(location.manifestDirectory);
    // A manifest that is there already keeps the extensions it allows: another extension of
    // the user's must not lose its host because this one was registered.
    const auto before = allowedIn(file, location.family);
    std::vector<std::string> ids;
    if (before && !options.replaceIDs) ids = *before;
    for (const std::string& id : given) {
      if (!contains(ids, id)) ids.push_back(id);
    }
    if (ids.empty()) {
      std::cout << browser << ": skipped, no " << familyName(location.family) << " extension id given\n";
      continue;
    }
    std::string change;
    if (before) {
      std::vector<std::string> added;
      std::vector<std::string> removed;
      for (const std::string& id : ids) {
        if (!contains(*before, id)) added.push_back(id);
      }
      for (const std::string& id : *before) {
        if (!contains(ids, id)) removed.push_back(id);
      }
      if (!added.empty() || !removed.empty()) {
        change = " (allows " + joined(ids) + (added.empty() ? "" : "; added " + joined(added)) +
                 (removed.empty() ? "" : "; removed " + joined(removed)) + ")";
      }
    }
    try {
      switch (writeManifest(location.manifestDirectory, manifestText(location.family, host, ids))) {
      case WriteOutcome::created:
        std::cout << browser << ": registered " << file.string() << "\n";
        break;
      case WriteOutcome::updated:
        std::cout << browser << ": updated " << file.string() << change << "\n";
        break;
      case WriteOutcome::unchanged:
        std::cout << browser << ": already registered " << file.string() << "\n";
        break;
      case WriteOutcome::replacedLink:
        std::cout << browser << ": registered " << file.string() << " (replaced a symbolic link)\n";
        break;
      }
      explainSandboxes(location);
      ++registered;
    } catch (const ManifestError& e) {
      std::cerr << "kesto-register: " << browser << ": " << e.what() << "\n";
      failed = true;
    }
  }
  if (registered == 0 && !failed) {
    if (!idsGiven) throw UsageError("name the extensions to allow with --extension-id");
    std::cerr << "kesto-register: registered for no browser; name one with --browser\n";
    return exitFailure;
  }
  return failed ? exitFailure : 0;
}
int removeHost(const Options& options) {
  const auto [locations, named] = selectLocations(options);
  bool failed = false;
  for (const Location& location : locations) {
    try {
      const fs::path file = manifestFile(location.manifestDirectory);
      const std::optional<std::string> owner = location.machineWide ? packageOwning(file) : std::nullopt;
      if (removeManifest(location.manifestDirectory)) {
        std::cout << location.browser << ": removed " << file.string() << "\n";
        if (owner) {
          std::cout << "  it belongs to the " << *owner << " package, which puts it back on every install; sudo "
                    << "apt-get remove " << *owner << " removes it for good\n";
        }
      } else if (named || !location.channel || installed(location)) {
        std::cout << location.browser << ": not registered\n";
      } else {
        continue;
      }
      // The browser falls back on a machine-wide manifest: the host stays registered through it.
      for (const fs::path& folder : location.fallbackDirectories) {
        const fs::path wide = manifestFile(folder);
        if (location.machineWide || !present(wide)) continue;
        const std::optional<std::string> wideOwner = packageOwning(wide);
        std::cout << "  the machine-wide " << wide.string() << " stays in use; "
                  << (wideOwner ? "it belongs to the " + *wideOwner + " package: sudo apt-get remove " + *wideOwner
                                : "sudo kesto-register --system --remove --browser " + location.browser)
                  << " removes it\n";
      }
    } catch (const ManifestError& e) {
      std::cerr << "kesto-register: " << location.browser << ": " << e.what() << "\n";
      failed = true;
    }
  }
  return failed ? exitFailure : 0;
}

int checkHost(const Options& options, std::string_view argv0) {
  CheckRequest request;
  std::tie(request.locations, request.named) = selectLocations(options);
  request.everyLocation = options.system ? systemLocations() : userLocations(homeDirectory());
  request.everyLocation.insert(request.everyLocation.end(), request.locations.begin(), request.locations.end());
  request.chromiumIDs = options.chromiumIDs;
  request.firefoxIDs = options.firefoxIDs;
  request.userDataDir = options.userDataDir;
  request.deep = options.deep;
  request.hostBeside = [argv0]() -> std::optional<fs::path> {
    try {
      if (const fs::path candidate = defaultHost(argv0); isExecutableFile(candidate)) return candidate;
    } catch (const std::exception&) {
    }
    return std::nullopt;
  };
  return checkBrowsers(std::cout, request) ? 0 : exitFailure;
}

} // namespace

int main(int argc, char** argv) {
  try {
    const Options options = parse(argc, argv);
    // The chain's check writes to a host that may have ended: EPIPE is an answer, not a crash.
    if (options.deep) std::signal(SIGPIPE, SIG_IGN);
    if (options.system && options.mode != Mode::checking && ::geteuid() != 0 &&
        std::getenv("KESTO_REGISTER_ROOT") == nullptr) {
      throw std::runtime_error("--system writes machine-wide manifests and needs root");
    }
    switch (options.mode) {
    case Mode::registering:
      return registerHost(options, argc > 0 ? argv[0] : "");
    case Mode::checking:
      return checkHost(options, argc > 0 ? argv[0] : "");
    case Mode::removing:
      return removeHost(options);
    }
  } catch (const UsageError& e) {
    return kesto::tools::usageFailure(program, e);
  } catch (const std::exception& e) {
    std::cerr << "kesto-register: " << e.what() << "\n";
    return exitFailure;
  }
  return exitFailure;
}
