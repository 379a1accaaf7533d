// kesto-send: sends messages to the application as the browser would, and prints each reply
// as one line of JSON on standard output.

#include <kesto/ipc.hpp>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <future>
#include <iostream>
#include <memory>
#include <optional>
#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using kesto::ipc::FileDescriptor;
namespace FrameIO = kesto::ipc::FrameIO;
using kesto::ipc::NativeMessagingCodec::maxOutgoingSize;
using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

constexpr int exitFailure = 1;
constexpr int exitUsage = 2;
constexpr int exitErrorReply = 3;

/// Chromium's renderer refuses a message to a host over 64 MiB, so a browser never sends one.
constexpr std::size_t browserMessageLimit = 64 * 1024 * 1024;
/// The application's own answer to a request it cannot serve; not a type of the catalogue.
constexpr std::string_view errorType = "error";

constexpr const char* usageText = R"(Usage: kesto-send [options] TYPE [PAYLOAD]
       kesto-send [options] --envelope JSON
       kesto-send [options] < messages.jsonl

Sends one message, or one message per line of standard input, and prints each reply as one
line of JSON. TYPE and PAYLOAD (any JSON text) make the envelope {"v":5,"id":...,"type":TYPE,
"payload":PAYLOAD}; a whole envelope (--envelope, or a line of input) may leave out "v" and
"id", which are then filled in. Lines are sent as they are read, each once its reply to the
one before has come.

By default each message goes through KestoHost, started once for all of them with the
messages framed on its standard input, as a browser starts it. The host may try to launch
the application when its socket is missing; set KESTO_NO_LAUNCH to prevent that.

  --direct          talk to the application's socket straight, one connection per message
  --socket PATH     the application's socket (default: KESTO_SOCKET, else the usual place);
                    with the host, passed on to it as KESTO_SOCKET
  --host PATH       the KestoHost to start (default: KestoHost beside this tool, else the
                    one on PATH)
  --id ID           the id of the message given by TYPE (default: generated)
  --timeout SECONDS how long to wait for each reply (default: 30)
  --pretty          indent the replies
  --help            show this text
  --version         show the version

A message is refused before anything is sent when it is larger than a browser sends to a
host (67108864 bytes) or, with --direct, than the application's socket takes (1048576
bytes). KestoHost itself relays no message over 1048576 bytes and answers "app.unreachable".

Exit status:
  0  every message got a reply from the application
  1  a message got no reply: the application is unreachable (including a host answering
     "app.unreachable"), the host failed, or no reply came in time
  2  a bad command line, bad JSON or a message too large to send; lines before it were sent
  3  every message got a reply, but at least one was the application's "error"
)";

/// A command line or input that cannot be acted on; nothing of it has been sent.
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
  std::chrono::milliseconds timeout{30000};
  std::string timeoutText = "30";
  std::vector<std::string> positional;
};

/// "--x", "-x": an option; "-", "-1" (a negative number as PAYLOAD) and anything after "--": not.
bool looksLikeOption(std::string_view argument) {
  return argument.size() > 1 && argument[0] == '-' && !(argument[1] >= '0' && argument[1] <= '9');
}

std::chrono::milliseconds parseTimeout(const std::string& text) {
  char* end = nullptr;
  errno = 0;
  const double seconds = std::strtod(text.c_str(), &end);
  // A day is far beyond any reply worth waiting for, and keeps the milliseconds in range.
  if (text.empty() || end != text.c_str() + text.size() || errno != 0 || !(seconds > 0) || seconds > 86400)
    throw UsageError("--timeout needs a number of seconds above 0 and at most 86400, not \"" + text + "\"");
  return std::chrono::milliseconds(static_cast<std::int64_t>(seconds * 1000 + 0.5));
}

