// kesto-register: writes, checks and removes the native-messaging host manifest that lets
// browsers start KestoHost for the given extensions.

#include "CommandLine.hpp"
#include "Doctor.hpp"
#include "Locations.hpp"
#include "Manifest.hpp"
#include "Packages.hpp"
#include "platform/Platform.hpp"

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <map>
#include <string>
#include <sys/stat.h>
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

bool allOf(std::string_view text, bool (*allowed)(char)) { return std::all_of(text.begin(), text.end(), allowed); }

/// Chromium's ids are 32 letters a-p (a hash written in base 16 with the digits a-p).
bool isChromiumID(std::string_view id) {
  return id.size() == 32 && allOf(id, [](char c) { return c >= 'a' && c <= 'p'; });
}

/// Firefox add-on ids are an email-like name@domain or a braced UUID.
bool isFirefoxID(std::string_view id) {
  const auto word = [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '.' || c == '_' || c == '-';
  };
  if (const auto at = id.find('@'); at != std::string_view::npos) {
    const std::string_view name = id.substr(0, at);
    const std::string_view domain = id.substr(at + 1);
    return allOf(name,
                 [](char c) {
                   return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '.' || c == '_' || c == '-' ||
                          c == '+';
                 }) &&
           !domain.empty() && allOf(domain, word);
  }
  if (id.size() != 38 || id.front() != '{' || id.back() != '}') return false;
  for (std::size_t i = 1; i < 37; ++i) {
    const bool dash = i == 9 || i == 14 || i == 19 || i == 24;
    if (dash ? id[i] != '-' : std::isxdigit(static_cast<unsigned char>(id[i])) == 0) return false;
  }
  return true;
}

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

