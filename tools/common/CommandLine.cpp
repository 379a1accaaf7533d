#include "CommandLine.hpp"

#include <cstdlib>
#include <iostream>

namespace kesto::tools {

CommandLine::CommandLine(const Program& program, int argc, char** argv) noexcept
    : program_(program), argc_(argc), argv_(argv) {}

bool CommandLine::next() {
  for (;;) {
    if (++index_ >= argc_) return false;
    current_ = argv_[index_];
    // "-1" is a negative number given as an operand (a JSON payload, say), not an option.
    operand_ = optionsEnded_ || current_.size() < 2 || current_[0] != '-' || (current_[1] >= '0' && current_[1] <= '9');
    if (operand_) return true;
    if (current_ == "--") {
      optionsEnded_ = true;
      continue;
    }
    const auto equals = current_.find('=');
    hasJoined_ = current_.starts_with("--") && equals != std::string_view::npos;
    name_ = hasJoined_ ? current_.substr(0, equals) : current_;
    joined_ = hasJoined_ ? current_.substr(equals + 1) : std::string_view();
    if (flag("--help") || flag("-h")) {
      std::cout << program_.usage << std::flush;
      std::exit(exitSuccess);
    }
    if (flag("--version")) {
      std::cout << program_.name << ' ' << KESTO_VERSION << std::endl;
      std::exit(exitSuccess);
    }
    return true;
  }
}

bool CommandLine::flag(std::string_view name) const {
  if (!is(name)) return false;
  if (hasJoined_) throw UsageError(std::string(name) + " takes no value");
  return true;
}

std::string CommandLine::value() {
  if (hasJoined_) return std::string(joined_);
  if (index_ + 1 >= argc_) throw UsageError(std::string(name_) + " needs a value");
  return argv_[++index_];
}

void CommandLine::unknown() const {
  if (operand_) throw UsageError("unexpected argument " + std::string(current_));
  throw UsageError("unknown option " + std::string(name_));
}

int usageFailure(const Program& program, const UsageError& error) {
  std::cerr << program.name << ": " << error.what() << "\n(" << program.name << " --help shows the usage)\n";
  return exitUsage;
}

} // namespace kesto::tools
