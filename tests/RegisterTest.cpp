// kesto-register run as a real process against a temporary home directory.

#include "support/ScriptedPeer.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <kesto/ipc/UnixSocketServer.hpp>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <spawn.h>
#include <sstream>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using kesto::test::readFile;
using kesto::test::writeFile;
using nlohmann::json;

const std::string chromeID = "pfmceaglhlafbdpolmdaanmajllilcib";
const std::string otherChromeID = "abcdefghijklmnopabcdefghijklmnop";
const std::string firefoxID = "browser-bridge@kesto.pellatin.com";
const fs::path hostPath = KESTO_HOST_PATH;

struct Result {
  int status;
  std::string out;
  std::string err;
};

/// How the tool is started: which file, under which name, with which environment.
struct Invocation {
  fs::path program = KESTO_REGISTER_PATH;
  std::string argv0 = KESTO_REGISTER_PATH; ///< what a shell passes: the path typed, or the bare name found on PATH
  /// Default: a folder with no programs, so that no browser or launcher of this machine is found.
  std::optional<std::string> path;
  std::vector<std::string> environment; ///< more NAME=VALUE entries
};

/// Each browser's per-user folders on the system the tests run on, below the home folder, and
/// its machine-wide folder, as the browsers document them (Chrome's and Edge's native-messaging
/// pages, MDN's for Firefox); a Chromium-family browser reads NativeMessagingHosts inside its
/// user-data folder.
namespace folder {
#if defined(__linux__)
const std::string chrome = ".config/google-chrome";
const std::string chromium = ".config/chromium";
const std::string edge = ".config/microsoft-edge";
const std::string brave = ".config/BraveSoftware/Brave-Browser";
const std::string vivaldi = ".config/vivaldi";
const std::string firefox = ".mozilla";
const std::string firefoxManifests = ".mozilla/native-messaging-hosts";
const std::string firefoxStray = ".mozilla/NativeMessagingHosts"; ///< the Chromium family's name, a near miss
const std::vector<std::pair<std::string, std::string>> machineWide{
    {"chrome", "/etc/opt/chrome/native-messaging-hosts"},
    {"chromium", "/etc/chromium/native-messaging-hosts"},
    {"edge", "/etc/opt/edge/native-messaging-hosts"},
    {"firefox", "/usr/lib/mozilla/native-messaging-hosts"}};
#else
const std::string chrome = "Library/Application Support/Google/Chrome";
const std::string chromium = "Library/Application Support/Chromium";
const std::string edge = "Library/Application Support/Microsoft Edge";
const std::string brave = "Library/Application Support/BraveSoftware/Brave-Browser";
const std::string vivaldi = "Library/Application Support/Vivaldi";
const std::string firefox = "Library/Application Support/Firefox";
const std::string firefoxManifests = "Library/Application Support/Mozilla/NativeMessagingHosts";
const std::string firefoxStray = "Library/Application Support/Mozilla/native-messaging-hosts";
const std::vector<std::pair<std::string, std::string>> machineWide{
    {"chrome", "/Library/Google/Chrome/NativeMessagingHosts"},
    {"chromium", "/Library/Application Support/Chromium/NativeMessagingHosts"},
    {"edge", "/Library/Microsoft/Edge/NativeMessagingHosts"},
    {"firefox", "/Library/Application Support/Mozilla/NativeMessagingHosts"}};
#endif
/// The machine-wide folder of `browser`, relative to the stand-in root.
inline std::string wide(const std::string& browser) {
  for (const auto& [name, path] : machineWide)
    if (name == browser) return path.substr(1);
  return {};
}
} // namespace folder

/// A correct Chromium manifest for `host` that allows `id`.
std::string manifestText(const fs::path& host, const std::string& id) {
  return R"({"name":"com.pellatin.kesto","path":")" + host.string() +
         R"(","type":"stdio","allowed_origins":["chrome-extension://)" + id + R"(/"]})";
}

class RegisterTest : public ::testing::Test {
protected:
  void SetUp() override {
    home_ = root_ / "home";
    machine_ = root_ / "machine";
    fs::create_directories(home_);
    fs::create_directories(root_ / "no-programs");
  }

  /// Runs the real tool with HOME pointing at the temporary home, the machine-wide folders below
  /// a temporary root, and nothing else inherited.
  Result run(std::vector<std::string> arguments, Invocation how = {}) {
    arguments.insert(arguments.begin(), how.argv0);
    std::vector<char*> argv;
    for (auto& a : arguments)
      argv.push_back(a.data());
    argv.push_back(nullptr);
    how.environment.push_back("HOME=" + home_.string());
    how.environment.push_back("PATH=" + how.path.value_or((root_ / "no-programs").string()));
    how.environment.push_back("KESTO_REGISTER_ROOT=" + machine_.string());
    std::vector<char*> envp;
    for (auto& variable : how.environment)
      envp.push_back(variable.data());
    envp.push_back(nullptr);

    const fs::path out = root_ / "out.txt";
    const fs::path err = root_ / "err.txt";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, how.program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(spawned, 0);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status));
    return {WEXITSTATUS(status), readFile(out), readFile(err)};
  }

  Result registerBoth(std::vector<std::string> more = {}) {
    std::vector<std::string> arguments{"--host", hostPath.string(), "--extension-id",
                                       chromeID, "--extension-id",  firefoxID};
    arguments.insert(arguments.end(), more.begin(), more.end());
    return run(arguments);
  }

  /// Creates the configuration directories that mark every browser as installed.
  void installAllBrowsers() {
    for (const std::string& dir :
         {folder::chrome, folder::chromium, folder::edge, folder::brave, folder::vivaldi, folder::firefox}) {
      fs::create_directories(home_ / dir);
    }
  }

  [[nodiscard]] fs::path chromiumManifest() const {
    return home_ / folder::chromium / "NativeMessagingHosts/com.pellatin.kesto.json";
  }
  [[nodiscard]] fs::path firefoxManifest() const {
    return home_ / folder::firefoxManifests / "com.pellatin.kesto.json";
  }

  const kesto::test::TempDir dir_;
  const fs::path root_ = dir_.path();
  fs::path home_;
  fs::path machine_;
};

