#include "Options.hpp"

#include <cerrno>
#include <cstdint>
#include <cstdlib>

namespace kesto::send {

namespace {

constexpr const char* usageText = R"(Usage: kesto-send [options] TYPE [PAYLOAD]
   or: kesto-send [options] --envelope JSON
   or: kesto-send [options] < messages.jsonl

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
  --timeout SECONDS
                    how long to wait for each reply (default: 30)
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

std::chrono::milliseconds parseTimeout(const std::string& text) {
  char* end = nullptr;
  errno = 0;
  const double seconds = std::strtod(text.c_str(), &end);
  // A day is far beyond any reply worth waiting for, and keeps the milliseconds in range.
  if (text.empty() || end != text.c_str() + text.size() || errno != 0 || !(seconds > 0) || seconds > 86400)
    throw tools::UsageError("--timeout needs a number of seconds above 0 and at most 86400, not \"" + text + "\"");
  return std::chrono::milliseconds(static_cast<std::int64_t>(seconds * 1000 + 0.5));
}

} // namespace

const tools::Program program{"kesto-send", usageText};

Options parse(int argc, char** argv) {
  using tools::UsageError;
  Options options;
  tools::CommandLine line(program, argc, argv);
  while (line.next()) {
    if (line.isOperand()) {
      options.positional.push_back(line.operand());
    } else if (line.flag("--direct")) {
      options.direct = true;
    } else if (line.flag("--pretty")) {
      options.pretty = true;
    } else if (line.is("--socket")) {
      options.socket = line.value();
    } else if (line.is("--host")) {
      options.host = line.value();
    } else if (line.is("--id")) {
      options.id = line.value();
    } else if (line.is("--envelope")) {
      options.envelope = line.value();
    } else if (line.is("--timeout")) {
      options.timeoutText = line.value();
      options.timeout = parseTimeout(options.timeoutText);
    } else {
      line.unknown();
    }
  }
  if (options.envelope && !options.positional.empty()) throw UsageError("give either --envelope or TYPE, not both");
  if (options.positional.size() > 2) throw UsageError("too many arguments");
  if (options.id && options.positional.empty()) throw UsageError("--id goes with TYPE");
  return options;
}

} // namespace kesto::send
