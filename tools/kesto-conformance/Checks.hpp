#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kesto::conformance {

/// What every check is given.
struct Settings {
  std::filesystem::path socket;
  /// The application's process, when known: its open descriptors can then be counted.
  std::optional<pid_t> pid;
  /// The request types that the application serves, when it serves only some: the others are
  /// left out of the catalogue's judgement and need only be answered, with their id.
  std::optional<std::vector<std::string>> serves;
};

/// What one check found.
struct Outcome {
  enum class Status { pass, fail, skip };
  Status status = Status::pass;
  /// For a failure "sent …; got …; wants …"; for a skip the reason; otherwise notes and
  /// measurements, or nothing.
  std::string detail;
};

/// One check of the series: it runs on its own, within its time limit.
struct Check {
  std::string name;
  std::string summary;
  std::chrono::seconds limit;
  Outcome (*run)(const Settings&, std::chrono::seconds limit);
};

/// The series, in the order it runs.
[[nodiscard]] const std::vector<Check>& checks();

} // namespace kesto::conformance