TEST_F(RegisterTest, RegistersOnlyForInstalledBrowsersAndSaysSo) {
  fs::create_directories(home_ / folder::chromium);
  fs::create_directories(home_ / folder::firefox);
  const std::string h = home_.string();

  const Result result = registerBoth();

  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.out, "chrome: skipped, not installed (no " + h + "/" + folder::chrome + ")\n" +
                            "chromium: registered " + chromiumManifest().string() + "\n" +
                            "edge: skipped, not installed (no " + h + "/" + folder::edge + ")\n" +
                            "brave: skipped, not installed (no " + h + "/" + folder::brave + ")\n" +
                            "vivaldi: skipped, not installed (no " + h + "/" + folder::vivaldi + ")\n" +
                            "firefox: registered " + firefoxManifest().string() + "\n");
  EXPECT_FALSE(fs::exists(home_ / folder::chrome));

  const json chromium = json::parse(readFile(chromiumManifest()));
  EXPECT_EQ(chromium, json::parse(R"({"name":"com.pellatin.kesto","description":"Kesto browser bridge","path":")" +
                                  hostPath.string() + R"(","type":"stdio","allowed_origins":["chrome-extension://)" +
                                  chromeID + R"(/"]})"));
  const json firefox = json::parse(readFile(firefoxManifest()));
  EXPECT_EQ(firefox["allowed_extensions"], json::array({firefoxID}));
  EXPECT_FALSE(firefox.contains("allowed_origins"));
  EXPECT_EQ(firefox["path"], hostPath.string());
  EXPECT_EQ(fs::status(firefoxManifest()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  // Nothing but the manifest is left behind: no temporary files.
  EXPECT_EQ(std::distance(fs::directory_iterator(firefoxManifest().parent_path()), fs::directory_iterator()), 1);
}

TEST_F(RegisterTest, IsIdempotentAndUpdatesWhenIdsChange) {
  fs::create_directories(home_ / folder::firefox);
  ASSERT_EQ(registerBoth().status, 0);
  struct stat before {};
  ASSERT_EQ(::stat(firefoxManifest().c_str(), &before), 0);

  const Result again = registerBoth();
  EXPECT_EQ(again.status, 0);
  EXPECT_NE(again.out.find("firefox: already registered " + firefoxManifest().string() + "\n"), std::string::npos)
      << again.out;
  struct stat after {};
  ASSERT_EQ(::stat(firefoxManifest().c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino) << "an unchanged manifest is not rewritten";

  // Another id is added to those the manifest allows; --replace-ids drops the others. Each
  // change is said.
  const std::string other = "other@kesto.pellatin.com";
  const std::string file = firefoxManifest().string();
  struct Step {
    std::vector<std::string> arguments;
    std::string out;
    std::vector<std::string> allowed;
  };
  const std::vector<Step> steps{
      {{"--extension-id", other},
       "firefox: updated " + file + " (allows " + firefoxID + ", " + other + "; added " + other + ")\n",
       {firefoxID, other}},
      {{}, "firefox: already registered " + file + "\n", {firefoxID, other}},
      {{"--extension-id", other, "--replace-ids"},
       "firefox: updated " + file + " (allows " + other + "; removed " + firefoxID + ")\n",
       {other}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.out);
    std::vector<std::string> arguments{"--host", hostPath.string(), "--browser", "firefox"};
    arguments.insert(arguments.end(), step.arguments.begin(), step.arguments.end());
    const Result result = run(arguments);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, step.out);
    EXPECT_EQ(json::parse(readFile(firefoxManifest()))["allowed_extensions"], json(step.allowed));
  }
}

TEST_F(RegisterTest, CheckReportsOkForEveryListedBrowser) {
  installAllBrowsers();
  ASSERT_EQ(registerBoth().status, 0);

  const Result check = run({"--check", "--extension-id", chromeID, "--extension-id", firefoxID});

  EXPECT_EQ(check.status, 0) << check.out;
  const std::string h = home_.string();
  // Every ok line says which extensions the manifest allows.
  const std::string host = " (host " + hostPath.string() + ", allows " + chromeID + ")\n";
  const std::string firefoxHost = " (host " + hostPath.string() + ", allows " + firefoxID + ")\n";
  EXPECT_EQ(check.out,
            "chrome: ok " + h + "/" + folder::chrome + "/NativeMessagingHosts/com.pellatin.kesto.json" + host +
                "chromium: ok " + h + "/" + folder::chromium + "/NativeMessagingHosts/com.pellatin.kesto.json" + host +
                "edge: ok " + h + "/" + folder::edge + "/NativeMessagingHosts/com.pellatin.kesto.json" + host +
                "brave: ok " + h + "/" + folder::brave + "/NativeMessagingHosts/com.pellatin.kesto.json" + host +
                "vivaldi: ok " + h + "/" + folder::vivaldi + "/NativeMessagingHosts/com.pellatin.kesto.json" + host +
                "firefox: ok " + h + "/" + folder::firefoxManifests + "/com.pellatin.kesto.json" + firefoxHost);
}

TEST_F(RegisterTest, CheckSaysWhatIsWrongWithAManifest) {
  fs::create_directories(home_ / folder::chromium);
  const fs::path plainFile = root_ / "not-executable";
  writeFile(plainFile, "#!/bin/sh\n");
  const std::string origin = "chrome-extension://" + chromeID + "/";
  const auto manifest = [&](const std::string& path, const std::string& allowed) {
    return R"({"name":"com.pellatin.kesto","path":")" + path + R"(","type":"stdio",)" + allowed + "}";
  };
  struct Case {
    std::string name;
    std::string text;
    std::string problem;
  };
  const std::vector<Case> cases{
      {"not JSON", "{\"name\":", "is not valid JSON"},
      {"a Firefox manifest in a Chromium place",
       manifest(hostPath.string(), R"("allowed_extensions":[")" + firefoxID + "\"]"),
       R"(this is a Firefox manifest ("allowed_extensions"); Chromium-family browsers need "allowed_origins")"},
      {"relative host", manifest("KestoHost", R"("allowed_origins":[")" + origin + "\"]"),
       R"("path" is not absolute: KestoHost)"},
      {"host not executable", manifest(plainFile.string(), R"("allowed_origins":[")" + origin + "\"]"),
       "host is not an executable file: " + plainFile.string()},
      {"wildcard origin",
       manifest(hostPath.string(), R"("allowed_origins":["chrome-extension://*/",")" + origin + "\"]"),
       R"(wildcards are not allowed in "allowed_origins": chrome-extension://*/)"},
      {"extension not allowed",
       manifest(hostPath.string(), R"("allowed_origins":["chrome-extension://)" + otherChromeID + "/\"]"),
       "does not allow " + origin},
      {"wrong name",
       R"({"name":"com.pellatin.other","path":")" + hostPath.string() + R"(","type":"stdio","allowed_origins":[")" +
           origin + "\"]}",
       R"("name" is not "com.pellatin.kesto")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(chromiumManifest(), c.text);
    const Result check = run({"--check", "--browser", "chromium", "--extension-id", chromeID});
    EXPECT_EQ(check.status, 1);
    EXPECT_EQ(check.out, "chromium: problem " + chromiumManifest().string() + "\n  " + c.problem + "\n");
  }
}

TEST_F(RegisterTest, CheckFindsAManifestInTheWrongPlace) {
  fs::create_directories(home_ / folder::chrome);
  fs::create_directories(home_ / folder::firefox);
  const fs::path chromeStray = home_ / folder::chrome / "native-messaging-hosts/com.pellatin.kesto.json";
  const fs::path firefoxStray = home_ / folder::firefoxStray / "com.pellatin.kesto.json";
  writeFile(chromeStray, "{}");
  writeFile(firefoxStray, "{}");

  const Result check = run({"--check"});

  EXPECT_EQ(check.status, 1);
  const std::string h = home_.string();
  EXPECT_NE(check.out.find("chrome: missing " + h + "/" + folder::chrome +
                           "/NativeMessagingHosts/com.pellatin.kesto.json\n"
                           "  found " +
                           chromeStray.string() + " in the wrong place; chrome reads only " + h + "/" + folder::chrome +
                           "/NativeMessagingHosts/\n"),
            std::string::npos)
      << check.out;
  EXPECT_NE(check.out.find("firefox: missing " + firefoxManifest().string() + "\n  found " + firefoxStray.string() +
                           " in the wrong place; firefox reads only " + h + "/" + folder::firefoxManifests + "/\n"),
            std::string::npos)
      << check.out;
  EXPECT_NE(check.out.find("chromium: not installed (no " + h + "/" + folder::chromium + ")\n"), std::string::npos);
}

