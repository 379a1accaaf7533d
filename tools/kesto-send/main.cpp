// kesto-send: sends messages to the application as the browser would, and prints each reply
// as one line of JSON on standard output.

#include <kesto/ipc.hpp>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <iostream>
#include <optional>
#include <spawn.h>
#include <stdexcept>
#include <string>
#include <string_view>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using kesto::ipc::FileDescriptor;
using Json = nlohmann::ordered_json;

constexpr int exitFailure = 1;
constexpr int exitUsage = 2;

constexpr const char* usageText = R"(Usage: kesto-send [options] TYPE [PAYLOAD]
       kesto-send [options] --envelope JSON
       kesto-send [options] < messages.jsonl

Sends one message, or one message per line of standard input, and prints each reply as one
line of JSON. TYPE and PAYLOAD (any JSON text) make the envelope {"v":5,"id":...,"type":TYPE,
"payload":PAYLOAD}; a whole envelope (--envelope, or a line of input) may leave out "v" and
"id", which are then filled in.

By default each message goes through KestoHost, started once for all of them with the
messages framed on its standard input, as a browser starts it. The host may try to launch
the application when its socket is missing; set KESTO_NO_LAUNCH to prevent that.

  --direct        talk to the application's socket straight, one connection per message
  --socket PATH   the application's socket (default: KESTO_SOCKET, else the usual place);
                  with the host, passed on to it as KESTO_SOCKET
  --host PATH     the KestoHost to start (default: KestoHost beside this tool, else on PATH)
  --id ID         the id of the message given by TYPE (default: generated)
  --pretty        indent the replies
  --help          show this text

Exit status: 0 when every message got a reply from the application, 1 when one did not
(including a host answering "app.unreachable"), 2 for a bad command line or bad JSON.
)";

/// A command line or input that cannot be acted on; nothing has been sent.
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

/// The application could not be asked or did not answer.
struct DeliveryError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct Options {
  bool direct = false;
  bool pretty = false;
  std::optional<fs::path> socket;
  std::optional<fs::path> host;
  std::optional<std::string> id;
  std::optional<std::string> envelope;
  std::vector<std::string> positional;
};

Options parse(int argc, char** argv) {
  Options options;
  const auto value = [&](int& i) -> std::string {
    if (i + 1 >= argc) throw UsageError(std::string(argv[i]) + " needs a value");
    return argv[++i];
  };
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    if (argument == "--help" || argument == "-h") {
      std::fputs(usageText, stdout);
      std::exit(0);
    } else if (argument == "--direct") {
      options.direct = true;
    } else if (argument == "--pretty") {
      options.pretty = true;
    } else if (argument == "--socket") {
      options.socket = value(i);
    } else if (argument == "--host") {
      options.host = value(i);
    } else if (argument == "--id") {
      options.id = value(i);
    } else if (argument == "--envelope") {
      options.envelope = value(i);
    } else if (argument.starts_with("--")) {
      throw UsageError("unknown option " + std::string(argument));
    } else {
      options.positional.emplace_back(argument);
    }
  }
  if (options.envelope && !options.positional.empty()) throw UsageError("give either --envelope or TYPE, not both");
  if (options.positional.size() > 2) throw UsageError("too many arguments");
  if (options.id && options.positional.empty()) throw UsageError("--id goes with TYPE");
  return options;
}

std::string generatedID(std::size_t index) {
  return "kesto-send-" + std::to_string(::getpid()) + "-" + std::to_string(index + 1);
}

Json parseJSON(std::string_view text, const std::string& what) {
  try {
    return Json::parse(text);
  } catch (const Json::exception& e) {
    throw UsageError("bad JSON in " + what + ": " + e.what());
  }
}

/// An envelope from a JSON object, "v" and "id" filled in where missing, "v" and "id" first.
std::string completeEnvelope(std::string_view text, const std::string& what, std::size_t index) {
  const Json given = parseJSON(text, what);
  if (!given.is_object()) throw UsageError("bad envelope in " + what + ": not a JSON object");
  if (!given.contains("type")) throw UsageError("bad envelope in " + what + ": no \"type\"");
  Json envelope = Json::object();
  envelope["v"] = given.contains("v") ? given["v"] : Json(kesto::ipc::NativeMessagingCodec::protocolVersion);
  envelope["id"] = given.contains("id") ? given["id"] : Json(generatedID(index));
  for (const auto& [key, item] : given.items())
    envelope[key] = item;
  return envelope.dump();
}

/// The messages to send, all checked before anything is sent.
std::vector<std::string> messages(const Options& options) {
  std::vector<std::string> result;
  if (!options.positional.empty()) {
    Json envelope = Json::object();
    envelope["v"] = kesto::ipc::NativeMessagingCodec::protocolVersion;
    envelope["id"] = options.id.value_or(generatedID(0));
    envelope["type"] = options.positional[0];
    if (options.positional.size() == 2) envelope["payload"] = parseJSON(options.positional[1], "PAYLOAD");
    result.push_back(envelope.dump());
  } else if (options.envelope) {
    result.push_back(completeEnvelope(*options.envelope, "--envelope", 0));
  } else {
    if (::isatty(STDIN_FILENO)) throw UsageError("no message: give TYPE, --envelope or JSON lines on standard input");
    std::string line;
    for (std::size_t number = 1; std::getline(std::cin, line); ++number) {
      if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
      result.push_back(completeEnvelope(line, "line " + std::to_string(number), result.size()));
    }
    if (result.empty()) throw UsageError("no message on standard input");
  }
  return result;
}

