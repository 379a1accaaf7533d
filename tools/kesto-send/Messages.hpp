#pragma once

#include "Options.hpp"

#include <kesto/ipc/FileDescriptor.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

namespace kesto::send {

/// Standard input cut into lines, read as they come. A line longer than the limit is skipped
/// up to its end instead of held, so a huge line costs no more memory than the limit.
class LineReader {
public:
  explicit LineReader(std::size_t limit) : limit_(limit) {}

  enum class Result { line, tooLong, end };

  /// The next line, without its newline, in `line`. Throws DeliveryError when standard input
  /// cannot be read.
  Result next(std::string& line);

private:
  ipc::FileDescriptor input_{STDIN_FILENO};
  std::vector<char> buffer_ = std::vector<char>(65536); // as much as a pipe holds, one read for most input
  std::size_t start_ = 0;
  std::size_t end_ = 0;
  bool pending_ = false; // a line has begun and not yet ended
  std::size_t limit_;
};

/// The messages of the command line, or of standard input one line at a time, each a whole
/// envelope with "v" and "id".
class MessageSource {
public:
  /// Messages larger than `limit` bytes are refused.
  MessageSource(const Options& options, std::size_t limit) : options_(options), limit_(limit), lines_(limit) {}

  /// The next message, checked; nothing when all have been given. Throws tools::UsageError for
  /// bad JSON and messages too large, before any of the message is sent.
  std::optional<std::string> next();

private:
  std::optional<std::string> read();
  [[nodiscard]] std::string limitText() const;

  const Options& options_;
  std::size_t limit_;
  LineReader lines_;
  std::size_t count_ = 0;
  std::size_t lineNumber_ = 0;
};

} // namespace kesto::send
