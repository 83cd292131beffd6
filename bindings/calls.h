// How a native call leaves Python and comes back: the interpreter lock is
// released for the call's work and retaken afterwards, and every such call
// passes one gate so that interpreter exit and fork() find no call half-way.
// Also the locks that order calls on pools, maps and collections.
//
// Exit: when the interpreter finalises, CPython (3.11 to 3.13) ends any other
// thread that retakes the interpreter lock with pthread_exit; the unwind would
// pass through nanobind's dispatcher, which catches everything, and the
// process would abort. So from Python's atexit stage on (after non-daemon
// threads were joined, before finalisation), a thread that finishes a call,
// or starts one, sleeps for good instead of retaking the lock: it holds
// nothing by then, and the process exits around it with its own exit code.
//
// Fork: in a child made by fork() only the forking thread exists, so a lock
// held by any other thread would stay held for ever. The prepare handler lets
// the calls in progress finish (new ones wait at the gate) before the fork:
// the child gets every pool, map and collection whole and unlocked.
//
// Signal handlers: Python runs them on the main thread between the chunks of
// a long call, while that call holds its locks. A call made from a handler
// never waits for a lock: it takes what is free at once, or raises.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <utility>

#include <pthread.h>
#include <unistd.h>

#include <nanobind/nanobind.h>

namespace sorvat::bindings::calls {

struct State {
    std::atomic<int> running{0};     ///< calls between enter() and leave(), over all threads
    std::atomic<int> returning{0};   ///< threads retaking the interpreter lock after a call
    std::atomic<int> polling{0};     ///< threads taking it between chunks to look for Ctrl-C
    std::atomic<bool> forking{false};
    std::atomic<bool> exiting{false};
    std::atomic<pthread_t> exit_thread{};  ///< the thread that runs the interpreter's exit
};

inline State& state() {
    static State s;
    return s;
}

// Calls this thread is inside: 1 in a call, 2 or more in a call made by a
// signal handler that interrupted one.
inline int& depth() {
    thread_local int d = 0;
    return d;
}

// True inside a call made while this thread was already inside one.
inline bool nested() { return depth() > 1; }

inline void pause_briefly() { std::this_thread::sleep_for(std::chrono::microseconds(50)); }

// Sleeps for good: the interpreter is exiting and this thread must not touch
// it again. Holds no lock of sorvat's.
[[noreturn]] inline void park() {
    for (;;) pause();
}

inline bool parks_at_exit() {
    State& s = state();
    return s.exiting.load() && !pthread_equal(s.exit_thread.load(), pthread_self());
}

// Starts a call on this thread (the interpreter lock is already released).
// Waits while a fork is being prepared; sleeps for good once the interpreter
// is exiting.
inline void enter() {
    if (depth()++ > 0) return;  // a handler's call inside a call: counted by the outer one
    State& s = state();
    for (;;) {
        s.running.fetch_add(1);
        if (!s.forking.load() && !parks_at_exit()) return;
        s.running.fetch_sub(1);
        if (parks_at_exit()) park();
        while (s.forking.load()) pause_briefly();
    }
}

inline void leave() {
    if (--depth() == 0) state().running.fetch_sub(1);
}

// Retakes the interpreter lock released by PyEval_SaveThread, unless the
// interpreter has begun to exit (then this thread sleeps for good). The exit
// stage waits for the threads counted in `returning`, so none can find the
// interpreter finalising once it has passed the check.
inline void retake(PyThreadState* saved) {
    State& s = state();
    s.returning.fetch_add(1);
    if (parks_at_exit()) {
        s.returning.fetch_sub(1);
        park();
    }
    PyEval_RestoreThread(saved);
    s.returning.fetch_sub(1);
}

// Runs fn() with the interpreter lock released, so that other Python threads
// go on meanwhile. fn must not touch Python objects; the arrays and handles it
// uses are kept alive by the caller's arguments. An exception from fn() is
// raised once the lock is held again.
template <class Fn>
auto without_gil(Fn&& fn) -> std::decay_t<decltype(fn())> {
    using R = std::decay_t<decltype(fn())>;
    PyThreadState* saved = PyEval_SaveThread();
    enter();
    std::exception_ptr error;
    if constexpr (std::is_void_v<R>) {
        try {
            fn();
        } catch (...) {
            error = std::current_exception();
        }
        leave();
        retake(saved);
        if (error) std::rethrow_exception(error);
    } else {
        std::optional<R> result;
        try {
            result.emplace(fn());
        } catch (...) {
            error = std::current_exception();
        }
        leave();
        retake(saved);
        if (error) std::rethrow_exception(error);
        return std::move(*result);
    }
}

// The main thread, inside a long call, takes the interpreter lock between
// chunks to run Python's signal handlers. begin_poll() says whether it may:
// not while a fork is being prepared, since the forking thread holds that
// lock while it waits for calls to finish. end_poll() follows a true answer.
inline bool begin_poll() {
    State& s = state();
    s.polling.fetch_add(1);
    if (!s.forking.load()) return true;
    s.polling.fetch_sub(1);
    return false;
}
inline void end_poll() { state().polling.fetch_sub(1); }

// pthread_atfork handlers: the calls in progress finish before the fork, new
// ones wait until it is done. A fork made from inside a call (a signal
// handler's) cannot wait for that call, and does not wait.
inline void before_fork() {
    if (depth() > 0) return;
    State& s = state();
    s.forking.store(true);
    while (s.running.load() > 0) {
        // A main thread in a long call may be waiting for the interpreter
        // lock to look for Ctrl-C; it must get it to finish its call.
        if (s.polling.load() > 0 && PyGILState_Check()) {
            PyThreadState* t = PyEval_SaveThread();
            while (s.polling.load() > 0) pause_briefly();
            PyEval_RestoreThread(t);
        } else {
            pause_briefly();
        }
    }
}
inline void after_fork_in_parent() { state().forking.store(false); }
inline void after_fork_in_child() {
    State& s = state();
    s.running.store(depth() > 0 ? 1 : 0);  // only this thread exists now
    s.returning.store(0);
    s.polling.store(0);
    s.forking.store(false);
}

// Python's atexit stage: from here on, other threads that finish or start a
// call sleep for good. Those already retaking the interpreter lock get it
// first (it is released while they do), before finalisation can begin.
inline void at_exit() {
    State& s = state();
    s.exit_thread.store(pthread_self());
    s.exiting.store(true);
    if (s.returning.load() == 0) return;
    PyThreadState* t = PyEval_SaveThread();
    while (s.returning.load() > 0) pause_briefly();
    PyEval_RestoreThread(t);
}

// Installs the fork handlers and the exit stage, once per module.
inline void install() {
    static const bool forks = [] {
        pthread_atfork(&before_fork, &after_fork_in_parent, &after_fork_in_child);
        return true;
    }();
    (void)forks;
    nanobind::module_::import_("atexit").attr("register")(
        nanobind::cpp_function([] { at_exit(); }, nanobind::name("_sorvat_at_exit")));
}

// A reader/writer lock in which a waiting writer goes before readers that
// come after it, so that a writer (update_dist, add_map) waits at most for
// the readers already in, however many keep coming.
class RwLock {
  public:
    void lock_shared() {
        std::unique_lock<std::mutex> hold(mutex_);
        readers_may_.wait(hold, [&] { return !writer_ && writers_waiting_ == 0; });
        ++readers_;
    }
    bool try_lock_shared() {
        std::lock_guard<std::mutex> hold(mutex_);
        if (writer_ || writers_waiting_ > 0) return false;
        ++readers_;
        return true;
    }
    void unlock_shared() {
        std::lock_guard<std::mutex> hold(mutex_);
        if (--readers_ == 0 && writers_waiting_ > 0) writer_may_.notify_one();
    }
    void lock() {
        std::unique_lock<std::mutex> hold(mutex_);
        ++writers_waiting_;
        writer_may_.wait(hold, [&] { return !writer_ && readers_ == 0; });
        --writers_waiting_;
        writer_ = true;
    }
    bool try_lock() {
        std::lock_guard<std::mutex> hold(mutex_);
        if (writer_ || readers_ > 0) return false;
        writer_ = true;
        return true;
    }
    void unlock() {
        std::lock_guard<std::mutex> hold(mutex_);
        writer_ = false;
        if (writers_waiting_ > 0)
            writer_may_.notify_one();
        else
            readers_may_.notify_all();
    }