TEST_F(RegisterTest, RemoveUndoesRegistration) {
  installAllBrowsers();
  ASSERT_EQ(registerBoth().status, 0);

  const Result removed = run({"--remove"});
  EXPECT_EQ(removed.status, 0);
  EXPECT_NE(removed.out.find("chromium: removed " + chromiumManifest().string() + "\n"), std::string::npos);
  EXPECT_NE(removed.out.find("firefox: removed " + firefoxManifest().string() + "\n"), std::string::npos);
  EXPECT_FALSE(fs::exists(chromiumManifest()));
  EXPECT_FALSE(fs::exists(firefoxManifest()));

  EXPECT_EQ(run({"--check"}).status, 1);
  const Result again = run({"--remove", "--browser", "firefox"});
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(again.out, "firefox: not registered\n");
}

TEST_F(RegisterTest, RefusesAManifestPathThatHoldsNoManifestFile) {
  fs::create_directories(chromiumManifest().parent_path());
  const std::string file = chromiumManifest().string();
  struct Case {
    std::string name;
    std::function<void()> plant;
    std::string problem;
  };
  const std::vector<Case> cases{
      // A FIFO has no writer: reading it would wait for ever.
      {"FIFO", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0644), 0); }, "is a FIFO, not a manifest file"},
      {"directory", [&] { fs::create_directory(file); }, "is a directory, not a manifest file"},
      {"300 KB file", [&] { writeFile(file, std::string(300000, ' ') + "{}"); },
       "is 300002 bytes, more than any manifest can be (64 KiB)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(file);
    c.plant();

    const Result check = run({"--check", "--browser", "chromium"});
    EXPECT_EQ(check.status, 1);
    EXPECT_EQ(check.out, "chromium: problem " + file + "\n  " + c.problem + "; remove it and run kesto-register\n");

    // Registering replaces an oversized file, like any outdated manifest, but removes nothing else.
    const Result registered = run({"--host", hostPath.string(), "--extension-id", chromeID, "--browser", "chromium"});
    if (fs::is_regular_file(fs::symlink_status(file)) || c.name == "300 KB file") {
      EXPECT_EQ(registered.status, 0) << registered.err;
      EXPECT_EQ(registered.out, "chromium: updated " + file + "\n");
    } else {
      EXPECT_EQ(registered.status, 1);
      EXPECT_EQ(registered.err,
                "kesto-register: chromium: " + file + " " + c.problem + "; remove it and run kesto-register again\n");
    }
  }
}

TEST_F(RegisterTest, RefusesAHostThatIsNotAnAbsoluteExecutable) {
  fs::create_directories(home_ / folder::firefox);
  const fs::path plainFile = root_ / "plain";
  writeFile(plainFile, "not a program");
  struct Case {
    std::string host;
    std::string error;
  };
  const std::vector<Case> cases{
      {"KestoHost", "kesto-register: host path must be absolute: KestoHost\n"},
      {"bin/../KestoHost", "kesto-register: host path must be absolute: bin/../KestoHost\n"},
      {plainFile.string(), "kesto-register: host is not an executable file: " + plainFile.string() + "\n"},
      {(root_ / "absent").string(),
       "kesto-register: host is not an executable file: " + (root_ / "absent").string() + "\n"},
      {root_.string(), "kesto-register: host is not an executable file: " + root_.string() + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    const Result result = run({"--host", c.host, "--extension-id", firefoxID});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, c.error);
    EXPECT_EQ(result.out, "");
    EXPECT_FALSE(fs::exists(firefoxManifest()));
  }
}

TEST_F(RegisterTest, ReplacesAPlantedSymlinkWithoutWritingThroughIt) {
  fs::create_directories(home_ / folder::firefoxManifests);
  const fs::path victim = root_ / "victim.json";
  writeFile(victim, "precious");
  fs::create_symlink(victim, firefoxManifest());

  const Result result = run({"--host", hostPath.string(), "--extension-id", firefoxID, "--browser", "firefox"});

  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "firefox: registered " + firefoxManifest().string() + " (replaced a symbolic link)\n");
  EXPECT_EQ(readFile(victim), "precious");
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(firefoxManifest())));
  EXPECT_EQ(json::parse(readFile(firefoxManifest()))["name"], "com.pellatin.kesto");

  // A dangling link must not make the tool create its target either.
  fs::remove(firefoxManifest());
  const fs::path nowhere = root_ / "created-through-link.json";
  fs::create_symlink(nowhere, firefoxManifest());
  EXPECT_EQ(run({"--host", hostPath.string(), "--extension-id", firefoxID}).status, 0);
  EXPECT_FALSE(fs::exists(nowhere));
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(firefoxManifest())));

  // --check does not follow a link either: it says what to do.
  fs::remove(firefoxManifest());
  fs::create_symlink(victim, firefoxManifest());
  const Result check = run({"--check", "--browser", "firefox"});
  EXPECT_EQ(check.status, 1);
  EXPECT_EQ(check.out, "firefox: problem " + firefoxManifest().string() +
                           "\n  is a symbolic link; run kesto-register to replace it with a file\n");
}

TEST_F(RegisterTest, UserDataDirGetsItsOwnManifest) {
  const fs::path userData = root_ / "profile";
  fs::create_directories(userData);
  const fs::path manifest = userData / "NativeMessagingHosts/com.pellatin.kesto.json";

  const Result result = run({"--host", hostPath.string(), "--extension-id", chromeID, "--extension-id", firefoxID,
                             "--user-data-dir=" + userData.string()});

  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "chromium: registered " + manifest.string() + "\n");
  EXPECT_EQ(json::parse(readFile(manifest))["allowed_origins"], json::array({"chrome-extension://" + chromeID + "/"}));
  EXPECT_TRUE(fs::is_empty(home_));

  const Result check = run({"--check", "--browser", "chrome", "--user-data-dir", userData.string()});
  EXPECT_EQ(check.status, 0);
  EXPECT_EQ(check.out,
            "chrome: ok " + manifest.string() + " (host " + hostPath.string() + ", allows " + chromeID + ")\n");
}

TEST_F(RegisterTest, ExplicitBrowserIsRegisteredEvenIfNotYetInstalled) {
  const Result result = run({"--host", hostPath.string(), "--extension-id", chromeID, "--browser", "brave"});
  const fs::path manifest = home_ / folder::brave / "NativeMessagingHosts/com.pellatin.kesto.json";
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "brave: registered " + manifest.string() + "\n");
  EXPECT_TRUE(fs::exists(manifest));
}

