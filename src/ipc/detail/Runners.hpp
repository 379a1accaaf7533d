#pragma once

// The threads that run the server's io_context. One thread runs it and calls the handlers
// inline, so that no other thread is woken for work that thread will do itself. A watchdog
// lets one more thread run the context whenever every runner has been inside one handler call
// for longer than takeoverAfter, so that a handler that blocks delays the other connections by
// at most that much; such extra runners end once a runner is free again.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

// After a standard header: Asio's configuration reads the standard library's (aligned
// allocation), and must read it as every other unit of the library does.
#include <asio/io_context.hpp>

namespace kesto::ipc::detail {

class Runners;

/// A runner's record: whether a thread holds it, and its handler calls.
struct RunnerSlot {
  Runners* owner = nullptr;
  std::atomic<bool> used{false};
  /// Counts the starts and ends of the runner's handler calls: odd while it is inside one.
  std::atomic<std::uint64_t> calls{0};
};

class Runners {
public:
  /// How long every runner may be inside a handler call before another thread takes over.
  static constexpr auto takeoverAfter = std::chrono::milliseconds(10);
  /// How often the watchdog looks while handler calls happen; it sleeps while none do.
  static constexpr auto lookEvery = std::chrono::milliseconds(2);

  /// Starts one runner of `context` and the watchdog, at most `cap` runners at once. The
  /// threads inherit the caller's signal mask.
  Runners(asio::io_context& context, unsigned cap);
  ~Runners() { stop(); }
  Runners(const Runners&) = delete;
  Runners& operator=(const Runners&) = delete;

  /// Stops the context and ends every thread, once the handler calls running have returned.
  void stop() noexcept;

  /// Marks a handler call on a runner thread for as long as it lives, unwinds included.
  class Call {
  public:
    Call() noexcept;
    ~Call();
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;

  private:
    RunnerSlot* slot_;
  };

private:
  using Slot = RunnerSlot;
  struct Thread {
    Slot* slot = nullptr;
    bool permanent = false; ///< runs until the context stops; the others end once not needed
    bool done = false;      ///< under mutex_: the thread has left the context and may be joined
    std::thread thread;
  };

  void watch();
  void wake();
  void startRunner(bool permanent);
  void run(Thread& self);
  [[nodiscard]] bool othersFree(const Slot& self) const;
  void ended(Thread& self) noexcept;
  void reap();

  asio::io_context& context_;
  const unsigned cap_;
  std::unique_ptr<Slot[]> slots_;
  std::mutex mutex_;
  std::condition_variable changed_;
  /// Whether the watchdog is looking; a handler call that finds it asleep wakes it.
  std::atomic<bool> watching_{false};
  bool stopping_ = false;     ///< under mutex_
  bool needsRunner_ = false;  ///< under mutex_: a permanent runner has ended under a handler
  std::list<Thread> threads_; ///< under mutex_; only the watchdog and stop() add or join
  std::thread watchdog_;
};

} // namespace kesto::ipc::detail
