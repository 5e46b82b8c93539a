#include "python/frame.h"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <mutex>
#include <new>

namespace halvane::python {

namespace {

// The line of threads that wait for the interpreter lock the interpreter's
// way. A child forked while another thread waited in the line would inherit
// the mutex locked with no owner to unlock it, so the child starts a line of
// its own (it has one thread then; the old mutex is left as it is).
std::mutex* g_returning = nullptr;

std::mutex& returning_mutex() {
  static const bool registered = [] {
    g_returning = new std::mutex;
    pthread_atfork(nullptr, nullptr, [] { g_returning = new std::mutex; });
    return true;
  }();
  (void)registered;
  return *g_returning;
}

// Where the interpreter lock is, as far as the frames know (see frame.h):
// kHeld (a thread took it, or nothing is known), kClaimed (a returning
// thread saw it released and is taking it), or the address of the releasing
// thread's marker (a frame released it).
constexpr std::uintptr_t kHeld = 0;
constexpr std::uintptr_t kClaimed = 1;
std::atomic<std::uintptr_t> g_gil{kHeld};
thread_local char t_marker;

std::uintptr_t my_mark() { return reinterpret_cast<std::uintptr_t>(&t_marker); }

// Spin budget of a returning thread, in time-stamp-counter ticks (0.3-0.5 ms
// at the usual 2-3 GHz): longer than a turn of every other calling thread at
// the lock, eight of them included, so a returning thread rarely falls back
// to the interpreter's wait. That fallback is dear for all: while a thread
// sleeps there, every release wakes it, and it takes the lock's mutex from
// the claimer before sleeping again (with 30-50 us, eight threads writing to
// eight tenants made 200k writes/s; with this budget 330-360k). Still short
// against a blocking wait, which is where a thread goes after it.
constexpr std::uint64_t kSpinTicks = 1'000'000;

std::uint64_t ticks() {
#if defined(__x86_64__) || defined(__i386__)
  return __builtin_ia32_rdtsc();
#else
  return static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
#endif
}

void cpu_pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

bool finalizing() {
#if PY_VERSION_HEX >= 0x030D0000
  return Py_IsFinalizing();
#else
  return _Py_IsFinalizing();
#endif
}

// Spins until another thread's release is seen and claimed; false when none
// comes within the budget, or at once when the last release was this
// thread's own. A thread never claims its own release: a thread that
// waits for the lock inside the interpreter (plain Python code) is woken by
// that release and must not lose the lock to the caller's next call every
// time; so a single calling thread behaves as without the spin.
bool claim_released_gil() {
  const std::uintptr_t mine = my_mark();
  const std::uint64_t start = ticks();
  do {
    for (int i = 0; i < 16; ++i) {
      std::uintptr_t seen = g_gil.load(std::memory_order_relaxed);
      if (seen == mine) return false;
      if (seen != kHeld && seen != kClaimed &&
          g_gil.compare_exchange_strong(seen, kClaimed, std::memory_order_acquire,
                                        std::memory_order_relaxed)) {
        return true;
      }
      cpu_pause();
    }
  } while (ticks() - start < kSpinTicks);
  return false;
}

}  // namespace

PyThreadState* release_gil() {
  PyThreadState* state = PyEval_SaveThread();
  // After the release: a claimer that sees the mark finds the lock free.
  g_gil.store(my_mark(), std::memory_order_release);
  return state;
}

void take_back_gil(PyThreadState* state) {
  if (finalizing()) {
    PyEval_RestoreThread(state);
    return;
  }
  if (claim_released_gil()) {
    PyEval_RestoreThread(state);
    g_gil.store(kHeld, std::memory_order_relaxed);
    return;
  }
  std::lock_guard lock(returning_mutex());
  PyEval_RestoreThread(state);
  g_gil.store(kHeld, std::memory_order_relaxed);
}

thread_local bool t_ending = false;

bool thread_ending() { return t_ending; }

bool SignalCheck::operator()() {
  if (raised_) return true;
  try {
    take_back_gil(state_);
  } catch (...) {
    // The interpreter shuts down and ends this thread (a forced unwind).
    t_ending = true;
    throw;
  }
  const bool raised = PyErr_CheckSignals() != 0;
  if (raised) raised_.hold();
  (void)release_gil();
  return raised;
}

PyObject* raise_from_current_exception() {
  try {
    throw;
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  } catch (const std::exception& e) {
    return raise_runtime_error(e.what());
  } catch (...) {
    // No C++ exception object: the forced unwind of a thread the interpreter
    // ends at shutdown (abi::__forced_unwind, which has no object to bind a
    // reference to), or a foreign exception. Its unwinding must go on.
    if (!std::current_exception()) throw;
    return raise_runtime_error("unknown C++ exception");
  }
}

}  // namespace halvane::python