TEST_F(RegisterTest, ABrowserInstalledButNeverStartedCountsAsInstalled) {
  // Chromium is installed (on Linux its program is on PATH, on macOS its bundle is in
  // /Applications); it has never run, so it has no folder of its own yet.
  Invocation how;
#if defined(__linux__)
  const fs::path programs = root_ / "programs";
  writeFile(programs / "chromium", "#!/bin/sh\n");
  fs::permissions(programs / "chromium", fs::perms::owner_all);
  how.path = programs.string();
#else
  fs::create_directories(machine_ / "Applications/Chromium.app");
#endif

  const Result before = run({"--check"}, how);
  EXPECT_NE(before.out.find("chromium: missing " + chromiumManifest().string() + "\n"), std::string::npos)
      << before.out;

  const Result result = run({"--host", hostPath.string(), "--extension-id", chromeID}, how);
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_NE(result.out.find("chromium: registered " + chromiumManifest().string() + "\n"), std::string::npos)
      << result.out;
  EXPECT_NE(result.out.find("chrome: skipped, not installed"), std::string::npos) << result.out;
}

TEST_F(RegisterTest, FindsAFirefoxThatKeepsItsProfileInTheConfigHome) {
  KESTO_LINUX_ONLY("Firefox's XDG config home");
  // A Firefox started fresh creates <config home>/mozilla/firefox and no ~/.mozilla, yet reads
  // its manifests from ~/.mozilla/native-messaging-hosts.
  struct Case {
    std::string name;
    fs::path profiles;
    std::vector<std::string> environment;
  };
  const std::vector<Case> cases{
      {"default config home", home_ / ".config/mozilla/firefox", {}},
      {"XDG_CONFIG_HOME", root_ / "xdg/mozilla/firefox", {"XDG_CONFIG_HOME=" + (root_ / "xdg").string()}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home_);
    fs::create_directories(c.profiles);
    Invocation how;
    how.environment = c.environment;

    const Result result = run({"--host", hostPath.string(), "--extension-id", firefoxID}, how);

    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_NE(result.out.find("firefox: registered " + firefoxManifest().string() + "\n"), std::string::npos)
        << result.out;
    const Result check = run({"--check", "--extension-id", firefoxID}, how);
    EXPECT_EQ(check.status, 0);
    EXPECT_NE(check.out.find("firefox: ok " + firefoxManifest().string()), std::string::npos) << check.out;
  }

  // Nothing of Firefox at all: both places are named.
  fs::remove_all(home_);
  fs::create_directories(home_ / folder::chromium);
  const Result result = run({"--host", hostPath.string(), "--extension-id", chromeID, "--extension-id", firefoxID});
  EXPECT_NE(result.out.find("firefox: skipped, not installed (no " + (home_ / ".mozilla").string() + " or " +
                            (home_ / ".config/mozilla/firefox").string() + ")\n"),
            std::string::npos)
      << result.out;

  // The config home's folder is not where Firefox reads: --check says so.
  writeFile(home_ / ".config/mozilla/native-messaging-hosts/com.pellatin.kesto.json", "{}");
  const Result check = run({"--check", "--browser", "firefox"});
  EXPECT_EQ(check.status, 1);
  EXPECT_EQ(check.out, "firefox: missing " + firefoxManifest().string() + "\n  found " +
                           (home_ / ".config/mozilla/native-messaging-hosts/com.pellatin.kesto.json").string() +
                           " in the wrong place; firefox reads only " +
                           (home_ / ".mozilla/native-messaging-hosts/").string() + "\n");
}

TEST_F(RegisterTest, RegistersTheChannelsThatAreInstalled) {
  KESTO_LINUX_ONLY("the channels' Linux folder names");
  fs::create_directories(home_ / ".config/google-chrome-unstable");
  fs::create_directories(home_ / ".config/microsoft-edge-beta");
  const std::string h = home_.string();
  const std::string devManifest = h + "/.config/google-chrome-unstable/NativeMessagingHosts/com.pellatin.kesto.json";
  const std::string betaManifest = h + "/.config/microsoft-edge-beta/NativeMessagingHosts/com.pellatin.kesto.json";

  const Result result = run({"--host", hostPath.string(), "--extension-id", chromeID});

  // Channels that are not installed are not mentioned; the stable releases always are.
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out,
            "chrome: skipped, not installed (no " + h + "/" + folder::chrome + ")\n" + "chrome-dev: registered " +
                devManifest + "\n" + "chromium: skipped, not installed (no " + h + "/" + folder::chromium + ")\n" +
                "edge: skipped, not installed (no " + h + "/" + folder::edge + ")\n" + "edge-beta: registered " +
                betaManifest + "\n" + "brave: skipped, not installed (no " + h + "/" + folder::brave + ")\n" +
                "vivaldi: skipped, not installed (no " + h + "/" + folder::vivaldi + ")\n" +
                "firefox: skipped, not installed (no " + h + "/.mozilla or " + h + "/.config/mozilla/firefox)\n");

  const Result check =
      run({"--check", "--browser", "chrome-dev", "--browser", "edge-beta", "--extension-id", chromeID});
  EXPECT_EQ(check.status, 0);
  const std::string host = " (host " + hostPath.string() + ", allows " + chromeID + ")\n";
  EXPECT_EQ(check.out, "chrome-dev: ok " + devManifest + host + "edge-beta: ok " + betaManifest + host);

  // A channel that this platform does not have is said so when named.
  const Result canary = run({"--host", hostPath.string(), "--extension-id", chromeID, "--browser", "edge-canary"});
  EXPECT_EQ(canary.out, "edge-canary: skipped, not available on this platform\n");
}

TEST_F(RegisterTest, SaysWhatASandboxedBrowserNeeds) {
  KESTO_LINUX_ONLY("Flatpak and Snap");
  // Installed only as a Flatpak (Chromium) and only as a Snap (Firefox).
  fs::create_directories(home_ / ".var/app/org.chromium.Chromium/config/chromium");
  fs::create_directories(home_ / "snap/firefox/common/.mozilla/firefox");
  const std::string h = home_.string();
  const std::string chromiumSays = "  chromium installed as a Flatpak (" + h +
                                   "/.var/app/org.chromium.Chromium) cannot start KestoHost from inside its sandbox; "
                                   "install chromium from a package that is not sandboxed\n";
  const std::string firefoxSays = "  firefox installed as a Snap (" + h +
                                  "/snap/firefox) can start KestoHost only through the desktop's native-messaging "
                                  "portal (xdg-desktop-portal), which reads " +
                                  firefoxManifest().string() + "\n";

  const Result result = registerBoth();

  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_NE(result.out.find("chromium: skipped, sandboxed\n" + chromiumSays), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("firefox: registered " + firefoxManifest().string() + "\n" + firefoxSays),
            std::string::npos)
      << result.out;
  EXPECT_FALSE(fs::exists(home_ / folder::chromium));

  const Result check = run({"--check", "--extension-id", chromeID, "--extension-id", firefoxID});
  EXPECT_EQ(check.status, 0) << check.out;
  EXPECT_NE(check.out.find("chromium: sandboxed\n" + chromiumSays), std::string::npos) << check.out;
  EXPECT_NE(check.out.find("firefox: ok " + firefoxManifest().string() + " (host " + hostPath.string() + ", allows " +
                           firefoxID + ")\n" + firefoxSays),
            std::string::npos)
      << check.out;
}

