// SpinMutex: a mutex for short critical sections that many threads pass
// through one after another (a tenant's write step, the commit step). A
// waiter first spins on the lock word for a bounded time (kSpinTicks of the
// time-stamp counter, some tens of microseconds) and only then sleeps on a
// futex; the unlocker wakes one sleeper only when there is one.
//
// Why: with a plain sleeping mutex, each hand-over of a busy lock costs a
// futex wake-up and a context switch on the waiter's side, which is longer
// than the section itself, so the waiters form a convoy and the lock holder's
// successor is never ready when the lock comes free. A spinning successor
// takes the lock within a few hundred nanoseconds.
//
// Not fair: a spinning thread may overtake a waiting one. So that a waiter
// is not passed over for long under a lock that is busy all the time, a
// waiter that has spun its budget does not sleep at once: for about a
// millisecond more (kYieldTicks) it yields the processor between attempts,
// staying runnable and in the race, and only then sleeps. (A first-come,
// first-served ticket lock was tried and collapsed whenever the machine had
// more runnable threads than cores: every hand-over waited for the one
// thread whose turn it was to be scheduled.) Not recursive. Satisfies
// Lockable (lock, try_lock, unlock), so std::lock_guard and std::unique_lock
// work with it. Linux only (futex).
#pragma once

#include <linux/futex.h>
#include <sched.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>

namespace halvane {

class SpinMutex {
 public:
  // Time-stamp-counter ticks a waiter spins before it sleeps (20-30 us at
  // the usual 2-3 GHz).
  static constexpr std::uint64_t kSpinTicks = 60'000;
  // Further ticks during which a waiter yields between attempts (about a
  // millisecond).
  static constexpr std::uint64_t kYieldTicks = 3'000'000;

  SpinMutex() = default;
  SpinMutex(const SpinMutex&) = delete;
  SpinMutex& operator=(const SpinMutex&) = delete;

  // One spin-wait hint to the processor; the time-stamp counter (steady
  // clock nanoseconds where there is none) that bounds the spinning.
  static void pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
  }

  static std::uint64_t ticks() {
#if defined(__x86_64__) || defined(__i386__)
    return __builtin_ia32_rdtsc();
#else
    return static_cast<std::uint64_t>(
        std::chrono::steady_clock::now().time_since_epoch().count());  // ns
#endif
  }

  bool try_lock() {
    std::uint32_t expected = kUnlocked;
    return state_.compare_exchange_strong(expected, kLocked, std::memory_order_acquire,
                                          std::memory_order_relaxed);
  }

  void lock() {
    if (try_lock()) return;
    const std::uint64_t start = ticks();
    do {
      // Read before trying: spinning on a plain load keeps the cache line
      // shared until the lock comes free.
      for (int i = 0; i < 16; ++i) {
        if (state_.load(std::memory_order_relaxed) == kUnlocked && try_lock()) return;
        pause();
      }
    } while (ticks() - start < kSpinTicks);
    do {
      ::sched_yield();
      if (state_.load(std::memory_order_relaxed) == kUnlocked && try_lock()) return;
    } while (ticks() - start < kSpinTicks + kYieldTicks);
    // Sleep. Marking the word "contended" makes the unlocker wake us; a thread
    // that takes the lock this way keeps the mark, since others may sleep too.
    while (state_.exchange(kContended, std::memory_order_acquire) != kUnlocked) {
      futex(FUTEX_WAIT_PRIVATE, kContended);
    }
  }

  void unlock() {
    if (state_.exchange(kUnlocked, std::memory_order_release) == kContended) {
      futex(FUTEX_WAKE_PRIVATE, 1);
    }
  }

 private:
  static constexpr std::uint32_t kUnlocked = 0;
  static constexpr std::uint32_t kLocked = 1;     // held, nobody asleep
  static constexpr std::uint32_t kContended = 2;  // held, sleepers possible

  void futex(int op, std::uint32_t val) {
    ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&state_), op, val, nullptr, nullptr, 0);
  }

  std::atomic<std::uint32_t> state_{kUnlocked};
  static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t));
};

// TurnWord: a word one thread waits on until another thread sets it, with
// the same spin-yield-sleep waiting as SpinMutex. For a waiter that blocks
// on its own object (a queued write waiting for its leader): set() touches
// the word only by one atomic exchange, then wakes a sleeper through the
// word's address alone, so the waiter may return and free the word as soon
// as it sees the new value (a wake-up of a freed or reused address is
// harmless: a futex waiter always rechecks its word).
// Values are the caller's; bit kSleeping is reserved.
class TurnWord {
 public:
  static constexpr std::uint32_t kSleeping = 0x8000'0000u;

