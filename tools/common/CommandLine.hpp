#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

/// The command line as every tool reads it: options by name, a value after the option or
/// joined to it by "=", operands, "--" ending the options; --help and --version; one wording
/// for what cannot be acted on, and the exit statuses that all tools share.
namespace kesto::tools {

inline constexpr int exitSuccess = 0;
/// The tool ran and what it did failed; a tool may tell failures apart by statuses of 3 on.
inline constexpr int exitFailure = 1;
/// The command line (or the input that stands for it) cannot be acted on.
inline constexpr int exitUsage = 2;

/// A command line that cannot be acted on; what() says why, without the tool's name.
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

/// What a tool says of itself: its name and the text of --help, which starts "Usage: NAME".
struct Program {
  std::string_view name;
  std::string_view usage;
};

/// The arguments of one command line, one at a time:
///
///   CommandLine line(program, argc, argv);
///   while (line.next())
///     if (line.isOperand()) files.push_back(line.operand());
///     else if (line.flag("--quiet")) quiet = true;
///     else if (line.is("--out")) out = line.value();
///     else line.unknown();
class CommandLine {
public:
  CommandLine(const Program& program, int argc, char** argv) noexcept;

  /// Moves to the next argument; false when none is left. --help (or -h) prints the usage and
  /// --version prints "NAME VERSION", each on standard output, and the program ends with status
  /// 0 there.
  [[nodiscard]] bool next();

  /// The argument is an operand: "-", a negative number, anything not starting with "-", and
  /// everything after "--".
  [[nodiscard]] bool isOperand() const noexcept { return operand_; }
  [[nodiscard]] std::string operand() const { return std::string(current_); }

  /// The option is `name` and takes a value.
  [[nodiscard]] bool is(std::string_view name) const noexcept { return !operand_ && name_ == name; }
  /// The option is `name` and takes no value. Throws UsageError "NAME takes no value" when one
  /// was joined to it.
  [[nodiscard]] bool flag(std::string_view name) const;
  /// The option's value: what follows its "=", else the next argument. Throws UsageError
  /// "NAME needs a value" when there is none.
  [[nodiscard]] std::string value();

  /// Throws UsageError "unknown option NAME", or for an operand "unexpected argument TEXT".
  [[noreturn]] void unknown() const;

private:
  Program program_;
  int argc_;
  char** argv_;
  int index_ = 0;
  bool optionsEnded_ = false;
  bool operand_ = false;
  std::string_view current_;
  std::string_view name_;
  std::string_view joined_;
  bool hasJoined_ = false;
};

/// Says on standard error what is wrong with the command line, "NAME: MESSAGE" and where the
/// usage is shown, and returns exitUsage.
[[nodiscard]] int usageFailure(const Program& program, const UsageError& error);

} // namespace kesto::tools