TEST_F(RegisterTest, SystemCheckCoversEveryDocumentedFolderAndNeverSaysNotInstalled) {
  // Read-only: --check needs no root and writes nothing.
  const Result check = run({"--check", "--system"});
  const std::string file = "/com.pellatin.kesto.json";
  for (const auto& [browser, wide] : folder::machineWide) {
    EXPECT_NE(check.out.find(browser + ": missing " + machine_.string() + wide + file + "\n"), std::string::npos)
        << browser << "\n"
        << check.out;
  }
  EXPECT_EQ(check.out.find("not installed"), std::string::npos) << check.out;
  EXPECT_FALSE(fs::exists(machine_));

  // A channel reads the machine-wide folder of its stable release.
  const Result beta = run({"--check", "--system", "--browser", "edge-beta", "--browser", "brave"});
  EXPECT_NE(beta.out.find("edge-beta: "), std::string::npos) << beta.out;
  EXPECT_NE(beta.out.find(folder::wide("edge") + file), std::string::npos) << beta.out;
  EXPECT_NE(beta.out.find("brave: skipped, no documented system-level location\n"), std::string::npos) << beta.out;

#if defined(__linux__)
  // Firefox reads /usr/lib64/mozilla where its build says so.
  const fs::path lib64 = machine_ / "usr/lib64/mozilla/native-messaging-hosts/com.pellatin.kesto.json";
  writeFile(lib64, R"({"name":"com.pellatin.kesto","path":")" + hostPath.string() +
                       R"(","type":"stdio","allowed_extensions":[")" + firefoxID + "\"]}");
  EXPECT_EQ(run({"--check", "--system", "--browser", "firefox"}).out,
            "firefox: ok " + lib64.string() + " (host " + hostPath.string() + ", allows " + firefoxID + ")\n");
#endif
}

TEST_F(RegisterTest, KeepsTheHostPathAsGivenThroughSymbolicLinks) {
  // Homebrew's layout: bin/ holds links into a versioned folder that an upgrade replaces.
  const fs::path keg = root_ / "Cellar/kesto/1.0/bin";
  const fs::path bin = root_ / "bin";
  fs::create_directories(keg);
  fs::create_directories(bin);
  fs::copy_file(KESTO_REGISTER_PATH, keg / "kesto-register");
  writeFile(keg / "KestoHost", "#!/bin/sh\n");
  fs::permissions(keg / "KestoHost", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                         fs::perms::others_read | fs::perms::others_exec);
  fs::create_symlink("../Cellar/kesto/1.0/bin/kesto-register", bin / "kesto-register");
  fs::create_symlink("../Cellar/kesto/1.0/bin/KestoHost", bin / "KestoHost");
  fs::create_directories(home_ / folder::firefox);

  struct Case {
    std::string name;
    Invocation how;
    std::vector<std::string> arguments;
    fs::path host;
  };
  const auto started = [](const fs::path& program, const std::string& argv0, const std::string& path) {
    return Invocation{program, argv0, path, {}};
  };
  const std::string searchPath = bin.string() + ":/usr/bin:/bin";
  const std::vector<Case> cases{
      {"the link, by its path",
       started(bin / "kesto-register", (bin / "kesto-register").string(), "/usr/bin:/bin"),
       {},
       bin / "KestoHost"},
      {"the link, found on PATH", started(bin / "kesto-register", "kesto-register", searchPath), {}, bin / "KestoHost"},
      {"the versioned folder",
       started(keg / "kesto-register", (keg / "kesto-register").string(), "/usr/bin:/bin"),
       {},
       keg / "KestoHost"},
      {"--host through a link", {}, {"--host", (bin / "KestoHost").string()}, bin / "KestoHost"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> arguments = c.arguments;
    arguments.insert(arguments.end(), {"--extension-id", firefoxID, "--browser", "firefox"});

    const Result result = run(arguments, c.how);

    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(json::parse(readFile(firefoxManifest()))["path"], c.host.string());
    const Result check = run({"--check", "--browser", "firefox"});
    EXPECT_EQ(check.out, "firefox: ok " + firefoxManifest().string() + " (host " + c.host.string() + ", allows " +
                             firefoxID + ")\n");
  }
}

TEST_F(RegisterTest, DeepCheckFindsTheFirstBrokenLinkOfTheChain) {
  fs::create_directories(home_ / folder::firefox);
  const fs::path socket = root_ / "kesto.sock";
  Invocation how;
  how.environment = {"KESTO_SOCKET=" + socket.string(),
                     "KESTO_NO_LAUNCH=", "KESTO_SUPPORT_DIR=" + (root_ / "support").string()};
  const auto check = [&] {
    return run({"--check", "--deep", "--browser", "firefox", "--extension-id", firefoxID}, how);
  };
  const std::string ok = "firefox: ok " + firefoxManifest().string() + " (host " + hostPath.string() + ", allows " +
                         firefoxID + ")\n  manifest: ok\n";
  const std::string head = ok + "  host: ok, answered\n";

  // No manifest: the fix is a command to paste.
  Result result = check();
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "firefox: missing " + firefoxManifest().string() +
                            "\n  fix: kesto-register --browser firefox --extension-id " + firefoxID + "\n");

  // A host that is not executable.
  const fs::path script = root_ / "KestoHost";
  writeFile(script, "#!/bin/sh\n");
  fs::permissions(script, fs::perms::owner_all);
  ASSERT_EQ(run({"--host", script.string(), "--extension-id", firefoxID}).status, 0);
  fs::permissions(script, fs::perms::owner_read | fs::perms::owner_write);
  result = check();
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "firefox: problem " + firefoxManifest().string() + "\n  host is not an executable file: " +
                            script.string() + "\n  fix: kesto-register --browser firefox --extension-id " + firefoxID +
                            " --host " + hostPath.string() + "\n");

  // No socket: the real host answers app.unreachable, and the socket's path says why.
  ASSERT_EQ(run({"--host", hostPath.string(), "--extension-id", firefoxID}).status, 0);
  result = check();
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, head + "  socket: nothing at " + socket.string() +
                            "\n  fix: start the application; it listens at " + socket.string() +
                            " (KESTO_SOCKET, when set, must be the same for the browser and the application)\n");

  // An application that answers, one that closes the connection, one that never answers.
  struct Case {
    std::string name;
    kesto::ipc::UnixSocketServer::Handler handler;
    int status;
    std::string tail;
  };
  const std::vector<Case> cases{
      {"answers",
       [](std::string) -> std::optional<std::string> {
         return R"({"v":5,"id":"kesto-register-check","type":"pong","payload":{"app":"test-app","version":"9.9.9"}})";
       },
       0, "  application: answers (test-app 9.9.9)\n"},
      {"closes", [](std::string) -> std::optional<std::string> { throw std::runtime_error("handler failed"); }, 1,
       "  application: takes the connection but gave the host no answer\n"
       "  fix: restart the application and look at its log\n"},
      {"never answers", [](std::string) -> std::optional<std::string> { return std::nullopt; }, 1,
       "  application: no answer within 15 s\n"
       "  fix: the application takes connections but does not answer (stopped or stuck): restart it\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kesto::ipc::UnixSocketServer server(socket, c.handler);
    server.start();
    result = check();
    server.stop();
    EXPECT_EQ(result.status, c.status);
    const std::string host = c.name == "never answers" ? "  host: ok, started\n" : "  host: ok, answered\n";
    EXPECT_EQ(result.out, ok + host + "  socket: ok " + socket.string() + "\n" + c.tail);
  }

  // A socket left behind by an application that has ended.
  {
    kesto::ipc::UnixSocketServer server(socket, cases.front().handler);
    server.start();
  } // destroyed without stop(): the socket file stays, nobody listens
  ASSERT_TRUE(fs::exists(socket));
  result = check();
  EXPECT_EQ(result.status, 1);
  EXPECT_NE(result.out.find("  socket: " + socket.string() + " takes no connections ("), std::string::npos)
      << result.out;
  EXPECT_NE(result.out.find("  fix: start the application; the socket was left behind by one that has ended\n"),
            std::string::npos);

  EXPECT_EQ(run({"--deep"}).err, "kesto-register: --deep goes with --check\n(kesto-register --help shows the usage)\n");
}

