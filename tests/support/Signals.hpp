#pragma once

#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace kesto::test {

/// Sends `signal` to the process while the calling thread blocks it, and checks that it waits
/// for this thread: a thread of the library's that did not block it would take it at once.
inline void expectSignalWaitsForThisThread(int signal) {
  static std::atomic<int> takenElsewhere{0};
  SCOPED_TRACE(signal);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, signal);
  sigset_t previousMask;
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &one, &previousMask), 0);
  struct sigaction recording {};
  recording.sa_handler = [](int) { ++takenElsewhere; };
  struct sigaction previousAction {};
  ASSERT_EQ(::sigaction(signal, &recording, &previousAction), 0);
  takenElsewhere = 0;
  ASSERT_EQ(::kill(::getpid(), signal), 0);
  // A thread that can take it is woken at once; the pause gives it ample time.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(takenElsewhere, 0);
  sigset_t pending;
  ASSERT_EQ(::sigpending(&pending), 0);
  ASSERT_TRUE(sigismember(&pending, signal)); // else sigwait would wait for ever
  int taken = 0;
  EXPECT_EQ(::sigwait(&one, &taken), 0);
  EXPECT_EQ(taken, signal);
  ::sigaction(signal, &previousAction, nullptr);
  ::pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
}

} // namespace kesto::test
