#pragma once

// Many KestoHost processes at once, as many browser ports would start them: each with its
// standard input and output as pipes held here, its standard error in one shared file.

#include "support/ChildProcess.hpp"
#include "support/ScriptedPeer.hpp"

#include <kesto/ipc/UnixSocketClient.hpp>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace kesto::test {

class HostFleet {
public:
  using Clock = std::chrono::steady_clock;

  /// Starts `count` hosts together with `changes` to their environment; their standard error
  /// is appended to `errorLog`.
  HostFleet(std::size_t count, const EnvironmentChanges& changes, const std::filesystem::path& errorLog) {
    const ipc::FileDescriptor err(::open(errorLog.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    if (!err) throw std::system_error(errno, std::generic_category(), "open " + errorLog.string());
    hosts_.reserve(count);
    try {
      for (std::size_t i = 0; i < count; ++i) {
        auto [inRead, inWrite] = makePipe();
        auto [outRead, outWrite] = makePipe();
        Host host;
        host.pid = spawn({KESTO_HOST_PATH}, changes, inRead.get(), outWrite.get(), err.get());
        host.input = std::move(inWrite);
        host.output = std::move(outRead);
        hosts_.push_back(std::move(host));
      }
    } catch (...) {
      stopAll(); // no destructor runs for a constructor that throws
      throw;
    }
  }
  HostFleet(const HostFleet&) = delete;
  HostFleet& operator=(const HostFleet&) = delete;
  ~HostFleet() { stopAll(); }

  [[nodiscard]] std::size_t size() const noexcept { return hosts_.size(); }

  /// Writes `bytes` to one host's standard input; small enough for the pipe, so it never blocks.
  void send(std::size_t host, std::string_view bytes) {
    if (!writeAll(hosts_.at(host).input.get(), bytes)) throw std::runtime_error("a host's input is closed");
  }

  void closeInputs() {
    for (auto& host : hosts_)
      host.input.close();
  }

  /// Reads until host i has written `want[i]` more reply frames, or until `deadline`. Returns
  /// the bodies read, per host; fewer than wanted means that host did not answer in time.
  std::vector<std::vector<std::string>> collect(const std::vector<std::size_t>& want, Clock::time_point deadline) {
    std::vector<std::vector<std::string>> replies(hosts_.size());
    const auto missing = [&](std::size_t i) { return replies[i].size() < want.at(i); };
    pump(deadline, [&](std::size_t i) {
      while (missing(i)) {
        auto body = takeFrame(hosts_[i].buffer);
        if (!body) break;
        replies[i].push_back(std::move(*body));
      }
      return missing(i);
    });
    return replies;
  }

  /// Collects the next `count` replies of every host.
  std::vector<std::vector<std::string>> collectEach(std::size_t count, Clock::time_point deadline) {
    return collect(std::vector<std::size_t>(hosts_.size(), count), deadline);
  }

  struct Ending {
    int status = -1;      // wait status; -1 when the host did not end by the deadline
    std::string leftOver; // output after the replies collected
  };

  /// Reads every host's output to its end and reaps it; a host still running at `deadline`
  /// is killed and reported with status -1.
  std::vector<Ending> finish(Clock::time_point deadline) {
    pump(deadline, [](std::size_t) { return true; });
    std::vector<Ending> endings(hosts_.size());
    for (std::size_t i = 0; i < hosts_.size(); ++i) {
      auto& host = hosts_[i];
      endings[i].leftOver = std::move(host.buffer);
      if (host.output) ::kill(host.pid, SIGKILL); // still open: it did not end
      int status = 0;
      while (::waitpid(host.pid, &status, 0) < 0 && errno == EINTR) {
      }
      endings[i].status = host.output ? -1 : status;
      host.pid = -1;
    }
    return endings;
  }

private:
  struct Host {
    pid_t pid = -1;
    ipc::FileDescriptor input;
    ipc::FileDescriptor output;
    std::string buffer; // output not yet taken as replies
  };

  /// Kills and reaps every host still running.
  void stopAll() noexcept {
    for (auto& host : hosts_) {
      if (host.pid <= 0) continue;
      ::kill(host.pid, SIGKILL);
      while (::waitpid(host.pid, nullptr, 0) < 0 && errno == EINTR) {
      }
      host.pid = -1;
    }
  }

  static std::optional<std::string> takeFrame(std::string& buffer) {
    if (buffer.size() < 4) return std::nullopt;
    std::uint32_t length = 0;
    std::memcpy(&length, buffer.data(), 4);
    if (buffer.size() - 4 < length) return std::nullopt;
    std::string body = buffer.substr(4, length);
    buffer.erase(0, 4 + std::size_t{length});
    return body;
  }

  /// Reads the outputs of the hosts for which `wanting(i)` holds until none does, every output
  /// has ended, or `deadline` passes. `wanting` is asked again after each read.
  template <class Wanting> void pump(Clock::time_point deadline, Wanting wanting) {
    for (;;) {
      std::vector<pollfd> watched;
      std::vector<std::size_t> owners;
      for (std::size_t i = 0; i < hosts_.size(); ++i) {
        if (hosts_[i].output && wanting(i)) {
          watched.push_back({hosts_[i].output.get(), POLLIN, 0});
          owners.push_back(i);
        }
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (watched.empty() || left <= 0) return;
      const int ready = ::poll(watched.data(), watched.size(), static_cast<int>(left));
      if (ready < 0 && errno != EINTR) throw std::system_error(errno, std::generic_category(), "poll");
      for (std::size_t k = 0; ready > 0 && k < watched.size(); ++k) {
        if (watched[k].revents == 0) continue;
        auto& host = hosts_[owners[k]];
        char chunk[65536];
        const ssize_t n = host.output.read(chunk, sizeof chunk);
        if (n > 0)
          host.buffer.append(chunk, static_cast<std::size_t>(n));
        else
          host.output.close(); // end of output: the host has ended
      }
    }
  }

  std::vector<Host> hosts_;
};

} // namespace kesto::test