TEST_F(RegisterTest, CheckReadsWhatTheBrowserReadsPerUserThenMachineWide) {
  // What a package installs: machine-wide manifests, written here as a non-root user below the
  // stand-in root.
  ASSERT_EQ(
      run({"--system", "--host", hostPath.string(), "--extension-id", chromeID, "--extension-id", firefoxID}).status,
      0);
  fs::create_directories(home_ / folder::chromium);
  fs::create_directories(home_ / folder::firefox);
  const std::string chromiumWide = (machine_ / folder::wide("chromium") / "com.pellatin.kesto.json").string();
  const std::string firefoxWide = (machine_ / folder::wide("firefox") / "com.pellatin.kesto.json").string();
  const std::string allowsChrome = " (host " + hostPath.string() + ", allows " + chromeID + ")\n";
  const std::string allowsFirefox = " (host " + hostPath.string() + ", allows " + firefoxID + ")\n";
  const std::string good = manifestText(hostPath, chromeID);
  struct Case {
    std::string name;
    std::string browser;
    std::optional<std::string> perUser; ///< the per-user manifest's text, if any
    std::optional<std::string> wide;    ///< replaces the machine-wide one, if given
    int status;
    std::string out;
    std::string fix; ///< what --deep advises; "" for none about the manifest
  };
  const std::vector<Case> cases{
      {"machine-wide only", "chromium", std::nullopt, std::nullopt, 0,
       "chromium: ok (machine-wide) " + chromiumWide + allowsChrome, ""},
      {"a per-user copy shadows it", "chromium", good, std::nullopt, 0,
       "chromium: ok " + chromiumManifest().string() + allowsChrome + "  this per-user copy shadows the machine-wide " +
           chromiumWide + ", which is ok\n",
       ""},
      {"a broken per-user copy hides a good machine-wide one", "chromium", "{", std::nullopt, 1,
       "chromium: problem " + chromiumManifest().string() + "\n  is not valid JSON\n" +
           "  this per-user copy shadows the machine-wide " + chromiumWide + ", which is ok\n",
       "  fix: kesto-register --remove --browser chromium\n"},
      {"a broken machine-wide one", "chromium", std::nullopt, "{", 1,
       "chromium: problem (machine-wide) " + chromiumWide + "\n  is not valid JSON\n",
       "  fix: sudo kesto-register --system --browser chromium --extension-id " + chromeID + "\n"},
      {"Firefox passes over a broken per-user copy", "firefox", "{", std::nullopt, 0,
       "firefox: ok (machine-wide) " + firefoxWide + allowsFirefox + "  passed over " + firefoxManifest().string() +
           ": is not valid JSON\n",
       "  fix: kesto-register --remove --browser firefox   (the per-user copy that is passed over)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path perUser = c.browser == "firefox" ? firefoxManifest() : chromiumManifest();
    fs::remove(perUser);
    if (c.perUser) writeFile(perUser, *c.perUser);
    const std::string wideFile = c.browser == "firefox" ? firefoxWide : chromiumWide;
    const std::string saved = readFile(wideFile);
    if (c.wide) writeFile(wideFile, *c.wide);

    const Result check = run({"--check", "--browser", c.browser});
    EXPECT_EQ(check.status, c.status);
    EXPECT_EQ(check.out, c.out);

    // --deep never advises writing a per-user copy where the machine-wide one serves.
    Invocation how;
    how.environment = {"KESTO_SOCKET=" + (root_ / "absent.sock").string(),
                       "KESTO_NO_LAUNCH=", "KESTO_SUPPORT_DIR=" + (root_ / "support").string()};
    const Result deep = run({"--check", "--deep", "--browser", c.browser}, how);
    EXPECT_EQ(deep.out.find("fix: kesto-register --browser"), std::string::npos) << deep.out;
    if (!c.fix.empty()) {
      EXPECT_NE(deep.out.find(c.fix), std::string::npos) << deep.out;
    }
    writeFile(wideFile, saved);
  }
}

TEST_F(RegisterTest, APackagesManifestsAreReadyForBrowsersNotInstalledAndFixedPerUser) {
  KESTO_LINUX_ONLY("the Debian package, dpkg's file list and the Linux browsers' folders");
  // What the kesto package leaves: machine-wide manifests, and dpkg's list of its files (the
  // Chromium-family copies are made by its postinst from the one under share/kesto).
  ASSERT_EQ(
      run({"--system", "--host", hostPath.string(), "--extension-id", chromeID, "--extension-id", firefoxID}).status,
      0);
  writeFile(machine_ / "var/lib/dpkg/info/kesto.list",
            "/usr/share/kesto/native-messaging-hosts/com.pellatin.kesto.json\n"
            "/usr/lib/mozilla/native-messaging-hosts/com.pellatin.kesto.json\n");
  fs::create_directories(home_ / ".config/chromium");
  fs::create_directories(home_ / ".config/google-chrome-beta");
  const std::string h = home_.string();
  const fs::path chromeWide = machine_ / "etc/opt/chrome/native-messaging-hosts/com.pellatin.kesto.json";
  const fs::path chromiumWide = machine_ / "etc/chromium/native-messaging-hosts/com.pellatin.kesto.json";
  const std::string allows = " (host " + hostPath.string() + ", allows " + chromeID + ")\n";

  // Installed browsers read the package's manifests; the others are only said to be ready for
  // it, channels not at all.
  EXPECT_EQ(run({"--check"}).out, "chrome: not installed (machine-wide manifest ready)\n"
                                  "chrome-beta: ok (machine-wide) " +
                                      chromeWide.string() + allows + "chromium: ok (machine-wide) " +
                                      chromiumWide.string() + allows +
                                      "edge: not installed (machine-wide manifest ready)\n"
                                      "brave: not installed (no " +
                                      h + "/.config/BraveSoftware/Brave-Browser)\n" + "vivaldi: not installed (no " +
                                      h + "/.config/vivaldi)\nfirefox: not installed (machine-wide manifest ready)\n");

  // One that does not allow the extension asked for says so.
  EXPECT_NE(run({"--check", "--extension-id", otherChromeID})
                .out.find("edge: not installed (machine-wide manifest " +
                          (machine_ / "etc/opt/edge/native-messaging-hosts/com.pellatin.kesto.json").string() +
                          ": does not allow chrome-extension://" + otherChromeID + "/)\n"),
            std::string::npos);

  // The deep check traces a chain once per manifest, not once per browser that reads it.
  fs::create_directories(home_ / ".config/google-chrome");
  Invocation how;
  how.environment = {"KESTO_SOCKET=" + (root_ / "absent.sock").string(), "KESTO_NO_LAUNCH=1",
                     "KESTO_SUPPORT_DIR=" + (root_ / "support").string()};
  const Result deep = run({"--check", "--deep", "--browser", "chrome", "--browser", "chrome-beta"}, how);
  EXPECT_EQ(deep.status, 1);
  EXPECT_EQ(deep.out.find("chrome: not installed"), std::string::npos) << deep.out;
  const auto beta = deep.out.find("chrome-beta: ok (machine-wide) ");
  ASSERT_NE(beta, std::string::npos) << deep.out;
  EXPECT_EQ(deep.out.substr(beta).find("  host: "), std::string::npos) << deep.out;
  EXPECT_TRUE(deep.out.ends_with("  host, socket, application: as for chrome above\n")) << deep.out;

  // A broken manifest of the package is fixed by a per-user one: an edit would not outlive the
  // next install. An admin's own machine-wide manifest is fixed where it lies.
  struct Case {
    std::string name;
    fs::path wide;
    std::string browser;
    std::string id;
    std::string fix;
  };
  const std::vector<Case> cases{
      {"copied by the package", chromiumWide, "chromium", chromeID,
       "  fix: kesto-register --browser chromium --extension-id " + chromeID + "   (a per-user manifest, read before " +
           chromiumWide.string() + ", which the kesto package puts back on every install)\n"},
      {"a file of the package", machine_ / "usr/lib/mozilla/native-messaging-hosts/com.pellatin.kesto.json", "firefox",
       firefoxID,
       "  fix: kesto-register --browser firefox --extension-id " + firefoxID + "   (a per-user manifest, read before " +
           (machine_ / "usr/lib/mozilla/native-messaging-hosts/com.pellatin.kesto.json").string() +
           ", which the kesto package puts back on every install)\n"},
  };
  fs::create_directories(home_ / ".mozilla");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string saved = readFile(c.wide);
    writeFile(c.wide, "{");
    const Result broken = run({"--check", "--deep", "--browser", c.browser, "--extension-id", c.id}, how);
    EXPECT_EQ(broken.status, 1);
    EXPECT_NE(broken.out.find(c.fix), std::string::npos) << broken.out;
    EXPECT_EQ(broken.out.find("sudo"), std::string::npos) << broken.out;
    writeFile(c.wide, saved);
  }
  writeFile(machine_ / "var/lib/dpkg/info/kesto.list", "/usr/share/doc/kesto/copyright\n");
  writeFile(chromiumWide, "{");
  EXPECT_NE(run({"--check", "--deep", "--browser", "chromium"}, how)
                .out.find("  fix: sudo kesto-register --system --browser chromium --extension-id " + chromeID + "\n"),
            std::string::npos);
}