  explicit TurnWord(std::uint32_t v) : word_(v) {}
  TurnWord(const TurnWord&) = delete;
  TurnWord& operator=(const TurnWord&) = delete;

  std::uint32_t load() const { return word_.load(std::memory_order_acquire); }

  // Waits until the word is no longer `v`; returns the new value.
  std::uint32_t wait_while(std::uint32_t v) {
    const std::uint64_t start = SpinMutex::ticks();
    std::uint32_t now;
    do {
      for (int i = 0; i < 16; ++i) {
        if ((now = load()) != v) return now;
        SpinMutex::pause();
      }
    } while (SpinMutex::ticks() - start < SpinMutex::kSpinTicks);
    do {
      ::sched_yield();
      if ((now = load()) != v) return now;
    } while (SpinMutex::ticks() - start < SpinMutex::kSpinTicks + SpinMutex::kYieldTicks);
    std::uint32_t expected = v;
    if (!word_.compare_exchange_strong(expected, v | kSleeping, std::memory_order_acquire)) {
      return expected;
    }
    while ((now = load()) == (v | kSleeping)) {
      ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word_), FUTEX_WAIT_PRIVATE,
                v | kSleeping, nullptr, nullptr, 0);
    }
    return now;
  }

  // Sets the word and wakes its waiter. The object may be gone once the
  // exchange is done; only its address is used after it.
  void set(std::uint32_t v) {
    std::uint32_t* addr = reinterpret_cast<std::uint32_t*>(&word_);
    if (word_.exchange(v, std::memory_order_acq_rel) & kSleeping) {
      ::syscall(SYS_futex, addr, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
    }
  }

 private:
  std::atomic<std::uint32_t> word_;
  static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t));
};

// SharedSpinMutex: a reader-writer lock for short sections, waiting like
// SpinMutex (spin, then yield, then short sleeps; never a futex hand-over):
// with a sleeping reader-writer lock every contended acquire cost a wake-up
// and a context switch, longer than the sections it guards, and the shards
// of the memtable and of the indexes, which every write passes, formed
// convoys on a busy machine. One word: the reader count and a writer bit.
// Readers are preferred, as by the lock it replaces: a thread that holds it
// shared may take it shared again even while a writer waits (so a long
// unbroken stream of readers can hold a writer back). Not recursive for
// writers. Satisfies SharedLockable, so std::shared_lock, std::unique_lock
// and std::lock_guard work with it.
class SharedSpinMutex {
 public:
  SharedSpinMutex() = default;
  SharedSpinMutex(const SharedSpinMutex&) = delete;
  SharedSpinMutex& operator=(const SharedSpinMutex&) = delete;

  bool try_lock() {
    std::uint32_t v = 0;
    return state_.compare_exchange_strong(v, kWriter, std::memory_order_acquire,
                                          std::memory_order_relaxed);
  }
  void lock() {
    if (try_lock()) return;
    Backoff b;
    for (;;) {
      if (state_.load(std::memory_order_relaxed) == 0 && try_lock()) return;
      b.wait();
    }
  }
  void unlock() { state_.store(0, std::memory_order_release); }

  bool try_lock_shared() {
    std::uint32_t v = state_.load(std::memory_order_relaxed);
    while ((v & kWriter) == 0) {
      if (state_.compare_exchange_weak(v, v + 1, std::memory_order_acquire,
                                       std::memory_order_relaxed)) {
        return true;
      }
    }
    return false;
  }
  void lock_shared() {
    if (try_lock_shared()) return;
    Backoff b;
    while (!try_lock_shared()) b.wait();
  }
  void unlock_shared() { state_.fetch_sub(1, std::memory_order_release); }

 private:
  static constexpr std::uint32_t kWriter = 0x8000'0000u;

  // Spins for SpinMutex::kSpinTicks, yields for kYieldTicks more, then
  // sleeps 20 us between looks (a lock held that long is held for a slow
  // whole-table step, not a write).
  class Backoff {
   public:
    void wait() {
      const std::uint64_t spent = SpinMutex::ticks() - start_;
      if (spent < SpinMutex::kSpinTicks) {
        for (int i = 0; i < 16; ++i) SpinMutex::pause();
      } else if (spent < SpinMutex::kSpinTicks + SpinMutex::kYieldTicks) {
        ::sched_yield();
      } else {
        const timespec ts{0, 20'000};
        ::nanosleep(&ts, nullptr);
      }
    }

   private:
    std::uint64_t start_ = SpinMutex::ticks();
  };

  std::atomic<std::uint32_t> state_{0};
};

}  // namespace halvane