fs::path homeDirectory() {
  if (auto home = kesto::platform::homeDirectory()) return *std::move(home);
  throw std::runtime_error("cannot find the home directory: HOME is not set");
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

/// True when something stands at `path`; a symbolic link counts even if it dangles.
bool present(const fs::path& path) {
  std::error_code error;
  return fs::exists(fs::symlink_status(path, error));
}

/// True when the browser is installed in a sandbox of its own (Flatpak, Snap).
bool sandboxed(const Location& location) {
  return std::any_of(location.sandboxes.begin(), location.sandboxes.end(),
                     [](const Sandbox& sandbox) { return present(sandbox.directory); });
}

/// True when the browser is installed for this user: one of its directories exists, or its
/// program does (installed, never started yet).
bool installed(const Location& location) {
  if (location.detectDirectories.empty() ||
      std::any_of(location.detectDirectories.begin(), location.detectDirectories.end(), present)) {
    return true;
  }
  if (browserProgram(location.browser, homeDirectory())) return true;
  // A sandboxed Firefox reaches hosts through the desktop's portal, which reads the same manifest.
  return location.family == Family::firefox && sandboxed(location);
}

/// Says, for each sandboxed install of the browser, what it needs to reach KestoHost.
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

/// "no A" or "no A or B": what was looked for and not found.
std::string notFound(const Location& location) {
  std::string text = "no ";
  for (std::size_t i = 0; i < location.detectDirectories.size(); ++i)
    text += (i == 0 ? "" : " or ") + location.detectDirectories[i].string();
  return text;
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

/// The ids in `list` joined by ", ".
std::string joined(const std::vector<std::string>& list) {
  std::string text;
  for (const std::string& item : list)
    text += (text.empty() ? "" : ", ") + item;
  return text;
}

bool contains(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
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

/// One manifest at a place where a browser reads, and what --check makes of it.
struct Found {
  fs::path file;
  bool machineWide;
  CheckResult result;
};

/// The command that writes the manifest of `location` anew, complete to paste: the ids are
/// those given, else those the browser's manifests allow, else those other browsers of the
/// family allow.
std::string registerCommand(const Options& options, const Location& location, std::vector<std::string> ids,
                            bool machineWide) {
  std::string command = machineWide ? "sudo kesto-register --system" : "kesto-register";
  command += " --browser " + location.browser;
  if (options.userDataDir) command += " --user-data-dir " + options.userDataDir->string();
  if (ids.empty()) ids.push_back(location.family == Family::chromium ? "ID" : "ID@EXAMPLE");
  for (const std::string& id : ids)
    command += " --extension-id " + id;
  return command;
}

/// The lookup that a browser makes: the manifests at the places it reads, in its order.
std::vector<Found> lookUp(const Location& location, const std::vector<std::string>& ids) {
  std::vector<fs::path> places{location.manifestDirectory};
  places.insert(places.end(), location.fallbackDirectories.begin(), location.fallbackDirectories.end());
  std::vector<Found> found;
  for (std::size_t i = 0; i < places.size(); ++i) {
    const fs::path file = manifestFile(places[i]);
    if (!present(file)) continue;
    found.push_back({file, location.machineWide || i > 0, checkManifest(file, location.family, ids)});
  }
  return found;
}

/// How a browser of `family` answers an extension that a manifest does not allow.
const char* refusalText(Family family) {
  return family == Family::firefox
             ? "Firefox answers an add-on it does not allow with \"No such native application com.pellatin.kesto\", "
               "as if there were no manifest"
             : "a Chromium-family browser answers an extension it does not allow with \"Access to the specified "
               "native messaging host is forbidden.\"";
}

int checkHost(const Options& options, std::string_view argv0) {
  const auto [locations, named] = selectLocations(options);
  // The ids that the manifests of each family allow, for fix lines when none are given.
  std::vector<std::string> knownChromium = options.chromiumIDs;
  std::vector<std::string> knownFirefox = options.firefoxIDs;
  std::vector<Location> every = options.system ? systemLocations() : userLocations(homeDirectory());
  every.insert(every.end(), locations.begin(), locations.end());
  for (const Location& location : every) {
    auto& known = location.family == Family::chromium ? knownChromium : knownFirefox;
    for (const Found& found : lookUp(location, {})) {
      for (const std::string& id : found.result.allowed) {
        if (!contains(known, id) && (location.family == Family::chromium ? isChromiumID(id) : isFirefoxID(id)))
          known.push_back(id);
      }
    }
  }
  // The host launches the application when its socket is missing: what it needs is looked at
  // once, and a chain is traced without a launch when the launch cannot happen or has been
  // tried already, so that no browser waits 5 s for nothing.
  const bool launchWanted = options.deep && std::getenv("KESTO_NO_LAUNCH") == nullptr;
  const LauncherState launcher = launchWanted ? examineLauncher(homeDirectory()) : LauncherState{};
  bool launch = launchWanted && launcher.problems.empty();
  // Browsers that read the same manifest start the same host: its chain is traced once.
  std::map<fs::path, std::pair<std::string, bool>> traced;

  bool healthy = true;
  int ok = 0;
  for (const Location& location : locations) {
    const std::string& browser = location.browser;
    const fs::path file = manifestFile(location.manifestDirectory);
    const auto& ids = location.family == Family::chromium ? options.chromiumIDs : options.firefoxIDs;
    const auto& known = location.family == Family::chromium ? knownChromium : knownFirefox;
    const std::vector<Found> found = lookUp(location, ids);
    if (found.empty()) {
      std::vector<fs::path> strays;
      for (const fs::path& wrong : location.wrongDirectories) {
        if (present(manifestFile(wrong))) strays.push_back(manifestFile(wrong));
      }
      if (!named && !installed(location) && strays.empty()) {
        if (sandboxed(location)) {
          std::cout << browser << ": sandboxed\n";
          explainSandboxes(location);
        } else if (!location.channel) {
          std::cout << browser << ": not installed (" << notFound(location) << ")\n";
        }
        continue;
      }
      std::cout << browser << ": missing " << file.string() << "\n";
      for (const fs::path& stray : strays) {
        std::cout << "  found " << stray.string() << " in the wrong place; " << browser << " reads only "
                  << location.manifestDirectory.string() << "/\n";
      }
      explainSandboxes(location);
      if (options.deep) {
        std::cout << "  fix: " << registerCommand(options, location, known, location.machineWide) << "\n";
      }
      if (named || !strays.empty()) healthy = false;
      continue;
    }

    // A package's machine-wide manifests wait for browsers that are not installed: they are
    // ready, not in use, and there is nothing to trace.
    const bool onlyMachineWide = std::all_of(found.begin(), found.end(), [](const Found& f) { return f.machineWide; });
    if (!named && !location.machineWide && onlyMachineWide && !installed(location) && !sandboxed(location)) {
      if (location.channel) continue;
      const auto ready = std::find_if(found.begin(), found.end(),
                                      [](const Found& f) { return f.result.status == CheckResult::Status::ok; });
      if (ready != found.end()) {
        std::cout << browser << ": not installed (machine-wide manifest ready)\n";
      } else {
        const auto& problems = found.front().result.problems;
        std::cout << browser << ": not installed (machine-wide manifest " << found.front().file.string() << ": "
                  << (problems.empty() ? "unusable" : problems.front()) << ")\n";
      }
      continue;
    }

    // Chromium reads the first manifest there is; Firefox passes over one that is wrong or does
    // not allow the add-on and reads the next.
    std::size_t active = 0;
    if (location.family == Family::firefox) {
      for (std::size_t i = 0; i < found.size(); ++i) {
        if (found[i].result.status == CheckResult::Status::ok) {
          active = i;
          break;
        }
      }
    }
    const Found& used = found[active];
    const CheckResult& result = used.result;
    // A package puts its own manifest back on every install: an edit of it does not last, a
    // per-user manifest, read first, does.
    const std::optional<std::string> owner = used.machineWide ? packageOwning(used.file) : std::nullopt;
    const bool fixMachineWide = used.machineWide && !owner;
    const std::string ownerNote = owner ? "   (a per-user manifest, read before " + used.file.string() +
                                              ", which the " + *owner + " package puts back on every install)"
                                        : "";
    const bool shownMachineWide = used.machineWide && !location.machineWide;
    const std::string where = shownMachineWide ? "(machine-wide) " : "";
    const auto machineWideOk = std::find_if(found.begin() + static_cast<std::ptrdiff_t>(active) + 1, found.end(),
                                            [](const Found& f) { return f.result.status == CheckResult::Status::ok; });

    if (result.status == CheckResult::Status::ok) {
      std::cout << browser << ": ok " << where << used.file.string() << " (host " << result.host.string() << ", allows "
                << (result.allowed.empty() ? "no extension" : joined(result.allowed)) << ")\n";
    } else {
      std::cout << browser << ": problem " << where << used.file.string() << "\n";
      for (const std::string& problem : result.problems)
        std::cout << "  " << problem << "\n";
      // Firefox's own message for it misleads: it speaks as if there were no manifest at all.
      if (location.family == Family::firefox &&
          std::any_of(result.problems.begin(), result.problems.end(),
                      [](const std::string& p) { return p.starts_with("does not allow "); })) {
        std::cout << "  " << refusalText(location.family) << "\n";
      }
    }
    for (std::size_t i = 0; i < active; ++i) {
      std::cout << "  passed over " << found[i].file.string() << ": "
                << (found[i].result.problems.empty() ? "" : found[i].result.problems.front()) << "\n";
    }
    for (std::size_t i = active + 1; i < found.size(); ++i) {
      if (!found[i].machineWide || location.machineWide) continue;
      std::cout << "  this per-user copy shadows the machine-wide " << found[i].file.string()
                << (found[i].result.status == CheckResult::Status::ok ? ", which is ok" : "") << "\n";
    }
    explainSandboxes(location);

    if (result.status == CheckResult::Status::ok) {
      if (options.deep) {
        std::cout << "  manifest: ok\n";
        if (ids.empty()) {
          std::cout << "  extension ids: not judged; name yours with --extension-id (" << refusalText(location.family)
                    << ")\n";
        }
        if (active > 0) {
          std::cout << "  fix: kesto-register --remove --browser " << browser
                    << "   (the per-user copy that is passed over)\n";
        }
        const std::string id = !ids.empty() ? ids.front() : result.allowed.empty() ? "" : result.allowed.front();
        bool answered = false;
        if (const auto earlier = traced.find(used.file); earlier != traced.end()) {
          std::cout << "  host, socket, application: as for " << earlier->second.first << " above\n";
          answered = earlier->second.second;
        } else {
          answered = traceChain(std::cout, location.family, used.file, result.host, id, launch);
          traced.emplace(used.file, std::pair{browser, answered});
        }
        if (!answered) {
          healthy = false;
          launch = false; // tried once for this run
          continue;
        }
      }
      ++ok;
      continue;
    }

    if (options.deep) {
      const bool host = std::any_of(result.problems.begin(), result.problems.end(), [](const std::string& p) {
        return p.starts_with("host is not an executable file");
      });
      if (host) {
        // The host beside this tool is what plain registering would name; when there is none,
        // only the user knows where one is.
        std::optional<fs::path> beside;
        try {
          if (const fs::path candidate = defaultHost(argv0); isExecutableFile(candidate)) beside = candidate;
        } catch (const std::exception&) {
        }
        std::vector<std::string> fixIDs = ids.empty() ? result.allowed : ids;
        if (beside) {
          std::cout << "  fix: " << registerCommand(options, location, fixIDs, fixMachineWide) << " --host "
                    << beside->string() << ownerNote << "\n";
        } else {
          std::cout
              << "  fix: install KestoHost at that path, or register another one with kesto-register --host PATH\n";
        }
      } else if (!used.machineWide && machineWideOk != found.end()) {
        std::cout << "  fix: kesto-register --remove --browser " << browser << "\n";
      } else {
        std::vector<std::string> fixIDs = ids;
        for (const std::string& id : result.allowed) {
          if (!contains(fixIDs, id) && (location.family == Family::chromium ? isChromiumID(id) : isFirefoxID(id)))
            fixIDs.push_back(id);
        }
        if (fixIDs.empty()) fixIDs = known;
        std::cout << "  fix: " << registerCommand(options, location, fixIDs, fixMachineWide) << ownerNote << "\n";
      }
    }
    healthy = false;
  }

  if (launchWanted) {
    if (launcher.problems.empty()) {
      std::cout << "launcher: ok (" << joined(launcher.found) << ")\n";
    } else {
      std::cout << "launcher: problem; the host cannot start the application\n";
      for (std::size_t i = 0; i < launcher.problems.size(); ++i) {
        std::cout << "  " << launcher.problems[i] << "\n  fix: " << launcher.fixes[i] << "\n";
      }
      healthy = false;
    }
  }
  return healthy && ok > 0 ? 0 : exitFailure;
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