TEST_F(RegisterTest, RemoveNamesTheMachineWideManifestThatStaysInUse) {
  KESTO_LINUX_ONLY("the Debian package, dpkg's file list and the Linux browsers' folders");
  // The package's manifest for the Chromium family (its postinst copies it into each folder),
  // the admin's own for Firefox.
  ASSERT_EQ(
      run({"--system", "--host", hostPath.string(), "--extension-id", chromeID, "--extension-id", firefoxID}).status,
      0);
  writeFile(machine_ / "var/lib/dpkg/info/kesto.list",
            "/usr/share/kesto/native-messaging-hosts/com.pellatin.kesto.json\n");
  fs::create_directories(home_ / ".config/microsoft-edge");
  fs::create_directories(home_ / ".mozilla");
  ASSERT_EQ(run({"--host", hostPath.string(), "--extension-id", firefoxID, "--browser", "firefox"}).status, 0);
  const std::string firefoxWide =
      (machine_ / "usr/lib/mozilla/native-messaging-hosts/com.pellatin.kesto.json").string();
  const std::string edgeWide = (machine_ / "etc/opt/edge/native-messaging-hosts/com.pellatin.kesto.json").string();

  const Result removed = run({"--remove", "--browser", "edge", "--browser", "firefox"});
  EXPECT_EQ(removed.status, 0) << removed.err;
  EXPECT_EQ(removed.out, "edge: not registered\n  the machine-wide " + edgeWide +
                             " stays in use; it belongs to the kesto package: sudo apt-get remove kesto removes it\n"
                             "firefox: removed " +
                             firefoxManifest().string() + "\n  the machine-wide " + firefoxWide +
                             " stays in use; sudo kesto-register --system --remove --browser firefox removes it\n");

  // Removing a package's manifest by hand lasts until the package is installed again.
  const Result wide = run({"--remove", "--system", "--browser", "edge"});
  EXPECT_EQ(wide.status, 0) << wide.err;
  EXPECT_EQ(wide.out, "edge: removed " + edgeWide +
                          "\n  it belongs to the kesto package, which puts it back on every install; sudo apt-get "
                          "remove kesto removes it for good\n");
}