/// KestoHost beside this program (when started by a path), else the one on PATH.
fs::path defaultHost(const char* argv0) {
  const std::string_view self = argv0;
  if (self.find('/') != std::string_view::npos) return fs::path(self).parent_path() / "KestoHost";
  return "KestoHost";
}

/// A pipe as {read end, write end}. Both ends are closed on exec, so that the host holds only
/// the two it is given as standard streams and sees the end of its input when we close ours.
std::pair<FileDescriptor, FileDescriptor> makePipe() {
  int ends[2];
  if (::pipe(ends) != 0) throw DeliveryError(std::string("cannot make a pipe: ") + std::strerror(errno));
  std::pair<FileDescriptor, FileDescriptor> pipe{FileDescriptor(ends[0]), FileDescriptor(ends[1])};
  for (const int end : ends)
    if (::fcntl(end, F_SETFD, FD_CLOEXEC) != 0)
      throw DeliveryError(std::string("cannot set up a pipe: ") + std::strerror(errno));
  return pipe;
}

/// A started KestoHost: frames go to its standard input, replies come from its standard output.
class Host {
public:
  Host(const fs::path& program, const std::optional<fs::path>& socket) {
    auto [childIn, toHost] = makePipe();
    auto [fromHost, childOut] = makePipe();
    toHost_ = std::move(toHost);
    fromHost_ = std::move(fromHost);

    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry)
      if (!socket || !std::string_view(*entry).starts_with("KESTO_SOCKET=")) environment.emplace_back(*entry);
    if (socket) environment.push_back("KESTO_SOCKET=" + socket->string());
    std::vector<char*> envp;
    for (auto& entry : environment)
      envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::string programText = program.string();
    char* argv[] = {programText.data(), nullptr};

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, childIn.get(), STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, childOut.get(), STDOUT_FILENO);
    const int failed = program.has_parent_path() ? posix_spawn(&pid_, argv[0], &actions, nullptr, argv, envp.data())
                                                 : posix_spawnp(&pid_, argv[0], &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (failed != 0) throw DeliveryError("cannot start " + programText + ": " + std::strerror(failed));
  }
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;
  ~Host() {
    toHost_.close();
    fromHost_.close();
    if (pid_ > 0) {
      int status = 0;
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
    }
  }

  std::string roundTrip(const std::string& message) {
    const auto length = static_cast<std::uint32_t>(message.size());
    std::string frame(reinterpret_cast<const char*>(&length), sizeof length);
    frame += message;
    for (std::string_view rest = frame; !rest.empty();) {
      const ssize_t n = toHost_.write(rest.data(), rest.size());
      if (n <= 0) throw DeliveryError("KestoHost stopped reading its input");
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    const std::string prefix = readExactly(kesto::ipc::NativeMessagingCodec::prefixSize);
    return readExactly(static_cast<std::size_t>(kesto::ipc::NativeMessagingCodec::decodeLength(prefix)));
  }

private:
  std::string readExactly(std::size_t count) {
    std::string out(count, '\0');
    for (std::size_t got = 0; got < count;) {
      const ssize_t n = fromHost_.read(out.data() + got, count - got);
      if (n <= 0) throw DeliveryError("KestoHost ended without a reply");
      got += static_cast<std::size_t>(n);
    }
    return out;
  }

  FileDescriptor toHost_;
  FileDescriptor fromHost_;
  pid_t pid_ = -1;
};

std::string ask(const fs::path& socket, const std::string& message) {
  try {
    kesto::ipc::UnixSocketClient client(socket);
    return client.roundTrip(message);
  } catch (const kesto::ipc::UnixSocketClient::ClientError& e) {
    throw DeliveryError("cannot reach the application at " + socket.string() + ": " + e.what());
  } catch (const kesto::ipc::NativeMessagingCodec::CodecError& e) {
    throw DeliveryError(std::string("message too large to send: ") + e.what());
  }
}

/// Prints one reply; false when it says the application could not be reached.
bool print(const std::string& reply, bool pretty) {
  Json document;
  try {
    document = Json::parse(reply);
  } catch (const Json::exception&) {
    throw DeliveryError("the reply is not JSON: " + reply.substr(0, 200));
  }
  std::cout << (pretty ? document.dump(2) : reply) << std::endl;
  const auto type = document.is_object() ? document.find("type") : document.end();
  if (type != document.end() && *type == kesto::ipc::MessageType::appUnreachable) {
    std::cerr << "kesto-send: the application is unreachable (KestoHost answered \"app.unreachable\")\n";
    return false;
  }
  return true;
}

} // namespace

int main(int argc, char** argv) {
  // A host that dies must show up as EPIPE on its pipe, not end this program.
  std::signal(SIGPIPE, SIG_IGN);
  Options options;
  std::vector<std::string> toSend;
  try {
    options = parse(argc, argv);
    toSend = messages(options);
  } catch (const UsageError& e) {
    std::cerr << "kesto-send: " << e.what() << "\n(kesto-send --help shows the usage)\n";
    return exitUsage;
  }

  bool allAnswered = true;
  try {
    if (options.direct) {
      const fs::path socket = options.socket ? *options.socket : kesto::ipc::IPCEndpoint::socket();
      for (const auto& message : toSend)
        allAnswered = print(ask(socket, message), options.pretty) && allAnswered;
    } else {
      Host host(options.host ? *options.host : defaultHost(argv[0]), options.socket);
      for (const auto& message : toSend)
        allAnswered = print(host.roundTrip(message), options.pretty) && allAnswered;
    }
  } catch (const std::exception& e) {
    std::cerr << "kesto-send: " << e.what() << "\n";
    return exitFailure;
  }
  return allAnswered ? 0 : exitFailure;
}