Options parse(int argc, char** argv) {
  Options options;
  const auto value = [&](int& i) -> std::string {
    if (i + 1 >= argc) throw UsageError(std::string(argv[i]) + " needs a value");
    return argv[++i];
  };
  bool optionsEnded = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    if (optionsEnded || !looksLikeOption(argument)) {
      options.positional.emplace_back(argument);
    } else if (argument == "--") {
      optionsEnded = true;
    } else if (argument == "--help" || argument == "-h") {
      std::fputs(usageText, stdout);
      std::exit(0);
    } else if (argument == "--version") {
      std::printf("kesto-send %s\n", KESTO_VERSION);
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
    } else if (argument == "--timeout") {
      options.timeoutText = value(i);
      options.timeout = parseTimeout(options.timeoutText);
    } else {
      throw UsageError("unknown option " + std::string(argument));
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
  Json given = parseJSON(text, what);
  if (!given.is_object()) throw UsageError("bad envelope in " + what + ": not a JSON object");
  if (!given.contains("type")) throw UsageError("bad envelope in " + what + ": no \"type\"");
  Json envelope = Json::object();
  envelope["v"] = given.contains("v") ? given["v"] : Json(kesto::ipc::NativeMessagingCodec::protocolVersion);
  envelope["id"] = given.contains("id") ? given["id"] : Json(generatedID(index));
  // Moved, not copied: a line may be tens of megabytes.
  for (auto& [key, item] : given.items())
    envelope[key] = std::move(item);
  return envelope.dump();
}

/// Standard input cut into lines, read as they come. A line longer than the limit is skipped
/// up to its end instead of held, so a huge line costs no more memory than the limit.
class LineReader {
public:
  explicit LineReader(std::size_t limit) : limit_(limit) {}

  enum class Result { line, tooLong, end };

  /// The next line, without its newline, in `line`.
  Result next(std::string& line) {
    line.clear();
    bool tooLong = false;
    for (;;) {
      if (start_ == end_) {
        const ssize_t n = input_.read(buffer_.data(), buffer_.size());
        if (n < 0) throw DeliveryError(std::string("cannot read standard input: ") + std::strerror(errno));
        if (n == 0) {
          if (!pending_) return Result::end;
          pending_ = false; // a last line without a newline
          return tooLong ? Result::tooLong : Result::line;
        }
        start_ = 0;
        end_ = static_cast<std::size_t>(n);
      }
      pending_ = true;
      const char* from = buffer_.data() + start_;
      const auto* newline = static_cast<const char*>(std::memchr(from, '\n', end_ - start_));
      const std::size_t length = newline != nullptr ? static_cast<std::size_t>(newline - from) : end_ - start_;
      if (!tooLong && line.size() + length > limit_) {
        tooLong = true;
        line.clear();
        line.shrink_to_fit();
      }
      // Past a megabyte the line takes room for the limit at once: pages are touched only as
      // filled, while doubling would copy the line and could claim twice the limit.
      if (!tooLong && line.size() + length > line.capacity() && line.capacity() >= (1u << 20)) line.reserve(limit_);
      if (!tooLong) line.append(from, length);
      start_ += length;
      if (newline != nullptr) {
        ++start_;
        pending_ = false;
        return tooLong ? Result::tooLong : Result::line;
      }
    }
  }

private:
  FileDescriptor input_{STDIN_FILENO};
  std::vector<char> buffer_ = std::vector<char>(65536);
  std::size_t start_ = 0;
  std::size_t end_ = 0;
  bool pending_ = false; // a line has begun and not yet ended
  std::size_t limit_;
};

/// The messages of the command line, or of standard input one line at a time.
class MessageSource {
public:
  MessageSource(const Options& options, std::size_t limit) : options_(options), limit_(limit), lines_(limit) {}

  /// The next message, checked; nothing when all have been given.
  std::optional<std::string> next() {
    std::optional<std::string> message = read();
    if (message && message->size() > limit_)
      throw UsageError("the message is " + std::to_string(message->size()) + " bytes, more than " + limitText() +
                       "; nothing of it was sent");
    if (message) ++count_;
    return message;
  }

private:
  std::optional<std::string> read() {
    if (!options_.positional.empty()) {
      if (count_ > 0) return std::nullopt;
      Json envelope = Json::object();
      envelope["v"] = kesto::ipc::NativeMessagingCodec::protocolVersion;
      envelope["id"] = options_.id.value_or(generatedID(0));
      envelope["type"] = options_.positional[0];
      if (options_.positional.size() == 2) envelope["payload"] = parseJSON(options_.positional[1], "PAYLOAD");
      return envelope.dump();
    }
    if (options_.envelope) {
      if (count_ > 0) return std::nullopt;
      return completeEnvelope(*options_.envelope, "--envelope", 0);
    }
    if (lineNumber_ == 0 && ::isatty(STDIN_FILENO))
      throw UsageError("no message: give TYPE, --envelope or JSON lines on standard input");
    std::string line;
    for (;;) {
      const LineReader::Result result = lines_.next(line);
      if (result == LineReader::Result::end) {
        if (count_ == 0) throw UsageError("no message on standard input");
        return std::nullopt;
      }
      ++lineNumber_;
      const std::string where = "line " + std::to_string(lineNumber_);
      if (result == LineReader::Result::tooLong)
        throw UsageError(where + " is longer than " + limitText() + "; nothing of it was sent");
      if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
      return completeEnvelope(line, where, count_);
    }
  }

  [[nodiscard]] std::string limitText() const {
    return (options_.direct ? "the application's socket takes (" : "a browser sends to a host (") +
           std::to_string(limit_) + " bytes)";
  }

  const Options& options_;
  std::size_t limit_;
  LineReader lines_;
  std::size_t count_ = 0;
  std::size_t lineNumber_ = 0;
};

bool isExecutable(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

/// KestoHost beside this program (when started by a path and the host is there), else the name
/// alone, which is looked up on PATH.
fs::path defaultHost(const char* argv0) {
  const std::string_view self = argv0;
  if (self.find('/') != std::string_view::npos) {
    fs::path beside = fs::path(self).parent_path() / "KestoHost";
    if (isExecutable(beside)) return beside;
  }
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

std::string timeoutReason(const Options& options) { return "no reply within " + options.timeoutText + " s"; }

std::string unansweredReasons() {
  return "(a busy or stopped application does not answer, and a reply over " + std::to_string(maxOutgoingSize) +
         " bytes is never delivered)";
}

/// A started KestoHost: frames go to its standard input, replies come from its standard output.
class Host {
public:
  Host(const fs::path& program, const Options& options) : options_(options) {
    auto [childIn, toHost] = makePipe();
    auto [fromHost, childOut] = makePipe();
    toHost_ = std::move(toHost);
    fromHost_ = std::move(fromHost);

    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry)
      if (!options.socket || !std::string_view(*entry).starts_with("KESTO_SOCKET=")) environment.emplace_back(*entry);
    if (options.socket) environment.push_back("KESTO_SOCKET=" + options.socket->string());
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
    const bool onPath = !program.has_parent_path();
    const int failed = onPath ? posix_spawnp(&pid_, argv[0], &actions, nullptr, argv, envp.data())
                              : posix_spawn(&pid_, argv[0], &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (failed == ENOENT && onPath)
      throw DeliveryError("cannot find " + programText + (options.host ? "" : " beside kesto-send or") +
                          " on PATH; give --host PATH");
    if (failed != 0) throw DeliveryError("cannot start " + programText + ": " + std::strerror(failed));
  }
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;
  ~Host() {
    toHost_.close();
    fromHost_.close();
    if (pid_ > 0) {
      // A host left inside an exchange is still waiting for the application and would not see
      // the end of its input.
      if (inExchange_) ::kill(pid_, SIGTERM);
      int status = 0;
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
    }
  }

  std::string roundTrip(const std::string& message) {
    inExchange_ = true;
    if (!FrameIO::writeFrame(toHost_, message)) throw DeliveryError("KestoHost stopped reading its input");
    HostOutput output{fromHost_, Clock::now() + options_.timeout, options_};
    const auto replySize = FrameIO::readLength(output);
    if (!replySize) throw DeliveryError("KestoHost ended without a reply");
    // A browser closes the port on a larger reply; the host never writes one.
    if (*replySize > maxOutgoingSize)
      throw DeliveryError("KestoHost announced a reply of " + std::to_string(*replySize) +
                          " bytes, more than a browser accepts (" + std::to_string(maxOutgoingSize) + ")");
    auto reply = FrameIO::readBody(output, static_cast<std::size_t>(*replySize));
    if (!reply) throw DeliveryError("KestoHost ended without a reply");
    inExchange_ = false;
    return std::move(*reply);
  }

private:
  /// The host's standard output, read within the time limit of one reply.
  struct HostOutput {
    const FileDescriptor& fd;
    Clock::time_point deadline;
    const Options& options;

    /// As read(2), once bytes are in; throws DeliveryError when none come before the deadline.
    ssize_t read(char* into, std::size_t count) const {
      for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        pollfd watched{fd.get(), POLLIN, 0};
        const int ready = left.count() > 0 ? ::poll(&watched, 1, static_cast<int>(left.count())) : 0;
        if (ready < 0 && errno == EINTR) continue;
        if (ready == 0)
          throw DeliveryError(timeoutReason(options) + ": KestoHost is still waiting for the application " +
                              unansweredReasons());
        return ready > 0 ? fd.read(into, count) : -1;
      }
    }
  };

  const Options& options_;
  FileDescriptor toHost_;
  FileDescriptor fromHost_;
  pid_t pid_ = -1;
  bool inExchange_ = false;
};

/// One exchange straight with the application, within the time limit.
std::string ask(const fs::path& socket, const std::string& message, const Options& options) {
  // The library's client blocks without a time limit and cannot be interrupted from outside, so
  // the exchange runs on a thread of its own; one that overruns is left behind as the program ends.
  // A failure comes back as text, not as an exception: an exception object would then be shared by
  // two threads, and its reference counts live in the uninstrumented C++ runtime.
  struct Answer {
    std::string reply;
    std::optional<std::string> failure;
  };
  std::packaged_task<Answer()> exchange([socket, message] {
    try {
      kesto::ipc::UnixSocketClient client(socket);
      return Answer{client.roundTrip(message), std::nullopt};
    } catch (const kesto::ipc::UnixSocketClient::ClientError& e) {
      return Answer{{}, "cannot reach the application at " + socket.string() + ": " + std::string(e.what())};
    } catch (const std::exception& e) {
      return Answer{{}, std::string(e.what())};
    }
  });
  auto answer = exchange.get_future();
  std::thread(std::move(exchange)).detach();
  if (answer.wait_for(options.timeout) == std::future_status::timeout)
    throw DeliveryError(timeoutReason(options) + " from the application at " + socket.string() + " " +
                        unansweredReasons());
  Answer outcome = answer.get();
  if (outcome.failure) throw DeliveryError(*outcome.failure);
  return std::move(outcome.reply);
}

enum class Outcome { answered, unreachable, errorReply };

/// Prints one reply and says what it was.
Outcome print(const std::string& reply, std::size_t requestSize, bool pretty) {
  Json document;
  try {
    document = Json::parse(reply);
  } catch (const Json::exception&) {
    throw DeliveryError("the reply is not JSON: " + reply.substr(0, 200));
  }
  std::cout << (pretty ? document.dump(2) : reply) << std::endl;
  const auto type = document.is_object() ? document.find("type") : document.end();
  if (type == document.end() || !type->is_string()) return Outcome::answered;
  if (*type == kesto::ipc::MessageType::appUnreachable) {
    std::cerr << "kesto-send: the application is unreachable (KestoHost answered \"app.unreachable\")\n";
    if (requestSize > static_cast<std::size_t>(maxOutgoingSize))
      std::cerr << "kesto-send: the message is " << requestSize << " bytes; KestoHost relays none over "
                << maxOutgoingSize << "\n";
    return Outcome::unreachable;
  }
  if (type->get<std::string>() == errorType) {
    const auto payload = document.find("payload");
    const bool hasReason = payload != document.end() && payload->is_object() && payload->contains("reason") &&
                           (*payload)["reason"].is_string();
    std::cerr << "kesto-send: the application answered \"error\""
              << (hasReason ? ": " + (*payload)["reason"].get<std::string>() : std::string()) << "\n";
    return Outcome::errorReply;
  }
  return Outcome::answered;
}

} // namespace

int main(int argc, char** argv) {
  // A host that dies must show up as EPIPE on its pipe, not end this program.
  std::signal(SIGPIPE, SIG_IGN);
  Options options;
  try {
    options = parse(argc, argv);
  } catch (const UsageError& e) {
    std::cerr << "kesto-send: " << e.what() << "\n(kesto-send --help shows the usage)\n";
    return exitUsage;
  }

  const std::size_t limit = options.direct ? static_cast<std::size_t>(maxOutgoingSize) : browserMessageLimit;
  MessageSource source(options, limit);
  bool unreachable = false;
  bool errorReply = false;
  try {
    const fs::path socket =
        options.direct ? (options.socket ? *options.socket : kesto::ipc::IPCEndpoint::socket()) : fs::path();
    std::unique_ptr<Host> host; // started with the first message, so that bad input starts nothing
    while (const auto message = source.next()) {
      std::string reply;
      if (options.direct) {
        reply = ask(socket, *message, options);
      } else {
        if (!host) host = std::make_unique<Host>(options.host ? *options.host : defaultHost(argv[0]), options);
        reply = host->roundTrip(*message);
      }
      const Outcome outcome = print(reply, message->size(), options.pretty);
      unreachable = unreachable || outcome == Outcome::unreachable;
      errorReply = errorReply || outcome == Outcome::errorReply;
    }
  } catch (const UsageError& e) {
    std::cerr << "kesto-send: " << e.what() << "\n(kesto-send --help shows the usage)\n";
    return exitUsage;
  } catch (const std::exception& e) {
    std::cerr << "kesto-send: " << e.what() << "\n";
    return exitFailure;
  }
  if (unreachable) return exitFailure;
  return errorReply ? exitErrorReply : 0;
}