  private:
    std::mutex mutex_;
    std::condition_variable readers_may_, writer_may_;
    int readers_ = 0;
    int writers_waiting_ = 0;
    bool writer_ = false;
};

// Raised by a call from a signal handler that would have to wait.
[[noreturn]] inline void refuse_nested() {
    throw std::runtime_error(
        "this call comes from a signal handler that interrupted a sorvat call on this thread, and the "
        "pool, map or collection it needs is in use (by the interrupted call or another thread); a "
        "signal handler cannot wait for it. Make the call after the interrupted one returns (for "
        "example, set a flag in the handler and act on it there)");
}

// A scoped hold of a lock, shared (for reading) or exclusive. Inside a call
// made from a signal handler it only tries, and raises when the lock is not
// free.
template <class M, bool SHARED>
class Hold {
  public:
    explicit Hold(M& m) : m_(m) {
        bool held;
        if constexpr (SHARED)
            held = nested() ? m_.try_lock_shared() : (m_.lock_shared(), true);
        else
            held = nested() ? m_.try_lock() : (m_.lock(), true);
        if (!held) refuse_nested();
    }
    ~Hold() {
        if constexpr (SHARED)
            m_.unlock_shared();
        else
            m_.unlock();
    }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

  private:
    M& m_;
};

template <class M>
using Exclusive = Hold<M, false>;
template <class M>
using Shared = Hold<M, true>;

}  // namespace sorvat::bindings::calls