TEST_F(RegisterTest, KeepsTheAllowedIdsInSight) {
  fs::create_directories(home_ / folder::chrome);
  fs::create_directories(home_ / folder::chromium);
  fs::create_directories(home_ / folder::firefox);
  ASSERT_EQ(run({"--host", hostPath.string(), "--extension-id", firefoxID, "--extension-id", chromeID, "--browser",
                 "firefox", "--browser", "chrome"})
                .status,
            0);
  Invocation how;
  how.environment = {"KESTO_SOCKET=" + (root_ / "absent.sock").string(),
                     "KESTO_NO_LAUNCH=", "KESTO_SUPPORT_DIR=" + (root_ / "support").string()};
  const std::string noSuch =
      "Firefox answers an add-on it does not allow with \"No such native application com.pellatin.kesto\", as if "
      "there were no manifest";
  struct Case {
    std::string name;
    std::vector<std::string> arguments;
    std::vector<std::string> lines; ///< each in the output
  };
  const std::vector<Case> cases{
      {"without --extension-id the ids are shown and not judged",
       {"--check", "--deep", "--browser", "firefox"},
       {"firefox: ok " + firefoxManifest().string() + " (host " + hostPath.string() + ", allows " + firefoxID + ")\n",
        "  extension ids: not judged; name yours with --extension-id (" + noSuch + ")\n"}},
      {"a wrong add-on id is named, with what Firefox says",
       {"--check", "--browser", "firefox", "--extension-id", "wrong@kesto.pellatin.com"},
       {"firefox: problem " + firefoxManifest().string() + "\n  does not allow wrong@kesto.pellatin.com\n  " + noSuch +
        "\n"}},
      {"the fix keeps what is allowed and adds the id asked for",
       {"--check", "--deep", "--browser", "firefox", "--extension-id", "wrong@kesto.pellatin.com"},
       {"  fix: kesto-register --browser firefox --extension-id wrong@kesto.pellatin.com --extension-id " + firefoxID +
        "\n"}},
      {"a missing manifest's fix names the ids other browsers allow",
       {"--check", "--deep", "--browser", "chromium"},
       {"chromium: missing " + chromiumManifest().string() +
        "\n  fix: kesto-register --browser chromium --extension-id " + chromeID + "\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result result = run(c.arguments, how);
    EXPECT_EQ(result.status, 1);
    for (const std::string& line : c.lines)
      EXPECT_NE(result.out.find(line), std::string::npos) << line << "\n---\n" << result.out;
  }

  // Every fix is a command that works as pasted.
  const Result fixed = run({"--host", hostPath.string(), "--browser", "chromium", "--extension-id", chromeID});
  EXPECT_EQ(fixed.status, 0) << fixed.err;
  EXPECT_EQ(run({"--check", "--browser", "chromium"}).status, 0);
}

TEST_F(RegisterTest, DeepCheckNamesABrokenLauncherAndDoesNotWaitForIt) {
  KESTO_LINUX_ONLY("gtk-launch and the desktop entry in the XDG data folders (macOS runs /usr/bin/open)");
  // Chromium and Firefox registered; the application is down.
  fs::create_directories(home_ / folder::chromium);
  fs::create_directories(home_ / folder::firefox);
  ASSERT_EQ(registerBoth().status, 0);
  const fs::path programs = root_ / "programs";
  const fs::path dataHome = root_ / "data";
  const fs::path dataDir = root_ / "shared-data";
  const fs::path entry = dataDir / "applications/com.pellatin.kesto.desktop";
  // A launcher that starts nothing: the host then waits its 5 s for the socket.
  const auto installLauncher = [&] {
    writeFile(programs / "gtk-launch", "#!/bin/sh\nexit 0\n");
    fs::permissions(programs / "gtk-launch", fs::perms::owner_all);
  };
  struct Case {
    std::string name;
    bool launcher;
    bool desktopEntry;
    std::string says;
    std::string display = "DISPLAY=:99";
  };
  const std::vector<Case> cases{
      {"no gtk-launch", false, true,
       "launcher: problem; the host cannot start the application\n  gtk-launch is not on PATH (" + programs.string() +
           "): while the application is down, the host answers every message with \"app.unreachable\" at once\n"
           "  fix: sudo apt-get install libgtk-3-bin\n"},
      {"no graphical session", true, true,
       "launcher: problem; the host cannot start the application\n  no graphical session (neither DISPLAY nor "
       "WAYLAND_DISPLAY is set): gtk-launch fails without one, and the host answers \"app.unreachable\" at once\n"
       "  fix: start the application by hand; a browser in a desktop session has a display (run this check there to "
       "see what it sees)\n",
       "DISPLAY="},
      {"no desktop entry", true, false,
       "launcher: problem; the host cannot start the application\n  no desktop entry com.pellatin.kesto.desktop in " +
           (dataHome / "applications").string() + ", " + (dataDir / "applications").string() +
           "\n  fix: install -D -m 644 com.pellatin.kesto.desktop " +
           (dataHome / "applications/com.pellatin.kesto.desktop").string() + "   (the application's desktop entry)\n"},
      {"both in place", true, true,
       "launcher: ok (gtk-launch " + (programs / "gtk-launch").string() +
           ", graphical session DISPLAY=:99, desktop entry " + entry.string() + ")\n"},
      {"a Wayland session", true, true,
       "launcher: ok (gtk-launch " + (programs / "gtk-launch").string() +
           ", graphical session WAYLAND_DISPLAY=wayland-0, desktop entry " + entry.string() + ")\n",
       "WAYLAND_DISPLAY=wayland-0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(programs);
    fs::remove_all(dataDir);
    fs::create_directories(programs);
    if (c.launcher) installLauncher();
    if (c.desktopEntry) writeFile(entry, "[Desktop Entry]\n");
    Invocation how;
    how.path = programs.string();
    how.environment = {"KESTO_SOCKET=" + (root_ / "absent.sock").string(),
                       "KESTO_SUPPORT_DIR=" + (root_ / "support").string(), "XDG_DATA_HOME=" + dataHome.string(),
                       "XDG_DATA_DIRS=" + dataDir.string(), c.display};

    const auto started = std::chrono::steady_clock::now();
    const Result result = run({"--check", "--deep"}, how);
    const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

    EXPECT_EQ(result.status, 1);
    EXPECT_TRUE(result.out.ends_with(c.says)) << result.out;
    // A launch that cannot happen is not waited for; one that can is tried once, not per browser.
    const bool launches = c.launcher && c.desktopEntry && c.display != "DISPLAY=";
    EXPECT_LT(seconds, launches ? 9.0 : 4.0) << result.out;
  }
}

TEST_F(RegisterTest, AcceptsExtensionIdsInEachForm) {
  const std::string uuidID = "{0a1b2c3d-4e5f-6789-abcd-ef0123456789}";
  const Result result = run({"--host", hostPath.string(), "--extension-id", "chrome-extension://" + chromeID + "/",
                             "--extension-id", uuidID, "--browser", "chromium", "--browser", "firefox"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(json::parse(readFile(chromiumManifest()))["allowed_origins"],
            json::array({"chrome-extension://" + chromeID + "/"}));
  EXPECT_EQ(json::parse(readFile(firefoxManifest()))["allowed_extensions"], json::array({uuidID}));
}

TEST_F(RegisterTest, NothingInstalledIsAnError) {
  const Result result = run({"--host", hostPath.string(), "--extension-id", chromeID});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "kesto-register: registered for no browser; name one with --browser\n");
}

TEST_F(RegisterTest, RejectsUnusableCommandLines) {
  const std::string help = "\n(kesto-register --help shows the usage)\n";
  struct Case {
    std::vector<std::string> arguments;
    std::string error;
  };
  const std::vector<Case> cases{
      {{"--frobnicate"}, "kesto-register: unknown option --frobnicate" + help},
      {{"--check=yes"}, "kesto-register: --check takes no value" + help},
      {{"extra"}, "kesto-register: unexpected argument extra" + help},
      {{"--extension-id", "ABC"},
       "kesto-register: not an extension id: ABC (a Chromium id is 32 letters a-p; a Firefox add-on id looks like "
       "name@example.com or {uuid})" +
           help},
      {{"--browser", "opera"},
       "kesto-register: unknown browser: opera (one of chrome, chrome-beta, chrome-dev, chrome-canary, chromium, "
       "edge, edge-beta, edge-dev, edge-canary, brave, vivaldi, firefox)" +
           help},
      {{"--check", "--remove"}, "kesto-register: --check and --remove cannot be combined" + help},
      {{"--host"}, "kesto-register: --host needs a value" + help},
      {{"--user-data-dir", "/tmp/x", "--browser", "firefox"},
       "kesto-register: --user-data-dir is for Chromium-family browsers; Firefox reads manifests only from its fixed "
       "locations" +
           help},
      {{"--host", hostPath.string()}, "kesto-register: name the extensions to allow with --extension-id" + help},
      {{"--host", hostPath.string(), "--replace-ids"},
       "kesto-register: --replace-ids goes with --extension-id, when registering" + help},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments.front());
    const Result result = run(c.arguments);
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.err, c.error);
  }
}

} // namespace
