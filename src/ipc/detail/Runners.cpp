#include "detail/Runners.hpp"

#include <csignal>
#include <pthread.h>
#include <vector>

namespace kesto::ipc::detail {

namespace {

/// The slot of the runner on this thread, if it is one.
thread_local RunnerSlot* currentSlot = nullptr;

/// Looks without a handler call in progress or begun before the watchdog sleeps.
constexpr unsigned quietLooks = 25;
constexpr unsigned stuckLooks = Runners::takeoverAfter / Runners::lookEvery;

/// Blocks every signal on the calling thread while it lives, so that threads started
/// meanwhile inherit a full mask and process signals go to the application's own threads.
class SignalsBlocked {
public:
  SignalsBlocked() noexcept {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &previous_);
  }
  ~SignalsBlocked() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
  SignalsBlocked(const SignalsBlocked&) = delete;
  SignalsBlocked& operator=(const SignalsBlocked&) = delete;

private:
  sigset_t previous_{};
};

} // namespace

Runners::Runners(asio::io_context& context, unsigned cap)
    : context_(context), cap_(cap), slots_(std::make_unique<Slot[]>(cap)) {
  for (unsigned i = 0; i < cap_; ++i)
    slots_[i].owner = this;
  const SignalsBlocked blocked; // the watchdog's runners inherit its mask
  {
    const std::lock_guard lock(mutex_);
    startRunner(true);
  }
  try {
    watchdog_ = std::thread([this] { watch(); });
  } catch (...) {
    stop();
    throw;
  }
}

void Runners::stop() noexcept {
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  context_.stop();
  if (watchdog_.joinable()) watchdog_.join();
  // Nothing starts a thread any more; the runners need the mutex to end.
  for (auto& thread : threads_)
    if (thread.thread.joinable()) thread.thread.join();
  threads_.clear();
}

Runners::Call::Call() noexcept : slot_(currentSlot) {
  if (!slot_) return;
  // Sequentially consistent with the watchdog's going to sleep: either it sees this call begin
  // or this call sees it asleep and wakes it.
  slot_->calls.store(slot_->calls.load(std::memory_order_relaxed) + 1, std::memory_order_seq_cst);
  if (!slot_->owner->watching_.load(std::memory_order_seq_cst)) slot_->owner->wake();
}

Runners::Call::~Call() {
  if (slot_) slot_->calls.store(slot_->calls.load(std::memory_order_relaxed) + 1, std::memory_order_release);
}

void Runners::wake() {
  {
    const std::lock_guard lock(mutex_);
    watching_.store(true, std::memory_order_seq_cst);
  }
  changed_.notify_one();
}

/// Under mutex_.
void Runners::startRunner(bool permanent) {
  Slot* slot = nullptr;
  for (unsigned i = 0; i < cap_ && !slot; ++i)
    if (!slots_[i].used.load(std::memory_order_relaxed)) slot = &slots_[i];
  if (!slot) return;
  auto& thread = threads_.emplace_back();
  thread.slot = slot;
  thread.permanent = permanent;
  slot->calls.store(0, std::memory_order_relaxed);
  slot->used.store(true, std::memory_order_release);
  try {
    thread.thread = std::thread([this, &thread] { run(thread); });
  } catch (...) {
    slot->used.store(false, std::memory_order_release);
    threads_.pop_back();
    throw;
  }
}

void Runners::run(Thread& self) {
  currentSlot = self.slot;
  // Also when a handler ends the thread under it (cancellation, pthread_exit).
  struct Ending {
    Runners& runners;
    Thread& thread;
    ~Ending() { runners.ended(thread); }
  } ending{*this, self};
  if (self.permanent) {
    context_.run();
    return;
  }
  // An extra runner looks now and then whether another runner is free again; it ends then, so
  // that no runner waits idle beside another to be woken for work.
  while (!context_.stopped()) {
    context_.run_one_for(lookEvery);
    if (othersFree(*self.slot)) return;
  }
}

/// Whether another runner is outside every handler call.
bool Runners::othersFree(const Slot& self) const {
  for (unsigned i = 0; i < cap_; ++i) {
    const Slot& slot = slots_[i];
    if (&slot == &self || !slot.used.load(std::memory_order_acquire)) continue;
    if (slot.calls.load(std::memory_order_acquire) % 2 == 0) return true;
  }
  return false;
}

void Runners::ended(Thread& self) noexcept {
  currentSlot = nullptr;
  {
    const std::lock_guard lock(mutex_);
    self.slot->used.store(false, std::memory_order_release);
    self.done = true;
    // A permanent runner ends only with the context, or under a handler that ends its thread.
    if (self.permanent && !stopping_) {
      needsRunner_ = true;
      watching_.store(true, std::memory_order_seq_cst);
    }
  }
  changed_.notify_one();
}

/// Under mutex_: joins the runners that have ended.
void Runners::reap() {
  for (auto it = threads_.begin(); it != threads_.end();) {
    if (it->done && it->thread.joinable()) it->thread.join();
    it = it->done ? threads_.erase(it) : std::next(it);
  }
}

void Runners::watch() {
  std::unique_lock lock(mutex_);
  std::vector<std::uint64_t> last(cap_, 0);
  std::vector<unsigned> same(cap_, 0);
  unsigned quiet = quietLooks;
  for (;;) {
    if (stopping_) return;
    try {
      reap();
      if (needsRunner_) {
        needsRunner_ = false;
        startRunner(true);
      }
    } catch (...) {
      needsRunner_ = true; // tried again at the next look
    }
    unsigned runners = 0;
    bool active = false;
    bool allStuck = true;
    for (unsigned i = 0; i < cap_; ++i) {
      if (!slots_[i].used.load(std::memory_order_acquire)) {
        same[i] = 0;
        continue;
      }
      ++runners;
      const std::uint64_t calls = slots_[i].calls.load(std::memory_order_seq_cst);
      const bool inCall = calls % 2 == 1;
      active = active || inCall || calls != last[i];
      same[i] = inCall && calls == last[i] ? same[i] + 1 : 0;
      allStuck = allStuck && same[i] >= stuckLooks;
      last[i] = calls;
    }
    if (runners > 0 && allStuck && runners < cap_) {
      try {
        startRunner(false);
      } catch (...) {
        // tried again at the next look
      }
    }
    quiet = active ? 0 : quiet + 1;
    if (quiet < quietLooks) {
      changed_.wait_for(lock, lookEvery, [this] { return stopping_ || needsRunner_; });
      continue;
    }
    // Asleep until a handler call begins: sequentially consistent with Call's, either this sees
    // the call's count move or the call sees watching_ false and wakes this.
    watching_.store(false, std::memory_order_seq_cst);
    bool moved = false;
    for (unsigned i = 0; i < cap_; ++i)
      moved = moved || (slots_[i].used.load(std::memory_order_acquire) &&
                        slots_[i].calls.load(std::memory_order_seq_cst) != last[i]);
    if (!moved)
      changed_.wait(lock, [this] { return stopping_ || needsRunner_ || watching_.load(std::memory_order_seq_cst); });
    watching_.store(true, std::memory_order_seq_cst);
    quiet = 0;
  }
}

} // namespace kesto::ipc::detail
